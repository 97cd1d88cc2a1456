// The one tracer state: settings, callbacks, the thread table and the state of each
// concern (breakpoints, file identity and paths, exception settings). Only core/ and
// module.cpp know the instance; the concerns are handed the part they work on.
#ifndef VIGIL_CORE_TRACER_H
#define VIGIL_CORE_TRACER_H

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
  int autoquit;
  int debug_all_threads;
  PyObject* debug_thread_cb;          // may be NULL
  HashTable debug_thread_map;         // thread ident -> cached policy answer
  HashTable thread_data;              // thread state -> ThreadRecord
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
  StopSettings stop_settings;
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
inline ThreadRecord* current_thread_record() { return insert_thread_record(&tracer.thread_data, PyThreadState_GET()); }

}  // namespace vigil

#endif
