// The interpreter's exception match, answered directly where its answer is the MRO.
#include "exceptions/exception_match.h"

namespace vigil {

bool exception_matches(PyObject* err, PyObject* exc) {
  if (err == nullptr || exc == nullptr) return false;
  if (PyTuple_Check(exc)) {  // any member, tested as the interpreter does: recursively
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exc); i++)
      if (exception_matches(err, PyTuple_GET_ITEM(exc, i))) return true;
    return false;
  }
  PyObject* cls = PyExceptionInstance_Check(err) ? PyExceptionInstance_Class(err) : err;
  if (Py_TYPE(exc) == &PyType_Type && PyType_Check(cls) && PyExceptionClass_Check(cls) && PyExceptionClass_Check(exc))
    return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), reinterpret_cast<PyTypeObject*>(exc)) != 0;
  return PyErr_GivenExceptionMatches(err, exc) != 0;
}

}  // namespace vigil
