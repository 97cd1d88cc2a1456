// Host utilities: waiting for input on a console file or the debug connection.
#ifndef VIGIL_HOST_HOST_SERVICES_H
#define VIGIL_HOST_HOST_SERVICES_H

#include "build_config.h"
#include <cstdio>

namespace vigil {

// Result of wait_for_input and socket_input_available.
typedef int WaitResult;
constexpr WaitResult kWaitNoInput = 0;      // nothing readable yet
constexpr WaitResult kWaitError = 1;        // a platform call failed
constexpr WaitResult kWaitStdinReady = 2;   // the file can be read without blocking
constexpr WaitResult kWaitSocketReady = 3;  // a socket is readable

// At most this many distinct descriptors are polled.
constexpr int kMaxSelectSockets = 64;
// The sockets are polled this often while the file has nothing to read.
constexpr int kWaitPollMs = 100;

// Waits until `fp` can be read without blocking or one of the `len` descriptors of
// `fd_array` (negative entries are fillers) is readable.
WaitResult wait_for_input(FILE* fp, const int* fd_array, Py_ssize_t len);
// Polls the descriptors once, without waiting.
WaitResult socket_input_available(const int* fd_array, Py_ssize_t len);
// Characters buffered in the stream and not yet delivered (0 when none or unknown).
long file_buffer_count(FILE* fp);
// Heap array (free with free()) of the fileno() of every element of `list`, or one -1
// filler for an empty list; `*len` is the number of elements. NULL with an exception set.
int* create_fd_array(PyObject* list, Py_ssize_t* len);

}  // namespace vigil

#endif
