// The stop decision for an exception: the mode, the always/never-stop type lists,
// handler analysis and the print policy, in that order of precedence. Inline: the
// exception events hand in the tracer's settings, which the compiler then reads in
// place.
#ifndef VIGIL_EXCEPTIONS_STOP_POLICY_H
#define VIGIL_EXCEPTIONS_STOP_POLICY_H

#include "exceptions/exceptions.h"
#include "exceptions/handler_analysis.h"

namespace vigil {

// The settings that decide whether an exception stops the program (the tracer's,
// handed in by the exception events).
struct StopSettings {
  int mode;                    // kExcNeverStop, kExcAlwaysStop, kExcUnhandledStop or kExcPrintedStop
  PyObject* always_stop;       // tuple of types, or NULL
  PyObject* never_stop;        // tuple of types, or NULL
  PyObject* ignored_handlers;  // dict of frames and code objects, or NULL
  CatchInfoTable* catch_info;
};

// Whether the exception `exc_value`, raised in `f`, stops the program under `settings`.
// `exiting`: it is about to end the thread (raised in the bottom frame with no handler).
inline bool exception_stops(const StopSettings& settings, PyFrameObject* f, PyObject* exc_value, bool exiting) {
  if (settings.mode == kExcAlwaysStop) return true;
  if (settings.never_stop != nullptr && PyErr_GivenExceptionMatches(exc_value, settings.never_stop)) return false;
  if (exiting) return true;
  if (settings.always_stop != nullptr && PyErr_GivenExceptionMatches(exc_value, settings.always_stop) &&
      !exception_handled(f, settings.ignored_handlers, exc_value, 1, 1))
    return true;
  if (settings.mode == kExcUnhandledStop && !exception_handled(f, settings.ignored_handlers, exc_value, 0, 0) &&
      !exception_ends_iteration(f, exc_value, settings.ignored_handlers))
    return true;
  return settings.mode == kExcPrintedStop && frame_prints_exc(settings.catch_info, f);
}

}  // namespace vigil

#endif
