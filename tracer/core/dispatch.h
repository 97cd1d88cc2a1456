// The trace event dispatch: the native entry point, the per-event handlers
// and the callbacks to the server.
#ifndef VIGIL_CORE_DISPATCH_H
#define VIGIL_CORE_DISPATCH_H

#include "build_config.h"
#include <frameobject.h>

namespace vigil {

#if VIGIL_HAS_C_DISPATCH
int c_dispatch(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);
#endif
int ensure_tracer_status();
int do_idle(PyObject* frame);
int dispatch_line(PyObject* frame);
int dispatch_call(PyObject* frame);
int dispatch_return(PyObject* frame, PyObject* result);
unsigned char stop_here(PyObject* frame);
int do_callback(PyObject* cb, PyObject* frame, PyObject* arg);

}  // namespace vigil

#endif
