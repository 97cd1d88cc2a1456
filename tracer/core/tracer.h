// The tracer core: global state, lifecycle, trace dispatch, installing the tracer,
// stepping, the import hook, exit handling and exception dispatch.
#ifndef TRACERCORE_H
#define TRACERCORE_H

#include "build_config.h"
#include "support/python_helpers.h"
#include "support/hash_table.h"
#include "support/diagnostic_log.h"
#include "core/thread_records.h"
#include "files/file_identity.h"
#include "files/code_paths.h"
#include "breakpoints/breakpoints.h"
#include "exceptions/exceptions.h"
#include <frameobject.h>
#include <pythread.h>

namespace vigil {

struct TracerState {
  int tracing;
  int idle_period;
  int exception_mode;
  int autoquit;
  int debug_all_threads;
  PyObject* debug_thread_cb;          // may be NULL
  HashTable debug_thread_map;     // thread ident -> cached policy answer
  HashTable thread_data;          // thread state -> ThreadRecord
  PyThread_type_lock mutex;
  long mutex_thread_id;               // -1 when free
  PyObject* install_thread_hooks_cb;
  PyObject* idle_cb;
  PyObject* line_cb;
  PyObject* return_cb;
  PyObject* exception_cb;
  PyObject* quit_cb;
  PyObject* internal_modules_map;
  PyObject* trace_module;
  PyObject* trace_function;
  PyObject* sys_module;
  PyObject* sys_settrace;
  PyObject* sys_exc_info;
  int idle_instruction_count;
  int idle_instruction_threshold;
  long idle_time_threshold;
  HashTable ignored_locations;
  PyObject* catch_all_code_objects;   // may be NULL
  FileIdentity* file_identity;
  BreakpointStore breakpoints;
  PyObject* newly_imported_module_files;
  PyObject* import_hook;
  PyObject* default_import;
  PyObject* import_cb;
  PyObject* import_cb_args;
  unsigned char import_cb_active;
  int import_level;
  PyObject* orig_exitfunc;            // may be NULL
  CodePathTable code_paths;
  PyObject* always_stop_excepts;      // may be NULL
  PyObject* never_stop_excepts;       // may be NULL
  PyObject* ignored_handlers;         // may be NULL
  int stat_instructions;
  int stat_imports;
  CatchInfoTable catch_info;
};

extern TracerState tracer;
extern PyObject* module_object;  // borrowed: the interpreter's module table owns it

// True once init has run (the mutex is allocated by the first init and never freed).
inline bool tracer_initialized() { return tracer.mutex != nullptr; }
// Methods that use the tracer state call this first: 0 with RuntimeError set before init.
int require_init();

// The calling thread's record, created when missing (NULL with MemoryError).
inline ThreadRecord* current_thread_record() {
  return insert_thread_record(&tracer.thread_data, PyThreadState_GET());
}

// Lifecycle.
int init_tracer(PyObject* module, int idle_period, int exception_mode, PyObject* install_thread_hooks_cb,
                  PyObject* idle_cb, PyObject* line_cb, PyObject* return_cb, PyObject* exception_cb,
                  PyObject* quit_cb, PyObject* import_cb, PyObject* default_import, PyObject* dprintf_file,
                  PyObject* internal_modules_map);
void reset_tracer();
void destroy_tracer();

// Dispatch.
#if VIGIL_HAS_C_DISPATCH
int c_dispatch(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
#endif
int ensure_tracer_status();
int do_idle(PyObject* frame);
int dispatch_line(PyObject* frame);
int dispatch_call(PyObject* frame);
int dispatch_return(PyObject* frame, PyObject* result);
unsigned char stop_here(PyObject* frame);
int do_callback(PyObject* cb, PyObject* frame, PyObject* arg);

// Installing and removing.
int start_trace();
void stop_trace();
void install_tracer(PyInterpreterState* interp);
void remove_tracer(PyInterpreterState* interp);
void install_tracer_into_frames(PyThreadState* tstate);
void remove_tracer_from_frames(PyThreadState* tstate);
int set_global_trace_function(int flag);
void install_start_thread_hooks(int flag);
int is_threading_bootstrap(PyObject* frame);
// Whether the thread already has the module's thread-wide trace function.
bool thread_has_global_tracer(PyThreadState* tstate);

// Stepping and thread policy.
int should_debug_thread(long thread_ident);
// The answer for the thread when it is the one looked up last and the cache has not
// changed since, else -1 (no callback is called).
int should_debug_thread_known(long thread_ident);
void clear_should_debug_thread_cache(long thread_ident);
int stop_other_threads();
int try_stop_other_threads();  // takes the tracer mutex only if it is free: never waits
void start_other_threads();
// The same for the dispatch, which knows the calling thread's ident (`me`) and keeps
// errno itself.
int try_stop_other_threads(long me);
void start_other_threads(long me);
// Threads inside stop_other_threads's wait for the tracer mutex (counted under the
// interpreter lock, before it is released for the wait and after it is taken back).
extern int tracer_mutex_waiters;
ThreadRecord* set_curr_frame(PyObject* frame);
void clear_curr_frame();

// Import hook and module tracking.
void install_import_hook();
void call_import_cb(PyObject* mod);
const char* register_module_direct(PyObject* mod);
void initial_module_scan();
void top_level_call(PyObject* frame);
void detect_module_reloads(PyCodeObject* co);
int is_internal_frame(PyObject* frame);

// Exception dispatch.
int dispatch_exception(PyObject* frame, PyObject* exc_info);
unsigned char stop_at_exception_no_filters(PyObject* frame, PyObject* exc_value);
int do_exception_callback_if_not_filtered(PyObject* frame, PyObject* exc_info);
int dispatch_exception_return(PyObject* frame, PyObject* passed_in_exc_info);

}  // namespace vigil

#endif
