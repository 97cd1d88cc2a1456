// Thread table, thread identity and the tracer mutex.
#ifndef VIGIL_CORE_THREAD_RECORDS_H
#define VIGIL_CORE_THREAD_RECORDS_H

#include "build_config.h"
#include "support/hash_table.h"
#include <pythread.h>

namespace vigil {

struct ThreadRecord {
  int tracing;             // the tracer is installed into this thread's frames
  int global_tracer_set;   // the thread has the native trace function
  long thread_id;          // address of the thread state: the tstate id
  PyObject* thread_name;   // display name or None
  PyObject* bot_frame;     // None or a frame
  PyObject* stop_frame;    // NULL (run freely), None (stop at next event) or a frame
  PyObject* return_frame;  // None or a frame
  PyObject* curr_frame;    // None or the frame of the event being handled
  int exiting_on_exception;
  int own_trace_function;  // the program removed or replaced the thread's trace function
};

typedef long (*ThreadIdentFunction)(void);
extern ThreadIdentFunction thread_ident_function;

void init_thread_records();
long get_thread_ident();

PyThread_type_lock allocate_thread_mutex();
int acquire_thread_mutex(PyThread_type_lock mutex, int wait_flag);
void release_thread_mutex(PyThread_type_lock mutex);

// Bumped whenever a thread record is freed or a thread table is (re)initialised or
// cleared: a record pointer obtained under one generation stays valid while the
// generation is unchanged.
extern uint32_t thread_table_generation;

// The last record found by find_thread_record: consecutive events of one thread look
// their record up once.
struct ThreadRecordCache {
  HashTable* table;
  PyThreadState* state;
  ThreadRecord* record;
  uint32_t generation;
};
extern ThreadRecordCache last_found_record;

// The record of `state` in `table` if it was the last one found and no record was
// freed since; NULL otherwise (find_thread_record then answers).
inline ThreadRecord* last_thread_record(const HashTable* table, const PyThreadState* state) {
  const ThreadRecordCache& last = last_found_record;
  return last.state == state && last.table == table && last.generation == thread_table_generation ? last.record
                                                                                                  : nullptr;
}

ThreadRecord* new_thread_record(PyThreadState* state);
void free_thread_record(ThreadRecord* thread_data);
ThreadRecord* insert_thread_record(HashTable* thread_hash, PyThreadState* state);
ThreadRecord* find_thread_record(HashTable* thread_hash, PyThreadState* state);
void remove_thread_record(HashTable* thread_hash, PyThreadState* state);
void init_thread_table(HashTable* thread_hash);
void clear_thread_table(HashTable* thread_hash);

PyObject* id_for_tstate_ptr(PyThreadState* state);
PyThreadState* tstate_ptr_for_id(PyObject* id);

}  // namespace vigil

#endif
