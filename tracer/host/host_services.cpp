// Host utilities offered to the debug server: the user's name and application-data
// directory, waiting for input on a console file or the debug connection, copying
// into writable buffers, and writing a frame's locals dictionary back to the frame.
//
// The "#" formats of this file's argument parsing take Py_ssize_t lengths: set before
// Python.h is first included.
#define PY_SSIZE_T_CLEAN
#include "host/host_services.h"

#include "support/python_helpers.h"
#include "support/diagnostic_log.h"
#include "platform/host.h"
#include "core/methods.h"

#include <frameobject.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vigil {

namespace {

// Capacity of the user-name buffer (255 characters and the terminator).
constexpr size_t kUserNameBufSize = 256;

// The thread waiting for the console file, or NULL. It outlives a wait_for_input that
// ended on socket input and is taken up again by the next one.
HostWaiter* stdin_waiter = nullptr;

void forget_waiter() {
  host_waiter_release(stdin_waiter);
  stdin_waiter = nullptr;
}

// Names and paths are unicode in the builds that have unicode host strings, else
// 8-bit strings. Bytes are decoded with the file-system encoding, as os does.
PyObject* make_host_string(const char* s, Py_ssize_t len) {
#if VIGIL_UNICODE_HOST_STRINGS
  const char* encoding = Py_FileSystemDefaultEncoding ? Py_FileSystemDefaultEncoding : "utf-8";
  return PyUnicode_Decode(s, len, encoding, "strict");
#else
  return PyString_FromStringAndSize(s, len);
#endif
}

}  // namespace

// ---------------------------------------------------------------- waiting for input

long file_buffer_count(FILE* fp) {
  long count = host_file_buffer_count(fp);
  return count < 0 ? 0 : count;
}

WaitResult socket_input_available(const int* fd_array, Py_ssize_t len) {
  HostFdSet set;
  host_fdset_clear(&set);
  for (Py_ssize_t i = 0; i < len; i++) {
    int fd = fd_array[i];
    if (fd < 0) continue;
    log_printf(kLogSelect, "Adding fd %d to array\n", fd);
    if (set.count >= kMaxSelectSockets || host_fdset_has(&set, fd)) continue;
    if (!host_fdset_add(&set, fd)) log_printf(kLogSelect, "Skipping fd %d: too large for select\n", fd);
  }
  if (set.count == 0 || host_fdset_poll(&set) < 0) {
    log_printf(kLogSelect, "Select ended: returned SOCKET_ERROR\n");
    return kWaitError;
  }
  for (Py_ssize_t i = 0; i < len; i++) {
    if (host_fdset_has(&set, fd_array[i])) {
      log_printf(kLogSelect, "Select ended: fd %d is in read set\n", fd_array[i]);
      return kWaitSocketReady;
    }
  }
  log_printf(kLogSelect, "Select ended: no fd's in read set\n");
  return kWaitNoInput;
}

WaitResult wait_for_input(FILE* fp, const int* fd_array, Py_ssize_t len) {
  WaitResult result = kWaitNoInput;
  if (stdin_waiter != nullptr) {
    // A waiter that ended while nobody waited, or that watches another file than this
    // one (the program closed or replaced it), is of no further use.
    int state = host_waiter_wait(stdin_waiter, 0);
    if (state != kHostWaitTimeout || !host_waiter_watches(stdin_waiter, fp)) forget_waiter();
    if (state == kHostWaitFailed) return kWaitError;
  }
  if (stdin_waiter == nullptr) {
    stdin_waiter = host_waiter_start(fp);
    if (stdin_waiter == nullptr) return kWaitError;
  }
  // The stream is not touched from here on: only the waiter's descriptor is watched.
  while (result == kWaitNoInput) {
    switch (host_waiter_wait(stdin_waiter, kWaitPollMs)) {
      case kHostWaitTimeout:
        result = socket_input_available(fd_array, len);
        if (result == kWaitError) return kWaitError;
        break;
      case kHostWaitReady:
        forget_waiter();
        result = kWaitStdinReady;
        break;
      default:  // the wait failed, or the file went away under the waiter
        forget_waiter();
        return kWaitError;
    }
  }
  return result;
}

int* create_fd_array(PyObject* list, Py_ssize_t* len) {
  if (!VIGIL_LIST_CHECK(list)) {
    PyErr_BadInternalCall();
    return nullptr;
  }
  Py_ssize_t n = PyList_GET_SIZE(list);
  int* fds = static_cast<int*>(malloc(sizeof(int) * static_cast<size_t>(std::max<Py_ssize_t>(n, 1))));
  if (fds == nullptr) {
    set_out_of_memory();
    return nullptr;
  }
  fds[0] = -1;  // the filler slot of an empty list
  for (Py_ssize_t i = 0; i < n; i++) {
    // fileno() is Python code and may shrink the list: elements gone count as fillers.
    if (i >= PyList_GET_SIZE(list)) {
      fds[i] = -1;
      continue;
    }
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    PyRef fileno(PyObject_CallMethod(item.get(), const_cast<char*>("fileno"), nullptr));
    int fd = fileno ? _PyInt_AsInt(fileno.get()) : -1;
    if (!fileno || (fd == -1 && PyErr_Occurred())) {
      free(fds);
      return nullptr;
    }
    fds[i] = fd;
  }
  *len = n;
  return fds;
}

VIGIL_METHOD(method_wait_for_input) {
  ErrnoGuard keep_errno;
  log_printf(kLogCore, "Entering WrapWaitForInput\n");
  PyObject* py_file;
  PyObject* socket_list;
  if (!PyArg_ParseTuple(args, "OO!", &py_file, &PyList_Type, &socket_list)) return nullptr;
  FILE* fp = PyFile_AsFile(py_file);
  if (fp == nullptr) {
    PyErr_Clear();
    return PyInt_FromLong(-1);
  }
  long count = file_buffer_count(fp);
  log_printf(kLogCore, "Current file buffer count = %d\n", static_cast<int>(count));
  if (count != 0) return PyInt_FromLong(count);
  log_printf(kLogCore, "Calling WaitOnStdin(fp = %p, socket_list length = %d\n", static_cast<void*>(fp),
             static_cast<int>(PyList_GET_SIZE(socket_list)));
  Py_ssize_t len = 0;
  int* fd_array = create_fd_array(socket_list, &len);
  if (fd_array == nullptr) return nullptr;
  // The fileno() calls ran Python code, which may have closed the file: look again.
  fp = PyFile_AsFile(py_file);
  WaitResult wait = fp != nullptr ? wait_for_input(fp, fd_array, len) : kWaitError;
  free(fd_array);
  return PyInt_FromLong(wait == kWaitStdinReady ? 1 : wait == kWaitSocketReady ? 0 : -1);
}

// ---------------------------------------------------------------- user and directories

VIGIL_METHOD(method_get_user_name) {
  ErrnoGuard keep_errno;
  char name[kUserNameBufSize];
  int len = host_get_user_name(name, sizeof name);
  PyObject* result = len > 0 ? make_host_string(name, len) : nullptr;
  if (result == nullptr && !PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "Unable to get user name");
  return result;
}

VIGIL_METHOD(method_get_user_app_data_path) {
  ErrnoGuard keep_errno;
  if (!PyArg_ParseTuple(args, ":GetUserAppDataPath")) return nullptr;
  std::string path;
  if (!host_get_app_data_path(&path)) Py_RETURN_NONE;
  return make_host_string(path.data(), static_cast<Py_ssize_t>(path.size()));
}

// ---------------------------------------------------------------- buffers and frames

VIGIL_METHOD(method_copy_into_buffer) {
  char* buffer;
  Py_ssize_t buffer_len;
  int offset;
  const char* data;
  Py_ssize_t data_len;
  // Lengths as Py_ssize_t, so that buffers beyond 2 GiB (large mmaps) work.
  if (!PyArg_ParseTuple(args, "w#is#", &buffer, &buffer_len, &offset, &data, &data_len)) return nullptr;
  if (offset < 0 || offset > buffer_len) {
    PyErr_Format(PyExc_ValueError, "offset %d is outside the buffer (length %zd)", offset, buffer_len);
    return nullptr;
  }
  Py_ssize_t count = std::min(data_len, buffer_len - offset);
  // The data may be a view of the buffer itself.
  memmove(buffer + offset, data, static_cast<size_t>(count));
  return PyInt_FromSsize_t(count);
}

VIGIL_METHOD(method_py_frame_locals_to_fast) {
  PyObject* frame;
  int clear;
  if (!PyArg_ParseTuple(args, "O!i:PyFrame_LocalsToFast", &PyFrame_Type, &frame, &clear)) return nullptr;
  PyFrame_LocalsToFast(reinterpret_cast<PyFrameObject*>(frame), clear);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_locals_to_fast) {
  PyObject* frame;
  if (!PyArg_ParseTuple(args, "O!:locals_to_fast", &PyFrame_Type, &frame)) return nullptr;
  PyFrame_LocalsToFast(reinterpret_cast<PyFrameObject*>(frame), 0);
  Py_RETURN_NONE;
}

}  // namespace vigil
