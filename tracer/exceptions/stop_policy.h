// The stop decision for an exception: the mode, the always/never-stop type lists,
// handler analysis and the print policy, in that order of precedence. Inline: the
// exception events decide with it on the tracer's settings in place.
#ifndef VIGIL_EXCEPTIONS_STOP_POLICY_H
#define VIGIL_EXCEPTIONS_STOP_POLICY_H

#include "exceptions/exception_match.h"
#include "exceptions/exceptions.h"
#include "exceptions/handler_analysis.h"

namespace vigil {

// Whether the exception `exc_value`, raised in `f`, stops the program under `settings`.
// `exiting`: it is about to end the thread (raised in the bottom frame with no handler).
inline bool exception_stops(const StopSettings* settings, CatchInfoTable* catch_info, PyFrameObject* f,
                            PyObject* exc_value, bool exiting) {
  if (settings->mode == kExcAlwaysStop) return true;
  bool stops = exiting;
  if (!stops && settings->always_stop != nullptr && exception_matches(exc_value, settings->always_stop))
    stops = !exception_handled(f, settings->ignored_handlers, exc_value, 1, 1);
  if (!stops && settings->mode == kExcUnhandledStop)
    stops = !exception_handled(f, settings->ignored_handlers, exc_value, 0, 0) &&
            !exception_ends_iteration(f, exc_value, settings->ignored_handlers);
  if (!stops && settings->mode == kExcPrintedStop) stops = frame_prints_exc(catch_info, f);
  // The never-stop types overrule everything else; tested last, as most exceptions a
  // program raises are caught and never get this far.
  return stops && !(settings->never_stop != nullptr && exception_matches(exc_value, settings->never_stop));
}

}  // namespace vigil

#endif
