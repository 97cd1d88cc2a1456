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

struct tTracerData {
  int tracing;
  int idle_period;
  int exception_mode;
  int autoquit;
  int debug_all_threads;
  PyObject* debug_thread_cb;          // may be NULL
  CUt_HashTable debug_thread_map;     // thread ident -> cached policy answer
  CUt_HashTable thread_data;          // thread state -> tThreadData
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
  CUt_HashTable exception_filters;
  PyObject* catch_all_code_objects;   // may be NULL
  tFileOpsData* file_ops_data;
  tBpOpsData bp_ops_data;
  PyObject* newly_imported_module_files;
  PyObject* import_hook;
  PyObject* default_import;
  PyObject* import_cb;
  PyObject* import_cb_args;
  unsigned char import_cb_active;
  int import_level;
  PyObject* orig_exitfunc;            // may be NULL
  tCOPathnameTable co_pathname_table;
  PyObject* always_stop_excepts;      // may be NULL
  PyObject* never_stop_excepts;       // may be NULL
  PyObject* ignored_handlers;         // may be NULL
  int stat_instructions;
  int stat_imports;
  tExcData exc_data;
};

extern tTracerData gSelf;
extern PyObject* gModuleSelf;  // borrowed: the interpreter's module table owns it

// True once init has run (the mutex is allocated by the first init and never freed).
inline bool tracer_initialized() { return gSelf.mutex != nullptr; }
// Methods that use the tracer state call this first: 0 with RuntimeError set before init.
int __tracer_require_init();

// The calling thread's record, created when missing (NULL with MemoryError).
inline tThreadData* current_thread_record() {
  return insert_thread_data(&gSelf.thread_data, PyThreadState_GET());
}

// Lifecycle.
int __tracer_init(PyObject* module, int idle_period, int exception_mode, PyObject* install_thread_hooks_cb,
                  PyObject* idle_cb, PyObject* line_cb, PyObject* return_cb, PyObject* exception_cb,
                  PyObject* quit_cb, PyObject* import_cb, PyObject* default_import, PyObject* dprintf_file,
                  PyObject* internal_modules_map);
void __tracer_reset();
void __tracer_destroy();

// Dispatch.
#if VIGIL_HAS_C_DISPATCH
int c_dispatch(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
#endif
int __ensure_tracer_status();
int do_idle(PyObject* frame);
int dispatch_line(PyObject* frame);
int dispatch_call(PyObject* frame);
int dispatch_return(PyObject* frame, PyObject* result);
unsigned char __tracer_stop_here(PyObject* frame);
int do_callback(PyObject* cb, PyObject* frame, PyObject* arg);

// Installing and removing.
int __tracer_start_trace();
void __tracer_stop_trace();
void install_tracer(PyInterpreterState* interp);
void remove_tracer(PyInterpreterState* interp);
void install_tracer_into_frames(PyThreadState* tstate);
void remove_tracer_from_frames(PyThreadState* tstate);
int set_global_trace_function(int flag);
void install_start_thread_hooks(int flag);
int __is_threading_bootstrap(PyObject* frame);
// Whether the thread already has the module's thread-wide trace function.
bool thread_has_global_tracer(PyThreadState* tstate);

// Stepping and thread policy.
int __should_debug_thread(long thread_ident);
// The answer for the thread when it is the one looked up last and the cache has not
// changed since, else -1 (no callback is called).
int __should_debug_thread_known(long thread_ident);
void __clear_should_debug_thread_cache(long thread_ident);
int stop_other_threads();
int try_stop_other_threads();  // takes the tracer mutex only if it is free: never waits
void start_other_threads();
// The same for the dispatch, which knows the calling thread's ident (`me`) and keeps
// errno itself.
int try_stop_other_threads(long me);
void start_other_threads(long me);
// Threads inside stop_other_threads's wait for the tracer mutex (counted under the
// interpreter lock, before it is released for the wait and after it is taken back).
extern int gTracerMutexWaiters;
tThreadData* __tracer_set_curr_frame(PyObject* frame);
void __tracer_clear_curr_frame();

// Import hook and module tracking.
void __tracer_install_import_hook();
void __call_import_cb(PyObject* mod);
const char* register_module_direct(PyObject* mod);
void initial_module_scan();
void __tracer_top_level_call(PyObject* frame);
void __tracer_detect_module_reloads(PyCodeObject* co);
int is_internal_frame(PyObject* frame);

// Exception dispatch.
int dispatch_exception(PyObject* frame, PyObject* exc_info);
unsigned char stop_at_exception_no_filters(PyObject* frame, PyObject* exc_value);
int do_exception_callback_if_not_filtered(PyObject* frame, PyObject* exc_info);
int dispatch_exception_return(PyObject* frame, PyObject* passed_in_exc_info);

#endif
