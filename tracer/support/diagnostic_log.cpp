// Diagnostic log: messages written by category to a Python file object.
//
// Writing to the file may run Python code, so a write raises the thread's `tracing`
// counter (no trace events reach the tracer meanwhile) and keeps the caller's pending
// exception exactly as it was; write and flush errors are dropped.
#include "support/diagnostic_log.h"
#include "support/python_helpers.h"

#include <cstdio>

namespace vigil {

LogMask log_mask = kLogDefaultMask;
PyObject* log_file = nullptr;

namespace {

// Log writes nested deeper than this (a file object whose write logs again) are dropped.
constexpr int kMaxLogDepth = 2;
constexpr const char kFormatError[] = "DPRINTF error: unable to create output string\n";

// Raises the thread's tracing counter for the life of the guard.
class TracingDepthGuard {
 public:
  explicit TracingDepthGuard(PyThreadState* tstate) : tstate_(tstate) { tstate_->tracing++; }
  ~TracingDepthGuard() { tstate_->tracing--; }
  TracingDepthGuard(const TracingDepthGuard&) = delete;
  TracingDepthGuard& operator=(const TracingDepthGuard&) = delete;

 private:
  PyThreadState* tstate_;
};

// The message as a new string, or NULL when it cannot be made.
PyObject* format_message(const char* format, va_list vargs) {
#if VIGIL_DPRINTF_LIMIT > 0
  // Builds with a fixed buffer: longer messages count as a formatting failure.
  PyObject* text = PyString_FromStringAndSize(nullptr, VIGIL_DPRINTF_LIMIT + 1);
  if (text == nullptr) return nullptr;
  int n = vsnprintf(PyString_AS_STRING(text), VIGIL_DPRINTF_LIMIT + 1, format, vargs);
  if (n < 0 || n > VIGIL_DPRINTF_LIMIT) {
    Py_DECREF(text);
    return nullptr;
  }
  if (_PyString_Resize(&text, n) < 0) return nullptr;
  return text;
#else
  return PyString_FromFormatV(format, vargs);
#endif
}

// Log writes in progress on this thread (initial-exec: one load, no lookup call).
thread_local int write_depth __attribute__((tls_model("initial-exec"))) = 0;

class WritingGuard {
 public:
  WritingGuard() { write_depth++; }
  ~WritingGuard() { write_depth--; }
  WritingGuard(const WritingGuard&) = delete;
  WritingGuard& operator=(const WritingGuard&) = delete;
};

void write_message(PyObject* file, PyObject* text) {
  WritingGuard writing;
  // Writing checks the program's signals (and a file object of Python code runs its
  // handlers): its SIGINT goes back to it, not to the log's failures.
  if (text != nullptr && PyFile_WriteObject(text, file, Py_PRINT_RAW) < 0 && !hand_back_interrupt()) PyErr_Clear();
  PyRef flushed(PyObject_CallMethod(file, const_cast<char*>("flush"), nullptr));
  if (!flushed && !hand_back_interrupt()) PyErr_Clear();
}

}  // namespace

// None (or NULL) switches the log off; the previous file is released either way.
void set_log_file(PyObject* file) { replace_ref(&log_file, file == Py_None ? nullptr : file); }

void log_printf(LogMask kind, const char* format, ...) {
  if (!log_active(kind)) return;
  va_list vargs;
  va_start(vargs, format);
  log_vprintf(kind, format, vargs);
  va_end(vargs);
}

void log_vprintf(LogMask kind, const char* format, va_list vargs) {
  if (!log_active(kind)) return;
  PyThreadState* tstate = PyThreadState_GET();
  if (tstate == nullptr || tstate->tracing > kMaxLogDepth) return;

  TracingDepthGuard depth(tstate);
  PendingExcGuard pending;
  // The file may be replaced by code run from its own write: hold it for this message.
  PyRef file = PyRef::borrow(log_file);
  PyRef text(format_message(format, vargs));
  if (!text) {
    PyErr_Clear();
    text.reset(PyString_FromString(kFormatError));
    if (!text) PyErr_Clear();
  }
  write_message(file.get(), text.get());
}

const char* check_str(const char* s) { return s != nullptr ? s : "(NULL)"; }

bool log_writing() { return write_depth > 0; }

}  // namespace vigil
