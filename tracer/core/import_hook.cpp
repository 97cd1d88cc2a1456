// The import hook and module tracking: the __import__ replacement, the scan of the
// modules loaded before tracing starts, the detection of module-level code starting to
// run (imports, reloads, scripts), the list handed out by get_new_imports, and the test
// whether a frame belongs to the debugger's own modules.
#include "core/tracer.h"
#include "core/settrace_wrapper.h"
#include "core/install.h"
#include "core/import_hook.h"
#include "core/methods.h"

#include <cstring>
#include <string>

namespace vigil {

namespace {

// Module code of a file that does not exist on disk: exec'd strings, frozen modules,
// the interactive prompt, compile(src, "<name>", ...) in general.
bool is_pseudo_file_name(const char* name) {
  if (name == nullptr) return false;
  size_t n = strlen(name);
  return n >= 2 && name[0] == '<' && name[n - 1] == '>';
}

bool has_pseudo_co_filename(PyCodeObject* co) {
  return PyString_Check(co->co_filename) && is_pseudo_file_name(PyString_AS_STRING(co->co_filename));
}

// "Has this thread a trace function?": the native one in builds that install
// c_dispatch, the Python-level one (set through sys.settrace) in the others.
bool thread_has_trace_function(PyThreadState* tstate) {
#if VIGIL_HAS_C_DISPATCH
  return tstate->c_tracefunc != nullptr;
#else
  return tstate->c_traceobj != nullptr;
#endif
}

// Logs and clears the exception raised by the import callback: the import itself
// succeeded and must not fail, nor leave an exception pending, because the debugger's
// callback did.
void discard_import_cb_error() {
  if (hand_back_interrupt()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyRef t(type), v(value), b(tb);
  if (!log_active(kLogCore)) return;
  const char* name = (type != nullptr && PyExceptionClass_Check(type)) ? PyExceptionClass_Name(type) : "?";
  PyRef text(value != nullptr ? PyObject_Str(value) : nullptr);
  log_printf(kLogCore, "IMPORT CALLBACK RAISED %s: %s\n", name,
             text && PyString_Check(text.get()) ? PyString_AS_STRING(text.get()) : "");
  PyErr_Clear();
}

// The bookkeeping after an import made while tracing; trace events of this thread are
// suppressed meanwhile (the callback is the server's code, not the program's).
void after_traced_import(PyThreadState* tstate, PyObject* result) {
  tstate->tracing++;
  if (result == nullptr) {
    PendingExcGuard keep;  // the importer gets the import's own exception
    log_printf(kLogCore, "IMPORT BORKED\n");
    log_printf(kLogCore, "\n");
  } else if (VIGIL_MODULE_CHECK(result)) {
    transfer_module_breakpoints(&tracer.breakpoints, result);
    call_import_cb(result);
    PyErr_Clear();  // nothing of the bookkeeping may reach the importer
  }
  tstate->tracing--;
}

}  // namespace

void install_import_hook() {
  log_printf(kLogCore, "********************* INSTALLING TRACE HOOK ***********************\n");
  PyRef hook(PyObject_GetAttrString(tracer.trace_module, "quilldb_import_hook"));
  if (!hook) return;  // the AttributeError stays set
  int same = tracer.default_import != nullptr ? PyObject_RichCompareBool(hook.get(), tracer.default_import, Py_EQ) : 0;
  if (same < 0) {
    PyErr_Clear();
    same = 0;
  }
  if (same) {
    PyErr_SetString(PyExc_AssertionError, "The default import hook cannot be equal to our import hook");
    return;
  }
  clear_ref(&tracer.import_hook);
  tracer.import_hook = hook.release();
  PyThreadState* tstate = PyThreadState_GET();
  PyFrameObject* frame = tstate != nullptr ? tstate->frame : nullptr;
  if (frame != nullptr && is_frame(reinterpret_cast<PyObject*>(frame)) && frame->f_builtins != nullptr &&
      PyDict_Check(frame->f_builtins)) {
    if (PyDict_SetItemString(frame->f_builtins, "__import__", tracer.import_hook) < 0) return;
  } else {
    log_printf(kLogCore, "Did not install __import__ hook: no PyFrame found\n");
  }
  log_printf(kLogCore, "********************* DONE INSTALLING TRACE HOOK ***********************\n");
}

PyObject* method_import_hook(PyObject* self, PyObject* args, PyObject* kw) {
  ErrnoGuard keep_errno;
  if (!require_init()) return nullptr;
  PyRef import(PyRef::borrow(tracer.default_import));  // survives a re-init during the import
  if (!import) {
    PyErr_SetString(PyExc_RuntimeError, "no default import function");
    return nullptr;
  }
  tracer.stat_imports++;
  PyThreadState* tstate = PyThreadState_GET();
  const bool traced = tracer.tracing == 1;
  if (traced && !thread_has_trace_function(tstate) && !program_owns_trace_function(tstate)) {
    // A thread that has produced no event since tracing started (or lost its trace
    // function) is brought under the tracer here; one whose trace function the program
    // removed itself stays as the program wants it.
    install_tracer_into_frames(tstate);
    set_global_trace_function(1);
    PyErr_Clear();  // a thread that cannot be traced still imports
  }
  tracer.import_level++;
  PyObject* result = PyEval_CallObjectWithKeywords(import.get(), args, kw);
  tracer.import_level--;
  if (traced && tracer.tracing == 1 && tstate->tracing == 0) after_traced_import(tstate, result);
  return result;
}

void call_import_cb(PyObject* mod) {
  if (tracer.import_cb_active || tracer.import_cb == nullptr || tracer.import_cb == Py_None) return;
  tracer.import_cb_active = 1;
  // A fresh argument tuple per call: the callback may keep the tuple it was given, and
  // the module is not kept alive after the call.
  PyRef cb(PyRef::borrow(tracer.import_cb));  // set_import_cb may replace it meanwhile
  PyRef result(call_one_arg(cb.get(), mod));
  tracer.import_cb_active = 0;
  if (!result) discard_import_cb_error();
}

const char* register_module_direct(PyObject* mod) {
  if (!VIGIL_MODULE_CHECK(mod)) return nullptr;
  call_import_cb(mod);
  PyObject* dict = PyModule_GetDict(mod);
  const char* path = dict != nullptr ? resolve_module_path(&tracer.code_paths, dict, nullptr, nullptr) : nullptr;
  transfer_module_breakpoints(&tracer.breakpoints, mod);
  PyErr_Clear();
  return path;
}

void initial_module_scan() {
  PyObject* modules = PySys_GetObject(const_cast<char*>("modules"));
  PyRef values(modules != nullptr && PyDict_Check(modules) ? PyDict_Values(modules) : nullptr);
  Py_ssize_t n = values ? PyList_GET_SIZE(values.get()) : 0;
  log_printf(kLogCore, "INITIAL MODULE SCAN: %i PREVIOUSLY LOADED MODULES", static_cast<int>(n));
  // `values` is a snapshot: the import callback may load further modules meanwhile.
  for (Py_ssize_t i = 0; i < n; i++) {
    PyObject* value = PyList_GET_ITEM(values.get(), i);
    if (VIGIL_MODULE_CHECK(value)) register_module_direct(value);
  }
  PyErr_Clear();
  PyObject* argv = PySys_GetObject(const_cast<char*>("argv"));
  if (argv == nullptr || !VIGIL_LIST_CHECK(argv) || PyList_GET_SIZE(argv) < 1) return;
  PyRef script(PyRef::borrow(PyList_GET_ITEM(argv, 0)));
  if (!VIGIL_STRING_CHECK(script.get()) || PyString_GET_SIZE(script.get()) == 0) return;
  resolve_module_path(&tracer.code_paths, nullptr, script.get(), nullptr);
  resolve_breakpoint_files(&tracer.breakpoints, PyString_AS_STRING(script.get()));
  PyErr_Clear();
}

void top_level_call(PyObject* frame) {
  if (!is_frame(frame)) return;
  PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame);
  if (lookup_code_path(&tracer.code_paths, f->f_code) == nullptr)
    resolve_module_path(&tracer.code_paths, f->f_globals, f->f_code->co_filename, f->f_code);
  detect_module_reloads(f->f_code);
}

void detect_module_reloads(PyCodeObject* co) {
  if (co == nullptr) return;
  const char* path = lookup_code_path(&tracer.code_paths, co);
  log_printf(kLogCore, "MODULE RELOAD DETECTION: %s\n", check_str(path));
  const char* name = PyString_Check(co->co_name) ? PyString_AS_STRING(co->co_name) : "";
  if (strcmp(name, "<module>") != 0) {
    log_printf(kLogCore, "NON-BLANK/UNKNOWN CODE NAME: %s\n", name);
    return;
  }
  if (is_pseudo_file_name(path) || has_pseudo_co_filename(co)) {
    log_printf(kLogCore, "PSEUDO FILE NAME\n");
  } else if (path == nullptr) {
    log_printf(kLogCore, "NULL FILE NAME\n");
  } else {
    PyRef s(PyString_FromString(path));
    if (!s || tracer.newly_imported_module_files == nullptr ||
        PyList_Append(tracer.newly_imported_module_files, s.get()) < 0) {
      PyErr_Clear();
      return;
    }
    log_printf(kLogCore, "ADDED TO MODULE LIST\n");
  }
}

int is_internal_frame(PyObject* frame) {
  if (tracer.internal_modules_map == nullptr) return 0;
  const char* full = frame_full_path(&tracer.code_paths, frame);
  if (full == nullptr || full[0] == '\0') return 0;
  std::string path(full);  // copied: prune_compiled_suffix edits in place
  prune_compiled_suffix(&path[0]);
  PyRef key(PyString_FromString(path.c_str()));
  if (!key) {
    PyErr_Clear();
    return 0;
  }
  return PyDict_Contains(tracer.internal_modules_map, key.get());  // -1 with the exception set
}

PyObject* method_get_new_imports(PyObject* self, PyObject* args) {
  if (!require_init()) return nullptr;
  PyObject* fresh = PyList_New(0);
  if (fresh == nullptr) return nullptr;
  PyObject* handed = tracer.newly_imported_module_files;
  tracer.newly_imported_module_files = fresh;
  if (handed == nullptr) return PyList_New(0);
  return handed;  // our reference passes to the caller
}

PyObject* method_set_import_cb(PyObject* self, PyObject* args) {
  if (!require_init()) return nullptr;
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
    PyErr_SetString(PyExc_TypeError, "set_import_cb() takes at least 1 argument (0 given)");
    return nullptr;
  }
  PyObject* cb = PyTuple_GetItem(args, 0);
  if (cb == nullptr) return nullptr;
  if (cb != Py_None && !PyCallable_Check(cb)) {
    PyErr_SetString(PyExc_TypeError, "import_cb must be None or callable");
    return nullptr;
  }
  replace_ref(&tracer.import_cb, cb);
  Py_RETURN_NONE;
}

PyObject* method_register_module(PyObject* self, PyObject* args) {
  if (!require_init()) return nullptr;
  PyObject* mod;
  if (!PyArg_ParseTuple(args, "O:register_module", &mod)) return nullptr;
  if (!VIGIL_MODULE_CHECK(mod)) {
    PyErr_Format(PyExc_TypeError, "register_module expects a module, not %.200s", Py_TYPE(mod)->tp_name);
    return nullptr;
  }
  const char* path = register_module_direct(mod);
  if (path == nullptr) Py_RETURN_NONE;
  return PyString_FromString(path);
}

PyObject* method_is_internal_frame(PyObject* self, PyObject* args) {
  if (!require_init()) return nullptr;
  PyObject* frame;
  if (!PyArg_ParseTuple(args, "O!:is_internal_frame", &PyFrame_Type, &frame)) return nullptr;
  int r = is_internal_frame(frame);
  if (r < 0) return nullptr;
  return PyInt_FromLong(r);
}

VIGIL_METHOD(method_get_frame_file) {
  PyObject* frame;
  if (!PyArg_ParseTuple(args, "O!:get_frame_file", &PyFrame_Type, &frame)) return nullptr;
  if (!require_init()) return nullptr;
  return PyString_FromString(frame_full_path(&tracer.code_paths, frame));
}

}  // namespace vigil
