// Host operations behind the tracer's host utilities: who the user is, where the
// user's application data lives, a thread that waits for a console stream to become
// readable, the count of characters a stdio stream has buffered, and a non-blocking
// readability poll over socket descriptors.
#ifndef VIGIL_PLATFORM_HOST_H
#define VIGIL_PLATFORM_HOST_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/select.h>

namespace vigil {

// Login name of the effective user, NUL-terminated in `buf`; its length, or -1 when
// there is none or it does not fit.
int host_get_user_name(char* buf, size_t cap);

// The user's application-data directory: $XDG_CONFIG_HOME when it is an absolute path
// to an existing directory, else $HOME/.config when that directory exists. False when
// there is none; nothing is ever created.
bool host_get_app_data_path(std::string* path);

// Characters the stream holds in its own buffer and has not delivered yet. 0 while
// another thread holds the stream (its count cannot be read consistently then).
long host_file_buffer_count(FILE* fp);

// A thread that waits until the descriptor under a stream is readable (data, end of
// file or an error condition), so that a read will not block. It never touches the
// stream itself: the program may read, close or free the stream at any time.
struct HostWaiter;

// Results of host_waiter_wait.
constexpr int kHostWaitFailed = -1;  // the wait itself failed
constexpr int kHostWaitReady = 0;    // ended: the descriptor is readable
constexpr int kHostWaitTimeout = 1;  // still waiting
constexpr int kHostWaitGone = 2;     // ended: the descriptor no longer denotes the watched file

// Starts a waiter on `fp`'s descriptor; NULL when it cannot be started.
HostWaiter* host_waiter_start(FILE* fp);
// Waits up to `timeout_ms` (0: only looks) for the waiter to end.
int host_waiter_wait(HostWaiter* w, int timeout_ms);
// True when the waiter watches the file that `fp` reads from now.
bool host_waiter_watches(const HostWaiter* w, FILE* fp);
// Stops the waiter if it still runs, waits for it to end and frees it.
void host_waiter_release(HostWaiter* w);

// A set of descriptors to poll for readability.
struct HostFdSet {
  fd_set set;
  int max_fd;
  int count;
};

void host_fdset_clear(HostFdSet* s);
// Adds `fd`; false (and nothing written) when the set cannot hold that descriptor.
bool host_fdset_add(HostFdSet* s, int fd);
bool host_fdset_has(const HostFdSet* s, int fd);
// Polls the set without waiting; afterwards it holds only the readable descriptors.
// The number of readable descriptors, or -1 on failure.
int host_fdset_poll(HostFdSet* s);

}  // namespace vigil

#endif
