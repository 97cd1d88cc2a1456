// The stop decision for an exception: the mode, the always/never-stop type lists,
// handler analysis and the print policy, in that order of precedence. Inline: the
// exception events decide with it on the tracer's settings in place.
#ifndef VIGIL_EXCEPTIONS_STOP_POLICY_H
#define VIGIL_EXCEPTIONS_STOP_POLICY_H

#include "exceptions/exceptions.h"
#include "exceptions/handler_analysis.h"

namespace vigil {

// Whether the exception `exc_value`, raised in `f`, stops the program under `settings`.
// `exiting`: it is about to end the thread (raised in the bottom frame with no handler).
inline bool exception_stops(const StopSettings* settings, CatchInfoTable* catch_info, PyFrameObject* f,
                            PyObject* exc_value, bool exiting) {
  if (settings->mode == kExcAlwaysStop) return true;
  if (settings->never_stop != nullptr && PyErr_GivenExceptionMatches(exc_value, settings->never_stop)) return false;
  if (exiting) return true;
  if (settings->always_stop != nullptr && PyErr_GivenExceptionMatches(exc_value, settings->always_stop) &&
      !exception_handled(f, settings->ignored_handlers, exc_value, 1, 1))
    return true;
  if (settings->mode == kExcUnhandledStop && !exception_handled(f, settings->ignored_handlers, exc_value, 0, 0) &&
      !exception_ends_iteration(f, exc_value, settings->ignored_handlers))
    return true;
  return settings->mode == kExcPrintedStop && frame_prints_exc(catch_info, f);
}

}  // namespace vigil

#endif
