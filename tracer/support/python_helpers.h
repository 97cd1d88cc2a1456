// Interpreter call helpers and the small RAII guards used across the tracer.
#ifndef VIGIL_SUPPORT_PYTHON_HELPERS_H
#define VIGIL_SUPPORT_PYTHON_HELPERS_H

#include "build_config.h"
#include <frameobject.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vigil {

// Every fixed path buffer of the tracer holds this many characters.
constexpr size_t kPathBufSize = 32000;

// Whether `s` fits a path buffer with its terminator. Longer names are refused whole,
// never cut: a cut name could be another file's.
inline bool fits_path_buffer(const char* s) { return strnlen(s, kPathBufSize) < kPathBufSize; }

// The MemoryError every allocation failure of the tracer reports.
inline void set_out_of_memory() { PyErr_SetString(PyExc_MemoryError, "Out of memory"); }

// One owned (strong) reference, released when the holder goes out of scope.
class PyRef {
 public:
  PyRef() = default;
  explicit PyRef(PyObject* owned) : p_(owned) {}
  ~PyRef() { Py_XDECREF(p_); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  static PyRef borrow(PyObject* b) { Py_XINCREF(b); return PyRef(b); }
  PyObject* get() const { return p_; }
  PyObject* release() { PyObject* r = p_; p_ = nullptr; return r; }
  void reset(PyObject* owned = nullptr) { PyObject* old = p_; p_ = owned; Py_XDECREF(old); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Saves errno and puts it back on every exit path.
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;

 private:
  int saved_;
};

// Takes the pending exception out of the way and restores it on exit; anything
// raised in between is discarded.
class PendingExcGuard {
 public:
  PendingExcGuard() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~PendingExcGuard() { PyErr_Restore(type_, value_, tb_); }
  PendingExcGuard(const PendingExcGuard&) = delete;
  PendingExcGuard& operator=(const PendingExcGuard&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// Replaces an owned field: takes a new reference to `value` (may be NULL) and then
// releases the old one, so assigning an object to the field that holds it is safe.
inline void replace_ref(PyObject** field, PyObject* value) {
  PyObject* old = *field;
  Py_XINCREF(value);
  *field = value;
  Py_XDECREF(old);
}

// Releases an owned field and leaves it NULL.
inline void clear_ref(PyObject** field) {
  PyObject* old = *field;
  *field = nullptr;
  Py_XDECREF(old);
}

inline bool is_frame(PyObject* o) { return o != nullptr && Py_TYPE(o) == &PyFrame_Type; }

// The one way to step outward along a frame chain: NULL for anything not a frame.
inline PyObject* frame_back(PyObject* frame) {
  return is_frame(frame) ? reinterpret_cast<PyObject*>(reinterpret_cast<PyFrameObject*>(frame)->f_back)
                         : nullptr;
}

// A value never handed out before in this process: generation counters that mark a
// change take their next value from here, so that a record reused at the same address
// never repeats a generation that a cache remembers.
inline uint32_t next_generation() {
  static uint32_t counter = 0;
  return ++counter;
}

// Address of an exported function of the interpreter, or NULL.
void* lookup_python_function(const char* name);

// Call `callable` with borrowed arguments; new reference or NULL with the exception set.
PyObject* call_one_arg(PyObject* callable, PyObject* one);
PyObject* call_two_args(PyObject* callable, PyObject* one, PyObject* two);
PyObject* call_three_args(PyObject* callable, PyObject* one, PyObject* two, PyObject* three);

// A KeyboardInterrupt left by one of the server's callbacks is the program's SIGINT: it
// arrived while the debugger's Python code ran on the program's main thread, whose
// handler raised it there. It is cleared and SIGINT tripped again, so the program's
// handler runs at the program's next instruction, as it would have without the
// debugger. True when that was done; any other pending error is left as it is.
bool hand_back_interrupt();

}  // namespace vigil

#endif
