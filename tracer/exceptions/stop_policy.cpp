// The stop decision for an exception: the mode, the always/never-stop type lists,
// handler analysis and the print policy, in that order of precedence.
#include "exceptions/exceptions.h"
#include "exceptions/handler_analysis.h"

namespace vigil {

bool exception_stops(const StopSettings& settings, PyFrameObject* f, PyObject* exc_value, bool exiting) {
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
