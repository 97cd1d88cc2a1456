// The tracer state and its lifecycle: init, reset, destroy, and the small setters.
#include "tracercore.h"
#include "tracermethods.h"

tTracerData gSelf;

int __tracer_require_init() {
  if (tracer_initialized()) return 1;
  PyErr_SetString(PyExc_RuntimeError, "the tracer is not initialised: call init() first");
  return 0;
}
