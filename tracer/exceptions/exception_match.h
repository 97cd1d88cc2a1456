// The interpreter's exception match (an `except` clause's test), without its slow path
// for the common case.
#ifndef VIGIL_EXCEPTIONS_EXCEPTION_MATCH_H
#define VIGIL_EXCEPTIONS_EXCEPTION_MATCH_H

#include "build_config.h"

namespace vigil {

// The answer of PyErr_GivenExceptionMatches(err, exc), always. When both are new-style
// exception classes and the clause's class has the plain metaclass, the interpreter's
// answer is the subtype test (type's own subclass-check hook), reached through an
// attribute look-up and a call per test; that case is answered directly.
bool exception_matches(PyObject* err, PyObject* exc);

}  // namespace vigil

#endif
