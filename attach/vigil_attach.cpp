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
#include <Python.h>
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
char g_claim[1024];  // the file whose renaming claims the right to run g_code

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

// The code may get to run long after the injector gave up waiting (the interpreter
// lock was held): it runs only if it can still take the claim file away, which the
// injector removes when it gives up, and never while the program is finalizing.
bool may_run() {
  char taken[sizeof g_claim + 8];
  snprintf(taken, sizeof taken, "%s.taken", g_claim);
  return g_api.is_initialized() && rename(g_claim, taken) == 0;
}

int run_pending(void*) {
  if (may_run()) g_api.run_simple_string(g_code);
  return 0;  // PyRun_SimpleString has printed and cleared any error
}

void* run_thread(void*) {
  int state = g_api.gil_ensure();
  if (may_run()) g_api.run_simple_string(g_code);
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
  // `code` is the claim file's path, a newline and the Python code, with one %lu: the
  // main thread's ident, which the bootstrap needs when it runs on a thread of its own
  // (this call runs on the main thread).
  const char* newline = strchr(code, '\n');
  size_t claim_length = newline ? static_cast<size_t>(newline - code) : 0;
  if (claim_length == 0 || claim_length >= sizeof vigil::g_claim) return kCodeTooLong;
  memcpy(vigil::g_claim, code, claim_length);
  vigil::g_claim[claim_length] = 0;
  int length = snprintf(vigil::g_code, sizeof vigil::g_code, newline + 1,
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

// Called by the bootstrap (through ctypes with the interpreter lock held) once the
// debug server has started tracing on the bootstrap's thread: the tracer reaches other
// threads only through their own trace function, so each thread that has none gets
// the one this thread has, as sys.settrace would have given it there.
extern "C" __attribute__((visibility("default"))) int vigil_attach_share_trace() {
  PyThreadState* self = PyThreadState_Get();
  if (self->c_tracefunc == nullptr) return 0;
  int shared = 0;
  for (PyThreadState* t = PyInterpreterState_ThreadHead(self->interp); t != nullptr;
       t = PyThreadState_Next(t)) {
    if (t == self || t->c_tracefunc != nullptr) continue;
    Py_XINCREF(self->c_traceobj);
    t->c_traceobj = self->c_traceobj;
    t->c_tracefunc = self->c_tracefunc;
    t->use_tracing = 1;
    ++shared;
  }
  return shared;
}
