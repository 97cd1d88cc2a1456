// The program's own calls of sys.settrace while the tracer runs.
//
// sys.gettrace() hands the program trace_dispatch, the object every build installs its
// thread-wide trace function with, so the common save / sys.settrace(None) / restore
// idiom gives the thread back to the tracer. While tracing, sys.settrace is the
// module's "settrace": it forwards to the interpreter's and notes the program's choice
// in the thread record. A thread whose trace function the program removed or replaced
// is left to the program (the import hook does not put the tracer back); putting back
// trace_dispatch installs the tracer at once, so the restoring frame's very next line
// is traced (in the native build the interpreter would otherwise reach the tracer only
// at the next call, through the frames' f_trace).
#include "core/settrace_wrapper.h"
#include "core/tracer.h"
#include "core/dispatch.h"
#include "core/install.h"

#include <string>

namespace vigil {

namespace {

PyObject* wrapper_object = nullptr;  // created once, lives as long as the process

PyObject* settrace_wrapper(PyObject* self, PyObject* func) {
  PyObject* original = tracer.sys_settrace;
  if (original == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "sys.settrace is not available");
    return nullptr;
  }
  if (tracer.tracing && func == tracer.trace_function) {
    if (ThreadRecord* rec = find_thread_record(&tracer.thread_data, PyThreadState_GET())) rec->own_trace_function = 0;
#if VIGIL_HAS_C_DISPATCH
    if (set_global_trace_function(1)) Py_RETURN_NONE;
#else
    // Frames whose f_trace the program cleared (a debugger of its own does on leaving)
    // would otherwise stay untraced.
    PyRef result(PyObject_CallFunctionObjArgs(original, func, nullptr));
    if (result) retrace_untraced_frames(PyThreadState_GET());
    return result.release();
#endif
  } else if (tracer.tracing && !is_bootstrap_function(func)) {
    if (ThreadRecord* rec = find_thread_record(&tracer.thread_data, PyThreadState_GET())) rec->own_trace_function = 1;
  }
  return PyObject_CallFunctionObjArgs(original, func, nullptr);
}

// The interpreter's own docstring, so that help(sys.settrace) reads the same.
std::string& settrace_doc() {
  static std::string doc;
  return doc;
}

PyMethodDef settrace_def = {"settrace", settrace_wrapper, METH_O, nullptr};

PyObject* wrapper_function() {
  if (wrapper_object != nullptr) return wrapper_object;
  PyRef doc(PyObject_GetAttrString(tracer.sys_settrace, "__doc__"));
  if (doc && PyString_Check(doc.get())) {
    settrace_doc() = PyString_AS_STRING(doc.get());
    settrace_def.ml_doc = settrace_doc().c_str();
  }
  PyErr_Clear();
  PyRef module_name(PyString_FromString("sys"));
  if (!module_name) return nullptr;
  wrapper_object = PyCFunction_NewEx(&settrace_def, nullptr, module_name.get());
  return wrapper_object;
}

PyObject* current_sys_settrace() {
  if (tracer.sys_module == nullptr) return nullptr;
  PyObject* dict = PyModule_GetDict(tracer.sys_module);
  return dict != nullptr ? PyDict_GetItemString(dict, "settrace") : nullptr;  // borrowed
}

}  // namespace

PyObject* unwrapped_settrace(PyObject* settrace) {
  return settrace != nullptr && settrace == wrapper_object ? tracer.sys_settrace : settrace;
}

void install_settrace_wrapper() {
  PendingExcGuard pending;  // nothing here may fail start_trace
  if (tracer.sys_settrace == nullptr || current_sys_settrace() != tracer.sys_settrace) return;
  PyObject* wrapper = wrapper_function();
  if (wrapper == nullptr || PyObject_SetAttrString(tracer.sys_module, "settrace", wrapper) < 0) PyErr_Clear();
}

void remove_settrace_wrapper() {
  PendingExcGuard pending;
  if (wrapper_object == nullptr || current_sys_settrace() != wrapper_object) return;
  if (PyObject_SetAttrString(tracer.sys_module, "settrace", tracer.sys_settrace) < 0) PyErr_Clear();
}

bool program_owns_trace_function(PyThreadState* tstate) {
  ThreadRecord* rec = find_thread_record(&tracer.thread_data, tstate);
  return rec != nullptr && rec->own_trace_function;
}

bool trace_function_given_back(PyThreadState* tstate) {
#if VIGIL_HAS_C_DISPATCH
  return tstate->c_tracefunc != c_dispatch && tstate->c_traceobj == tracer.trace_function;
#else
  return false;
#endif
}

}  // namespace vigil
