// Interpreter call helpers.
#include "support/python_helpers.h"

#include <dlfcn.h>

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

}  // namespace vigil
