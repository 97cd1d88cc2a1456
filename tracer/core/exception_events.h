// Exception events: whether the debugger stops at an exception, and what
// happens when one leaves a frame.
#ifndef VIGIL_CORE_EXCEPTION_EVENTS_H
#define VIGIL_CORE_EXCEPTION_EVENTS_H

#include "build_config.h"

namespace vigil {

int dispatch_exception(PyObject* frame, PyObject* exc_info);
unsigned char stop_at_exception_no_filters(PyObject* frame, PyObject* exc_value);
int do_exception_callback_if_not_filtered(PyObject* frame, PyObject* exc_info);
int dispatch_exception_return(PyObject* frame, PyObject* passed_in_exc_info);

}  // namespace vigil

#endif
