// Exception events: does the debugger stop at this exception, and what happens when an
// exception leaves a frame (in particular the thread's bottom frame).
#include "core/tracer.h"
#include "core/dispatch.h"
#include "core/stepping.h"
#include "core/exception_events.h"
#include "exceptions/stop_policy.h"
#include "exceptions/handler_cache.h"

#include <opcode.h>
#include <cstring>

namespace vigil {

namespace {

constexpr char kRecursionMessage[] = "maximum recursion depth exceeded";
constexpr int kRecursionHeadroom = 50;

ThreadRecord* current_record() { return find_thread_record(&tracer.thread_data, PyThreadState_GET()); }

// The frame has an active block that may still catch the exception or run cleanup code
// here: try/except, try/finally, or a with statement (whose __exit__ may swallow it).
bool frame_may_handle(PyFrameObject* f) {
  int n = f->f_iblock < CO_MAXBLOCKS ? f->f_iblock : CO_MAXBLOCKS;
  for (int i = 0; i < n; i++) {
    int type = f->f_blockstack[i].b_type;
    if (type == SETUP_EXCEPT || type == SETUP_FINALLY || type == SETUP_WITH) return true;
  }
  return false;
}

// Is the location where the exception was raised one the server asked to ignore?
bool exception_location_ignored(PyObject* frame, PyObject* tb) {
  PendingExcGuard pending;  // reading a foreign traceback chain may fail: drop such errors
  int lineno = -1;
  PyRef inner;
  if (tb == Py_None) {
    inner = PyRef::borrow(frame);
    lineno = frame_current_line(reinterpret_cast<PyFrameObject*>(frame));
  } else {
    inner.reset(find_inner_frame_and_line(tb, &lineno));
    if (!inner) return true;  // nowhere to tell the user about: no callback
  }
  const char* filename = frame_full_path(&tracer.code_paths, inner.get());
  if (filename == nullptr) return false;
  return find_ignored_location(&tracer.ignored_locations, tracer.file_identity, filename, lineno) != nullptr ||
         is_sre_parse_index_error(filename, lineno);
}

#if VIGIL_RECURSION_HEADROOM
// A RuntimeError whose (not yet normalised) value is the interpreter's own overflow message.
bool is_recursion_overflow(PyObject* exc_info) {
  PyObject* type = PyTuple_GET_ITEM(exc_info, 0);
  if (type == nullptr || type == Py_None || PyTuple_GET_SIZE(exc_info) < 2) return false;
  if (!PyErr_GivenExceptionMatches(type, PyExc_RuntimeError)) return false;
  PyObject* value = PyTuple_GET_ITEM(exc_info, 1);
  return value != nullptr && PyString_CheckExact(value) &&
         strncmp(PyString_AS_STRING(value), kRecursionMessage, sizeof(kRecursionMessage) - 1) == 0;
}
#endif

// Raised in the bottom frame with nothing there to catch it: the thread is about to end
// on this exception. (A loop block does not catch, so only handler blocks count.) That is
// a fact whatever the mode, the type lists or stepping decide about stopping.
bool note_exiting_on_exception(PyObject* frame) {
  if (!is_frame(frame)) return false;
  ThreadRecord* rec = current_record();
  if (rec == nullptr || rec->bot_frame != frame || frame_may_handle(reinterpret_cast<PyFrameObject*>(frame)))
    return false;
  rec->exiting_on_exception = 1;
  return true;
}

void call_quit_cb() {
  if (tracer.quit_cb == nullptr || tracer.quit_cb == Py_None) return;
  PendingExcGuard pending;  // a failing quit_cb is not reported, and leaves nothing behind
  PyRef result(PyObject_CallObject(tracer.quit_cb, nullptr));
}

}  // namespace

unsigned char stop_at_exception_no_filters(PyObject* frame, PyObject* exc_value) {
  const bool exiting = note_exiting_on_exception(frame);
  return exception_stops(&tracer.stop_settings, &tracer.catch_info, reinterpret_cast<PyFrameObject*>(frame), exc_value,
                         exiting)
             ? 1
             : 0;
}

int do_exception_callback_if_not_filtered(PyObject* frame, PyObject* exc_info) {
  if (!is_frame(frame) || exc_info == nullptr || !PyTuple_Check(exc_info) || PyTuple_GET_SIZE(exc_info) < 1)
    return 0;
  PyObject* tb = PyTuple_GET_SIZE(exc_info) >= 3 ? PyTuple_GET_ITEM(exc_info, 2) : nullptr;
  if (tb == nullptr) return 0;
  if (exception_location_ignored(frame, tb)) return 0;
  if (tracer.exception_cb == nullptr) return 0;

#if VIGIL_RECURSION_HEADROOM
  // The callback runs at the depth where the limit was hit: give it room to run.
  int old_limit = 0;
  bool raised_limit = is_recursion_overflow(exc_info);
  if (raised_limit) {
    old_limit = Py_GetRecursionLimit();
    Py_SetRecursionLimit(old_limit + kRecursionHeadroom);
  }
#endif
  int result = do_callback(tracer.exception_cb, frame, exc_info);
#if VIGIL_RECURSION_HEADROOM
  if (raised_limit) Py_SetRecursionLimit(old_limit);
#endif
  return result != 0 ? -1 : 0;
}

int dispatch_exception_return(PyObject* frame, PyObject* passed_in_exc_info) {
  if (!is_frame(frame)) return 0;
  int result = 0;
  if (tracer.stop_settings.mode == kExcPrintedStop &&
      parent_frame_prints_exc(&tracer.catch_info, reinterpret_cast<PyFrameObject*>(frame)))
    result = do_exception_callback_if_not_filtered(frame, passed_in_exc_info);
  ThreadRecord* rec = current_record();
  if (rec != nullptr && rec->bot_frame == frame) {
    // The exception ends the thread's bottom frame.
    replace_ref(&rec->bot_frame, Py_None);
    if (tracer.autoquit) call_quit_cb();
    clear_should_debug_thread_cache(get_thread_ident());
  }
  return result;
}

int dispatch_exception(PyObject* frame, PyObject* exc_info) {
  propagation_memo().note_event();
  if (!is_frame(frame) || exc_info == nullptr || !PyTuple_CheckExact(exc_info) || PyTuple_GET_SIZE(exc_info) == 0)
    return 0;
  PyObject* exc_value = PyTuple_GET_ITEM(exc_info, 0);
  bool stop = stop_here(frame);
  if (stop)
    note_exiting_on_exception(frame);  // the policy is not asked; the fact still counts
  else
    stop = stop_at_exception_no_filters(frame, exc_value);
  if (stop) return do_exception_callback_if_not_filtered(frame, exc_info) != 0 ? -1 : 0;
  if (frame_may_handle(reinterpret_cast<PyFrameObject*>(frame))) return 0;
  return dispatch_exception_return(frame, exc_info);
}

}  // namespace vigil
