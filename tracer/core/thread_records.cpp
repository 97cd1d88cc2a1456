// Thread table, thread identity and the tracer mutex.
//
// One ThreadRecord per interpreter thread state, keyed by the state's address (8-byte
// keys: addresses are pointer-sized and reused by later threads). Everything here runs
// with the interpreter lock held, except the wait for the tracer mutex.
#include "core/thread_records.h"
#include "support/python_helpers.h"
#include "support/diagnostic_log.h"
#include "core/methods.h"

#include <cstdlib>
#include <vector>

namespace vigil {

ThreadIdentFunction thread_ident_function = nullptr;
uint32_t thread_table_generation = 0;

ThreadRecordCache last_found_record = {nullptr, nullptr, nullptr, 0};

namespace {

void invalidate_thread_records() {
  thread_table_generation++;
  last_found_record.record = nullptr;
  last_found_record.table = nullptr;
}

}  // namespace

void init_thread_records() {
  thread_ident_function = reinterpret_cast<ThreadIdentFunction>(lookup_python_function("PyThread_get_thread_ident"));
  log_printf(kLogCore, "Thread ident function is %p\n", reinterpret_cast<void*>(thread_ident_function));
  if (thread_ident_function == nullptr && PyErr_Occurred()) PyErr_Clear();
}

long get_thread_ident() { return thread_ident_function != nullptr ? thread_ident_function() : 1; }

PyThread_type_lock allocate_thread_mutex() { return PyThread_allocate_lock(); }

// Waits with the interpreter lock released, so that the holder of the mutex (which
// may need the interpreter lock to finish its event) can go on.
int acquire_thread_mutex(PyThread_type_lock mutex, int wait_flag) {
  if (mutex == nullptr) return 1;
  ErrnoGuard errno_guard;
  PyThreadState* saved = PyEval_SaveThread();
  int acquired = PyThread_acquire_lock(mutex, wait_flag);
  PyEval_RestoreThread(saved);
  return acquired;
}

void release_thread_mutex(PyThread_type_lock mutex) {
  if (mutex == nullptr) return;
  ErrnoGuard errno_guard;
  PyThread_release_lock(mutex);
}

ThreadRecord* new_thread_record(PyThreadState* state) {
  auto* data = static_cast<ThreadRecord*>(malloc(sizeof(ThreadRecord)));
  if (data == nullptr) return nullptr;
  data->tracing = 0;
  data->global_tracer_set = 0;
  data->thread_id = reinterpret_cast<long>(state);
  data->exiting_on_exception = 0;
  data->own_trace_function = 0;
  data->stop_frame = nullptr;
  PyObject** none_fields[] = {&data->thread_name, &data->bot_frame, &data->return_frame, &data->curr_frame};
  for (PyObject** field : none_fields) {
    Py_INCREF(Py_None);
    *field = Py_None;
  }
  return data;
}

// The record is freed before its references are released: releasing a frame may run
// arbitrary code (finalizers), which must never see a half-freed record.
void free_thread_record(ThreadRecord* thread_data) {
  if (thread_data == nullptr) return;
  invalidate_thread_records();
  PyObject* refs[] = {thread_data->bot_frame, thread_data->stop_frame, thread_data->return_frame,
                      thread_data->curr_frame, thread_data->thread_name};
  free(thread_data);
  for (PyObject* ref : refs) Py_XDECREF(ref);
}

ThreadRecord* find_thread_record(HashTable* thread_hash, PyThreadState* state) {
  if (ThreadRecord* last = last_thread_record(thread_hash, state)) return last;
  HashEntry* entry = find_hash_entry(thread_hash, &state);
  if (entry == nullptr) return nullptr;  // not cached: a record may be inserted next
  auto* data = static_cast<ThreadRecord*>(entry->value);
  last_found_record = {thread_hash, state, data, thread_table_generation};
  return data;
}

ThreadRecord* insert_thread_record(HashTable* thread_hash, PyThreadState* state) {
  ThreadRecord* data = find_thread_record(thread_hash, state);
  if (data != nullptr) return data;
  data = new_thread_record(state);
  if (data == nullptr) return nullptr;
  int is_new = 0;
  HashEntry* entry = create_hash_entry(thread_hash, &state, &is_new);
  if (entry == nullptr) {
    set_out_of_memory();
    free_thread_record(data);
    return nullptr;
  }
  entry->value = data;
  return data;
}

void remove_thread_record(HashTable* thread_hash, PyThreadState* state) {
  HashEntry* entry = find_hash_entry(thread_hash, &state);
  if (entry == nullptr) return;
  auto* data = static_cast<ThreadRecord*>(entry->value);
  delete_hash_entry(entry);  // out of the table before any finalizer can run
  free_thread_record(data);
}

void init_thread_table(HashTable* thread_hash) {
  invalidate_thread_records();
  init_hash_table(thread_hash, kPointerKeys);
}

// The records are taken out and the table is made empty (its grown bucket array
// released) before any record is freed, so that code run by a finalizer finds a
// consistent, empty table.
void clear_thread_table(HashTable* thread_hash) {
  invalidate_thread_records();
  std::vector<ThreadRecord*> records;
  records.reserve(thread_hash->num_entries);
  HashSearch search;
  for (HashEntry* e = first_hash_entry(thread_hash, &search); e != nullptr; e = next_hash_entry(&search)) {
    records.push_back(static_cast<ThreadRecord*>(e->value));
    delete_hash_entry(e);
  }
  delete_hash_table(thread_hash);
  init_hash_table(thread_hash, kPointerKeys);
  for (ThreadRecord* data : records) free_thread_record(data);
}

PyObject* id_for_tstate_ptr(PyThreadState* state) { return PyInt_FromLong(reinterpret_cast<long>(state)); }

// Any int or long is accepted; something that is not a number names no thread state.
PyThreadState* tstate_ptr_for_id(PyObject* id) {
  long value = PyInt_AsLong(id);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return nullptr;
  }
  return reinterpret_cast<PyThreadState*>(value);
}

VIGIL_METHOD(method_get_current_tstate_id) {
  if (!PyArg_ParseTuple(args, ":get_current_tstate_id")) return nullptr;
  return id_for_tstate_ptr(PyThreadState_GET());
}

// There is no mapping from a thread state to a thread ident: always None.
VIGIL_METHOD(method_get_thread_ident_for_tstate_id) { Py_RETURN_NONE; }

}  // namespace vigil
