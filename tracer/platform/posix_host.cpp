// POSIX (glibc) host operations for the tracer's host utilities.
#include "platform/host.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vigil {

// ---------------------------------------------------------------- user and directories

int host_get_user_name(char* buf, size_t cap) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd pw;
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(geteuid(), &pw, scratch.data(), scratch.size(), &found)) == ERANGE &&
         scratch.size() < (1u << 20))
    scratch.resize(scratch.size() * 2);
  if (rc != 0 || found == nullptr || found->pw_name == nullptr) return -1;
  size_t len = strlen(found->pw_name);
  if (len == 0 || len >= cap) return -1;
  memcpy(buf, found->pw_name, len + 1);
  return static_cast<int>(len);
}

static bool is_absolute_dir(const char* path) {
  struct stat st;
  return path != nullptr && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool host_get_app_data_path(std::string* path) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (is_absolute_dir(xdg)) {
    *path = xdg;
    return true;
  }
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') return false;
  std::string config = home;
  if (config.back() != '/') config += '/';
  config += ".config";
  if (!is_absolute_dir(config.c_str())) return false;
  *path = config;
  return true;
}

// ---------------------------------------------------------------- stdio buffers

// glibc stream flag (libio): the stream was not opened for reading.
constexpr int kIONoReads = 0x4;
// glibc keeps pushed-back characters in a separate backup area; while the stream
// reads from it, the rest of the main buffer waits in _IO_save_base.._IO_save_end.
constexpr int kIOInBackup = 0x100;

long host_file_buffer_count(FILE* fp) {
  if (ftrylockfile(fp) != 0) return 0;
  long count = fp->_IO_read_end - fp->_IO_read_ptr;
  if (fp->_flags & kIOInBackup) count += fp->_IO_save_end - fp->_IO_save_base;
  funlockfile(fp);
  return count < 0 ? 0 : count;
}

// ---------------------------------------------------------------- waiter thread

// How often a waiting thread checks that its descriptor still denotes its file, so
// that a closed file is let go (a pending poll keeps the file open in the kernel).
constexpr int kWaiterCheckMs = 1000;

struct HostWaiter {
  pthread_t thread;
  pid_t pid;     // process that started the thread (a forked child has no such thread)
  bool joined;
  int fd;        // the stream's descriptor
  dev_t dev;     // ... and the file it denoted when the wait began
  ino_t ino;
  int wake_fd;   // eventfd: a write asks the thread to end
  bool at_once;  // a read of the stream returns at once without touching the descriptor
  int outcome;   // kHostWaitReady or kHostWaitGone, written by the thread before it ends
};

static bool denotes_same_file(const HostWaiter* w, int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_dev == w->dev && st.st_ino == w->ino;
}

static void* waiter_proc(void* arg) {
  HostWaiter* w = static_cast<HostWaiter*>(arg);
  if (w->at_once) {
    w->outcome = kHostWaitReady;
    return nullptr;
  }
  pollfd fds[2] = {{w->fd, POLLIN, 0}, {w->wake_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, kWaiterCheckMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0 || (fds[0].revents & POLLNVAL)) break;
    if (fds[0].revents != 0) {
      // Readable, or at end of file / in error: a read returns at once either way.
      w->outcome = kHostWaitReady;
      break;
    }
    if (!denotes_same_file(w, w->fd)) break;
  }
  return nullptr;
}

HostWaiter* host_waiter_start(FILE* fp) {
  int fd = fileno(fp);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  HostWaiter* w = new (std::nothrow) HostWaiter();
  if (w == nullptr) return nullptr;
  w->pid = getpid();
  w->fd = fd;
  w->dev = st.st_dev;
  w->ino = st.st_ino;
  w->outcome = kHostWaitGone;
  // End of file and errors are sticky in glibc, and a write-only stream fails at once:
  // a read returns immediately then, whatever the descriptor says.
  w->at_once = feof_unlocked(fp) || ferror_unlocked(fp) || (fp->_flags & kIONoReads);
  w->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_fd < 0) {
    delete w;
    return nullptr;
  }
  // The thread blocks every signal: they go to the program's own threads.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int rc = pthread_create(&w->thread, nullptr, waiter_proc, w);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (rc != 0) {
    close(w->wake_fd);
    delete w;
    return nullptr;
  }
  return w;
}

static int join_within(pthread_t thread, int timeout_ms) {
  if (timeout_ms <= 0) return pthread_tryjoin_np(thread, nullptr);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 31))
  // A monotonic deadline: setting the wall clock must not stretch the wait.
  const clockid_t clock = CLOCK_MONOTONIC;
#else
  const clockid_t clock = CLOCK_REALTIME;
#endif
  timespec deadline;
  clock_gettime(clock, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 31))
  return pthread_clockjoin_np(thread, nullptr, clock, &deadline);
#else
  return pthread_timedjoin_np(thread, nullptr, &deadline);
#endif
}

int host_waiter_wait(HostWaiter* w, int timeout_ms) {
  if (w->joined) return w->outcome;
  if (w->pid != getpid()) return kHostWaitGone;  // the thread stayed in the parent process
  int rc = join_within(w->thread, timeout_ms);
  if (rc == EBUSY || rc == ETIMEDOUT) return kHostWaitTimeout;
  if (rc != 0) return kHostWaitFailed;
  w->joined = true;
  return w->outcome;
}

bool host_waiter_watches(const HostWaiter* w, FILE* fp) {
  int fd = fileno(fp);
  return w->pid == getpid() && fd == w->fd && denotes_same_file(w, fd);
}

void host_waiter_release(HostWaiter* w) {
  if (w == nullptr) return;
  if (!w->joined && w->pid == getpid()) {
    uint64_t one = 1;
    ssize_t written;
    do {
      written = write(w->wake_fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    pthread_join(w->thread, nullptr);
  }
  close(w->wake_fd);
  delete w;
}

// ---------------------------------------------------------------- socket poll

void host_fdset_clear(HostFdSet* s) {
  FD_ZERO(&s->set);
  s->max_fd = -1;
  s->count = 0;
}

bool host_fdset_add(HostFdSet* s, int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  if (!FD_ISSET(fd, &s->set)) {
    FD_SET(fd, &s->set);
    s->count++;
    if (fd > s->max_fd) s->max_fd = fd;
  }
  return true;
}

bool host_fdset_has(const HostFdSet* s, int fd) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &s->set); }

int host_fdset_poll(HostFdSet* s) {
  fd_set polled;
  int n;
  do {
    polled = s->set;
    timeval no_wait = {0, 0};
    n = select(s->max_fd + 1, &polled, nullptr, nullptr, &no_wait);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) s->set = polled;
  return n;
}

}  // namespace vigil
