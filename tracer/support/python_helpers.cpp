// Interpreter call helpers.
#include "support/python_helpers.h"

#include <dlfcn.h>
#include <csignal>

namespace vigil {

// The interpreter is the process itself (or a library it loaded globally), so the
// symbol is found in the global namespace; nothing here touches the Python error state.
void* lookup_python_function(const char* name) {
  if (name == nullptr) return nullptr;
  ErrnoGuard errno_guard;
  dlerror();  // forget any earlier failure
  return dlsym(RTLD_DEFAULT, name);
}

PyObject* call_one_arg(PyObject* callable, PyObject* one) {
  PyRef args(PyTuple_Pack(1, one));
  if (!args) return nullptr;
  return PyObject_CallObject(callable, args.get());
}

PyObject* call_two_args(PyObject* callable, PyObject* one, PyObject* two) {
  PyRef args(PyTuple_Pack(2, one, two));
  if (!args) return nullptr;
  return PyObject_CallObject(callable, args.get());
}

PyObject* call_three_args(PyObject* callable, PyObject* one, PyObject* two, PyObject* three) {
  PyRef args(PyTuple_Pack(3, one, two, three));
  if (!args) return nullptr;
  return PyObject_CallObject(callable, args.get());
}

bool hand_back_interrupt() {
  if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Only a Python-level SIGINT handler can have raised it while the debugger ran; with
  // SIG_IGN or SIG_DFL in force, tripping the signal would call a non-callable. The
  // signal module is loaded at start-up: it is looked up, never imported from here.
  PyObject* signal_module = PyDict_GetItemString(PyImport_GetModuleDict(), "signal");
  PyRef handler(signal_module != nullptr ? PyObject_CallMethod(signal_module, const_cast<char*>("getsignal"),
                                                               const_cast<char*>("i"), SIGINT)
                                         : nullptr);
  const bool callable = handler && PyCallable_Check(handler.get());
  PyErr_Clear();
  if (!callable) {
    PyErr_Restore(type, value, tb);
    return false;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_SetInterrupt();
  return true;
}

}  // namespace vigil
