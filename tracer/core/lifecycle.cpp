// The tracer state and its lifecycle: init, reset, destroy, the small setters and the
// exit function that tells the server when the program ends.
#include "core/tracer.h"
#include "core/settrace_wrapper.h"
#include "core/lifecycle.h"
#include "core/install.h"
#include "core/import_hook.h"
#include "core/methods.h"

#include <cstdio>

namespace vigil {

TracerState tracer;

namespace {

constexpr int kIdleInstructionThreshold = 100;

// True when `obj` is this module's own exit function (however it was fetched).
bool is_own_exitfunc(PyObject* obj) {
  return obj != nullptr && PyCFunction_Check(obj) && PyCFunction_GET_FUNCTION(obj) == method_exitfunc;
}

// Everything of an init that can fail, acquired before the tracer state is touched,
// so that a failing init leaves the previous state (and the log) exactly as it was.
struct InitResources {
  PyRef trace_function;
  PyRef exitfunc;
  PyRef sys_module;
  PyRef sys_settrace;
  PyRef sys_exc_info;
  PyRef new_imports;
  PyRef import_cb_args;
};

int acquire_init_resources(PyObject* module, PyObject* default_import, InitResources* res) {
  res->trace_function.reset(PyObject_GetAttrString(module, "trace_dispatch"));
  if (!res->trace_function) return 0;
  res->exitfunc.reset(PyObject_GetAttrString(module, "exitfunc"));
  if (!res->exitfunc) return 0;

  // Forwarding imports to our own hook would recurse on every import; refuse it before
  // anything is stored.
  PyRef own_hook(PyObject_GetAttrString(module, "quilldb_import_hook"));
  if (!own_hook) return 0;
  int same = PyObject_RichCompareBool(own_hook.get(), default_import, Py_EQ);
  if (same < 0) return 0;
  if (same) {
    PyErr_SetString(PyExc_AssertionError, "The default import hook cannot be equal to our import hook");
    return 0;
  }

  // atexit wraps whatever sys.exitfunc is when it is first imported: importing it now
  // means the function we chain to keeps running handlers registered later.
  PyRef atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return 0;
  res->sys_module.reset(PyImport_ImportModule("sys"));
  if (!res->sys_module) return 0;
  res->sys_settrace.reset(PyObject_GetAttrString(res->sys_module.get(), "settrace"));
  if (!res->sys_settrace) return 0;
  res->sys_settrace = PyRef::borrow(unwrapped_settrace(res->sys_settrace.get()));  // a re-init while tracing
  res->sys_exc_info.reset(PyObject_GetAttrString(res->sys_module.get(), "exc_info"));
  if (!res->sys_exc_info) return 0;
  res->new_imports.reset(PyList_New(0));
  if (!res->new_imports) return 0;
  // Never expose a tuple with a NULL item: it holds None until the import code fills it.
  res->import_cb_args.reset(PyTuple_Pack(1, Py_None));
  if (!res->import_cb_args) return 0;

  if (tracer.mutex == nullptr) {
    // One mutex for the life of the process: a thread may be waiting on it.
    tracer.mutex = allocate_thread_mutex();
    if (tracer.mutex == nullptr) {
      set_out_of_memory();
      return 0;
    }
    // Its owner is a fact about the mutex, kept with it: a repeated init made from a
    // callback runs on the thread that holds the mutex, which must still release it.
    tracer.mutex_thread_id = -1;
  }
  if (tracer.file_identity == nullptr) {
    // The file caches hold facts about the file system only: kept across inits.
    tracer.file_identity = create_file_identity();
    if (tracer.file_identity == nullptr) {
      set_out_of_memory();
      return 0;
    }
  }
  return 1;
}

// Collects the first exception raised by a sequence of steps that must all run.
class FirstFailure {
 public:
  FirstFailure() = default;
  FirstFailure(const FirstFailure&) = delete;
  FirstFailure& operator=(const FirstFailure&) = delete;
  ~FirstFailure() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(tb_);
  }
  void note() {
    if (!PyErr_Occurred()) return;
    if (type_ == nullptr) {
      PyErr_Fetch(&type_, &value_, &tb_);
    } else {
      PyErr_Clear();
    }
  }
  // 1 when nothing failed; else 0 with the first exception set again.
  int report() {
    if (type_ == nullptr) return 1;
    PyErr_Restore(type_, value_, tb_);
    type_ = value_ = tb_ = nullptr;
    return 0;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

void take_ref(PyObject** field, PyRef& value) {
  PyObject* old = *field;
  *field = value.release();
  Py_XDECREF(old);
}

void reset_debug_thread_map() {
  delete_hash_table(&tracer.debug_thread_map);
  init_hash_table(&tracer.debug_thread_map, kPointerKeys);
}

// The previous exit function is chained to; a repeated init must not chain to itself
// (the program's own exit function would be lost).
void install_exitfunc(PyObject* exitfunc) {
  PyObject* current = PySys_GetObject(const_cast<char*>("exitfunc"));  // borrowed, may be NULL
  if (!is_own_exitfunc(current)) replace_ref(&tracer.orig_exitfunc, current);
  PyObject_SetAttrString(tracer.sys_module, "exitfunc", exitfunc);
}

// Calls the exit function that was in force before init. Its failure is reported the
// way the interpreter reports a failing exit function.
void call_orig_exitfunc() {
  PyRef orig(tracer.orig_exitfunc);  // at most once: the field is emptied first
  tracer.orig_exitfunc = nullptr;
  log_printf(kLogCore, "CALLING ORIGINAL EXIT FUNC\n");
  PyRef result(PyObject_CallObject(orig.get(), nullptr));
  if (result) return;
  PyObject* err = PySys_GetObject(const_cast<char*>("stderr"));
  if (err != nullptr && !PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // the write is skipped while an exception is pending
    if (PyFile_WriteString("Error in sys.exitfunc (called from debugger core):\n", err) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  PyErr_Print();
}

}  // namespace

int require_init() {
  if (log_writing()) {
    PyErr_SetString(PyExc_RuntimeError, "the tracer cannot be used from its diagnostic log's file object");
    return 0;
  }
  if (tracer_initialized()) return 1;
  PyErr_SetString(PyExc_RuntimeError, "tracer is not initialized");
  return 0;
}

int init_tracer(PyObject* module, int idle_period, int exception_mode, PyObject* install_thread_hooks_cb,
                PyObject* idle_cb, PyObject* line_cb, PyObject* return_cb, PyObject* exception_cb, PyObject* quit_cb,
                PyObject* import_cb, PyObject* default_import, PyObject* dprintf_file, PyObject* internal_modules_map) {
  const bool reinit = tracer_initialized();
  InitResources res;
  if (!acquire_init_resources(module, default_import, &res)) return 0;

  set_log_file(dprintf_file);
  log_printf(kLogCore, "INIT CORE\n");
  // A repeated init starts from a clean slate: tracing stopped, thread records,
  // breakpoints, exception lists and print data released.
  if (reinit) reset_tracer();

  tracer.tracing = 0;
  tracer.idle_period = idle_period;
  tracer.stop_settings.mode = exception_mode;

  replace_ref(&tracer.install_thread_hooks_cb, install_thread_hooks_cb);
  replace_ref(&tracer.idle_cb, idle_cb);
  replace_ref(&tracer.line_cb, line_cb);
  replace_ref(&tracer.return_cb, return_cb);
  replace_ref(&tracer.exception_cb, exception_cb);
  replace_ref(&tracer.quit_cb, quit_cb);
  replace_ref(&tracer.import_cb, import_cb);
  replace_ref(&tracer.default_import, default_import);
  replace_ref(&tracer.internal_modules_map, internal_modules_map);

  init_thread_table(&tracer.thread_data);

  replace_ref(&tracer.trace_module, module);
  take_ref(&tracer.trace_function, res.trace_function);
  take_ref(&tracer.sys_module, res.sys_module);
  take_ref(&tracer.sys_settrace, res.sys_settrace);
  take_ref(&tracer.sys_exc_info, res.sys_exc_info);

  clear_ref(&tracer.stop_settings.always_stop);
  clear_ref(&tracer.stop_settings.never_stop);
  clear_ref(&tracer.stop_settings.ignored_handlers);
  clear_ref(&tracer.catch_all_code_objects);

  tracer.autoquit = 1;
  tracer.debug_all_threads = 1;
  clear_ref(&tracer.debug_thread_cb);
  reset_debug_thread_map();

  tracer.idle_instruction_count = 0;
  tracer.idle_instruction_threshold = kIdleInstructionThreshold;
  tracer.idle_time_threshold = 0;

  init_code_paths(&tracer.code_paths, tracer.file_identity);
  init_breakpoint_store(&tracer.breakpoints, &tracer.code_paths);
  init_ignored_locations(&tracer.ignored_locations);

  take_ref(&tracer.newly_imported_module_files, res.new_imports);
  clear_ref(&tracer.import_hook);
  take_ref(&tracer.import_cb_args, res.import_cb_args);
  tracer.import_cb_active = 0;
  tracer.import_level = 0;

  // A failure in the last steps is reported by init once they have all run, so that
  // the state is complete and consistent; the first exception raised is the one kept.
  FirstFailure failure;
  install_import_hook();
  failure.note();
  install_exitfunc(res.exitfunc.get());
  failure.note();

  tracer.stat_instructions = 0;
  tracer.stat_imports = 0;

  init_catch_info(&tracer.catch_info);
  failure.note();
  return failure.report();
}

void reset_tracer() {
  stop_trace();

  log_printf(kLogCore, "RESET THREAD TABLE\n");
  clear_thread_table(&tracer.thread_data);

  clear_ignored_locations(&tracer.ignored_locations);
  clear_breakpoint_store(&tracer.breakpoints, &tracer.code_paths);

  PyRef fresh(PyList_New(0));
  if (!fresh) PyErr_Clear();  // the import code accepts a missing list
  take_ref(&tracer.newly_imported_module_files, fresh);

  tracer.autoquit = 1;
  tracer.debug_all_threads = 1;

  clear_ref(&tracer.debug_thread_cb);
  reset_debug_thread_map();

  clear_ref(&tracer.stop_settings.always_stop);
  clear_ref(&tracer.stop_settings.never_stop);
  clear_ref(&tracer.stop_settings.ignored_handlers);

  reset_catch_info(&tracer.catch_info);
}

void destroy_tracer() {
  log_printf(kLogCore, "DESTROY REACHED\n");
  reset_tracer();
  // Give sys.exitfunc back only while it is still ours: a second destroy, or an exit
  // function the program installed since, is left alone.
  if (is_own_exitfunc(PySys_GetObject(const_cast<char*>("exitfunc")))) {
    if (PySys_SetObject(const_cast<char*>("exitfunc"), tracer.orig_exitfunc) < 0) PyErr_Clear();
  }
  clear_ref(&tracer.orig_exitfunc);
  clear_ref(&tracer.catch_all_code_objects);
}

// ---------------------------------------------------------------------------------
// Module methods.

namespace {

struct CallbackCheck {
  PyObject* obj;
  bool none_allowed;
  const char* message;
};

// The checks of init, in order; the first failure is reported.
int check_init_callbacks(const CallbackCheck* checks, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const CallbackCheck& c = checks[i];
    if (c.none_allowed && c.obj == Py_None) continue;
    if (!PyCallable_Check(c.obj)) {
      PyErr_SetString(PyExc_TypeError, c.message);
      return 0;
    }
  }
  return 1;
}

// Parses one int with `format` and stores it into `field` once the tracer exists.
PyObject* set_int_field(PyObject* args, const char* format, int* field) {
  int value;
  if (!PyArg_ParseTuple(args, format, &value)) return nullptr;
  if (!require_init()) return nullptr;
  *field = value;
  Py_RETURN_NONE;
}

}  // namespace

VIGIL_METHOD(method_init) {
  log_printf(kLogCore, "STARTING DBGTRACER INIT\n");
  fflush(stdout);
  fflush(stderr);
  // Re-initialising from the log's own write would rebuild the state under the
  // operation that is writing the message.
  if (log_writing()) {
    require_init();  // raises the RuntimeError that says why
    return nullptr;
  }

  int idle_period, exception_mode;
  PyObject *install_thread_hooks_cb, *idle_cb, *line_cb, *return_cb, *exception_cb, *quit_cb, *import_cb;
  PyObject *default_import, *dprintf_file, *internal_modules_map;
  if (!PyArg_ParseTuple(args, "iiOOOOOOOOOO:tracer_init", &idle_period, &exception_mode, &install_thread_hooks_cb,
                        &idle_cb, &line_cb, &return_cb, &exception_cb, &quit_cb, &import_cb, &default_import,
                        &dprintf_file, &internal_modules_map)) {
    return nullptr;
  }
  const CallbackCheck checks[] = {
      {install_thread_hooks_cb, false, "install_thread_hooks_cb must be callable"},
      {idle_cb, false, "idle_cb must be callable"},
      {line_cb, false, "line_cb must be callable"},
      {return_cb, false, "return_cb must be callable"},
      {exception_cb, false, "exception_cb must be callable"},
      {quit_cb, false, "quit_cb must be callable"},
      {import_cb, true, "import_cb must be None or callable"},
      {default_import, false, "default_import must be callable"},
  };
  if (!check_init_callbacks(checks, sizeof checks / sizeof checks[0])) return nullptr;
  if (!VIGIL_DICT_CHECK(internal_modules_map)) {
    PyErr_SetString(PyExc_TypeError, "internal_modules_map must be a dict");
    return nullptr;
  }

  if (!init_tracer(module_object, idle_period, exception_mode, install_thread_hooks_cb, idle_cb, line_cb, return_cb,
                   exception_cb, quit_cb, import_cb, default_import, dprintf_file, internal_modules_map)) {
    return nullptr;
  }
  log_printf(kLogCore, "DONE WITH INIT DBGTRACER\n");
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_reset) {
  if (!require_init()) return nullptr;
  log_printf(kLogCore, "RESET REACHED\n");
  reset_tracer();
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_destroy) {
  if (!require_init()) return nullptr;
  log_printf(kLogCore, "DESTROY REACHED\n");
  destroy_tracer();
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_set_autoquit) { return set_int_field(args, "i:set_autoquit", &tracer.autoquit); }

VIGIL_METHOD(method_set_idle_period) { return set_int_field(args, "i:tracer_set_idle_period", &tracer.idle_period); }

VIGIL_METHOD(method_set_debug_all_threads) {
  return set_int_field(args, "i:set_debug_all_threads", &tracer.debug_all_threads);
}

VIGIL_METHOD(method_set_debug_thread_cb) {
  PyObject* cb;
  if (!PyArg_ParseTuple(args, "O:set_debug_thread_cb", &cb)) return nullptr;
  if (!require_init()) return nullptr;
  replace_ref(&tracer.debug_thread_cb, cb);
  reset_debug_thread_map();  // every thread is asked the new callback
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_exitfunc) {
  ErrnoGuard errno_guard;
  PyRef quit_cb = PyRef::borrow(tracer.quit_cb);  // the callback may re-init the tracer
  if (quit_cb) {
    PyRef result(PyObject_CallObject(quit_cb.get(), nullptr));
    // The program is ending: a failing quit callback must not stop the exit function
    // that was there before from running.
    if (!result) PyErr_Clear();
  }
  if (tracer.orig_exitfunc != nullptr) call_orig_exitfunc();
  if (Py_FlushLine() != 0) PyErr_Clear();
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_exiting_on_exception) {
  if (!require_init()) return nullptr;
  if (tracer.autoquit) return PyInt_FromLong(0);
  ThreadRecord* rec = find_thread_record(&tracer.thread_data, PyThreadState_GET());
  return PyInt_FromLong(rec != nullptr && rec->exiting_on_exception ? 1 : 0);
}

}  // namespace vigil
