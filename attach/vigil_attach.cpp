// Loaded into a running Python 2.7 process by vigil.inject (through the debugger tool,
// with every thread of the process stopped), to start the attach bootstrap there.
//
// vigil_attach_start(code) returns at once; the code runs later, at a point where the
// interpreter may run Python code:
// - the process has an interpreter lock (it has started threads): on a thread of our
//   own, which takes the lock as any thread does (a thread blocked in C with the lock
//   only delays it);
// - it has no lock and its only thread is inside the interpreter: as a pending call,
//   which that thread runs between two bytecodes;
// - it has no lock and its only thread is blocked outside the interpreter (a sleep, a
//   read): the lock is created and released on that thread, as starting its first
//   thread would have done, and then as in the first case.
// The Python API is looked up at run time, so loading this into any other process
// does nothing but return an error.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vigil {
namespace {

struct PythonApi {
  const char* (*get_version)();
  int (*is_initialized)();
  int (*threads_initialized)();
  void (*init_threads)();
  void (*release_lock)();
  int (*gil_ensure)();
  void (*gil_release)(int);
  int (*run_simple_string)(const char*);
  int (*add_pending_call)(int (*)(void*), void*);
  void** current_tstate;  // _PyThreadState_Current: the thread holding the interpreter
};

PythonApi g_api;
char g_code[8192];

template <typename T>
bool lookup(T* out, const char* name) {
  *out = reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
  return *out != nullptr;
}

bool load_api() {
  return lookup(&g_api.get_version, "Py_GetVersion") &&
         lookup(&g_api.is_initialized, "Py_IsInitialized") &&
         lookup(&g_api.threads_initialized, "PyEval_ThreadsInitialized") &&
         lookup(&g_api.init_threads, "PyEval_InitThreads") &&
         lookup(&g_api.release_lock, "PyEval_ReleaseLock") &&
         lookup(&g_api.gil_ensure, "PyGILState_Ensure") &&
         lookup(&g_api.gil_release, "PyGILState_Release") &&
         lookup(&g_api.run_simple_string, "PyRun_SimpleString") &&
         lookup(&g_api.add_pending_call, "Py_AddPendingCall") &&
         lookup(&g_api.current_tstate, "_PyThreadState_Current");
}

int run_pending(void*) {
  g_api.run_simple_string(g_code);
  return 0;  // PyRun_SimpleString has printed and cleared any error
}

void* run_thread(void*) {
  int state = g_api.gil_ensure();
  g_api.run_simple_string(g_code);
  g_api.gil_release(state);
  return nullptr;
}

bool start_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_thread, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace
}  // namespace vigil

// Results, read by vigil.inject.
enum {
  kStartedThread = 1,
  kQueuedPendingCall = 2,
  kNotPython = -1,
  kNotPython27 = -2,
  kNotInitialized = -3,
  kCodeTooLong = -4,
  kPendingQueueFull = -5,
  kNotMainThread = -6,
  kThreadFailed = -7,
};

extern "C" __attribute__((visibility("default"))) int vigil_attach_start(const char* code) {
  using vigil::g_api;
  if (!vigil::load_api()) return kNotPython;
  if (strncmp(g_api.get_version(), "2.7", 3) != 0) return kNotPython27;
  if (!g_api.is_initialized()) return kNotInitialized;
  // `code` has one %lu: the main thread's ident, which the bootstrap needs when it
  // runs on a thread of its own (this call runs on the main thread).
  int length = snprintf(vigil::g_code, sizeof vigil::g_code, code,
                        static_cast<unsigned long>(pthread_self()));
  if (length < 0 || static_cast<size_t>(length) >= sizeof vigil::g_code) return kCodeTooLong;
  if (!g_api.threads_initialized()) {
    if (*g_api.current_tstate != nullptr) {
      return g_api.add_pending_call(vigil::run_pending, nullptr) == 0 ? kQueuedPendingCall
                                                                      : kPendingQueueFull;
    }
    // The lock records the thread that creates it as the main one.
    if (syscall(SYS_gettid) != getpid()) return kNotMainThread;
    g_api.init_threads();
    g_api.release_lock();
  }
  return vigil::start_thread() ? kStartedThread : kThreadFailed;
}
