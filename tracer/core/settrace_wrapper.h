// The program's own sys.settrace calls while tracing: the module's wrapper of the
// interpreter's sys.settrace, and what it notes in the thread records.
#ifndef VIGIL_CORE_SETTRACE_WRAPPER_H
#define VIGIL_CORE_SETTRACE_WRAPPER_H

#include "build_config.h"

namespace vigil {

void install_settrace_wrapper();
void remove_settrace_wrapper();
// The interpreter's sys.settrace when `settrace` is the module's wrapper, else `settrace`.
PyObject* unwrapped_settrace(PyObject* settrace);
// Whether the program removed or replaced the thread's trace function itself.
bool program_owns_trace_function(PyThreadState* tstate);
// Whether the program put trace_dispatch back as the thread's trace function through
// an interpreter entry other than the tracer's own (the native build's c_dispatch).
bool trace_function_given_back(PyThreadState* tstate);

}  // namespace vigil

#endif
