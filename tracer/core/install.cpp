// Installing the tracer into threads and frames, and removing it.
//
// Every existing frame gets the Python-level trace function in f_trace; each thread
// gets the thread-wide trace function (c_dispatch, or trace_dispatch through
// sys.settrace in the builds without it) when it next reaches the core. Threads
// started later are hooked through the server's threading.settrace(bootstrap_new_thread).
#include "core/tracer.h"
#include "core/settrace_wrapper.h"
#include "core/dispatch.h"
#include "core/install.h"
#include "core/import_hook.h"
#include "core/methods.h"

#include <cstring>
#include <string>

namespace vigil {

namespace {

constexpr char kThreadingFile[] = "threading.py";
constexpr size_t kThreadingFileLen = sizeof(kThreadingFile) - 1;

// Whether the calling thread's thread-wide trace function is one of ours.
bool thread_has_our_tracer(PyThreadState* tstate) {
#if VIGIL_HAS_C_DISPATCH
  if (tstate->c_tracefunc == c_dispatch) return true;
#endif
  return tstate->c_tracefunc != nullptr &&
         (tstate->c_traceobj == tracer.trace_function || is_bootstrap_function(tstate->c_traceobj));
}

// Whether the calling thread already has the trace function that `flag` asks for.
bool thread_tracer_is(PyThreadState* tstate, int flag) {
  return flag ? thread_has_global_tracer(tstate) : !thread_has_our_tracer(tstate);
}

// The interpreter reads f_lineno of a frame with f_trace set as it stands; it is only
// kept up to date for frames that had a line event, so it is made exact here.
void set_frame_trace(PyFrameObject* f, PyObject* trace) {
  f->f_lineno = PyCode_Addr2Line(f->f_code, f->f_lasti);
  replace_ref(&f->f_trace, trace);
}

const char* code_name(PyFrameObject* f) {
  PyObject* name = f->f_code->co_name;
  return PyString_Check(name) ? PyString_AS_STRING(name) : "";
}

// The name of the function that a thread's start-up code called, if `f` is that.
bool is_thread_main_function(PyObject* f) {
  PyObject* back = frame_back(f);
  if (back == nullptr) return false;
  return (is_threading_bootstrap(back) || is_internal_frame(back)) && !is_internal_frame(f);
}

}  // namespace

bool is_bootstrap_function(PyObject* o) {
  return o != nullptr && PyCFunction_Check(o) &&
         PyCFunction_GET_FUNCTION(o) == reinterpret_cast<PyCFunction>(method_bootstrap_new_thread);
}

bool thread_has_global_tracer(PyThreadState* tstate) {
#if VIGIL_HAS_C_DISPATCH
  return tstate->c_tracefunc == c_dispatch;
#else
  return tstate->c_tracefunc != nullptr && tstate->c_traceobj == tracer.trace_function;
#endif
}

int start_trace() {
  log_printf(kLogCore, "START TRACING\n");
  if (tracer.tracing) return 1;
  tracer.stat_instructions = 0;
  tracer.tracing = 1;
  initial_module_scan();
  install_tracer(PyThreadState_GET()->interp);
  set_global_trace_function(1);
  install_settrace_wrapper();
  install_start_thread_hooks(1);
  return 1;
}

void stop_trace() {
  log_printf(kLogCore, "in __tracer_stop_trace()\n");
  tracer.tracing = 0;
  remove_tracer(PyThreadState_GET()->interp);
  set_global_trace_function(0);
  remove_settrace_wrapper();
  install_start_thread_hooks(0);
}

void install_tracer(PyInterpreterState* interp) {
  for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t != nullptr; t = PyThreadState_Next(t))
    install_tracer_into_frames(t);
}

void remove_tracer(PyInterpreterState* interp) {
  for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t != nullptr; t = PyThreadState_Next(t))
    remove_tracer_from_frames(t);
}

// A thread whose record cannot be made stays untraced.
void install_tracer_into_frames(PyThreadState* tstate) {
  ThreadRecord* rec = insert_thread_record(&tracer.thread_data, tstate);
  if (rec == nullptr) {
    PyErr_Clear();
    return;
  }
  replace_ref(&rec->curr_frame, Py_None);
  replace_ref(&rec->bot_frame, Py_None);
  PyObject* name = nullptr;  // owned by this function until stored
  for (PyObject* f = reinterpret_cast<PyObject*>(tstate->frame);; f = frame_back(f)) {
    log_printf(kLogCore, "\tinserting into thread state %p; frame = %p\n", static_cast<void*>(tstate),
               static_cast<void*>(f));
    if (!is_frame(f)) break;
    auto* frame = reinterpret_cast<PyFrameObject*>(f);
    set_frame_trace(frame, tracer.trace_function);
    replace_ref(&rec->bot_frame, f);
    if (name == nullptr) {
      // Only the innermost frame is named: a thread stopped deeper than its main
      // function has no name.
      name = is_thread_main_function(f) ? frame->f_code->co_name : Py_None;
      Py_INCREF(name);
    }
  }
  if (name == nullptr) {
    name = Py_None;
    Py_INCREF(name);
  }
  PyObject* old = rec->thread_name;
  rec->thread_name = name;
  Py_XDECREF(old);
  rec->tracing = 1;
}

void retrace_untraced_frames(PyThreadState* tstate) {
  for (PyObject* f = reinterpret_cast<PyObject*>(tstate->frame); is_frame(f); f = frame_back(f)) {
    auto* frame = reinterpret_cast<PyFrameObject*>(f);
    if (frame->f_trace == nullptr) set_frame_trace(frame, tracer.trace_function);
  }
}

void remove_tracer_from_frames(PyThreadState* tstate) {
  ThreadRecord* rec = find_thread_record(&tracer.thread_data, tstate);
  if (rec != nullptr) rec->tracing = 0;
  for (PyObject* f = reinterpret_cast<PyObject*>(tstate->frame); is_frame(f); f = frame_back(f)) {
    auto* frame = reinterpret_cast<PyFrameObject*>(f);
    if (frame->f_trace != nullptr && frame->f_trace == tracer.trace_function) {
      log_printf(kLogCore, "\tremoving from thread state; frame = %p\n", static_cast<void*>(f));
      Py_CLEAR(frame->f_trace);
    }
  }
}

// Acts on the calling thread only. The thread state itself, not only the record's
// flag, decides whether anything must change: a record can outlive its thread and be
// found again by a new thread on the same thread-state address, and a trace function
// set by someone else is never removed. Removing makes no record (after a reset the
// thread table stays empty).
int set_global_trace_function(int flag) {
  PyThreadState* tstate = PyThreadState_GET();
  flag = flag ? 1 : 0;
  ThreadRecord* rec =
      flag ? insert_thread_record(&tracer.thread_data, tstate) : find_thread_record(&tracer.thread_data, tstate);
  if (flag && rec == nullptr) {
    PyErr_Clear();
    return 0;
  }
  if (!thread_tracer_is(tstate, flag)) {
#if VIGIL_HAS_C_DISPATCH
    // The object is what sys.gettrace() answers: trace_dispatch, callable, so a
    // program that saves it and puts it back with sys.settrace hands the thread back.
    PyEval_SetTrace(flag ? c_dispatch : nullptr, flag ? tracer.trace_function : nullptr);
#else
    if (tracer.sys_settrace == nullptr) return 0;
    PyRef result(call_one_arg(tracer.sys_settrace, flag ? tracer.trace_function : Py_None));
    rec = find_thread_record(&tracer.thread_data, tstate);  // the call may have reset the thread table
    if (!result) {
      PyErr_Clear();
      if (rec != nullptr) rec->global_tracer_set = 0;
      return 0;
    }
#endif
  }
  if (rec != nullptr) rec->global_tracer_set = flag;
  return 1;
}

void install_start_thread_hooks(int flag) {
  if (tracer.install_thread_hooks_cb == nullptr) return;
  PyRef args(Py_BuildValue("(i)", flag));
  if (!args) {
    PyErr_SetString(PyExc_MemoryError, "Out of memory");
    return;
  }
  PyRef result(PyObject_CallObject(tracer.install_thread_hooks_cb, args.get()));
  if (!result && !hand_back_interrupt()) PyErr_Clear();  // the server's own failure is not reported
}

int is_threading_bootstrap(PyObject* frame) {
  if (!is_frame(frame)) return 0;
  auto* f = reinterpret_cast<PyFrameObject*>(frame);
  const char* name = code_name(f);
  if (strcmp(name, "__bootstrap") != 0 && strcmp(name, "__bootstrap_inner") != 0) return 0;
  const char* path = frame_full_path(&tracer.code_paths, frame);
  if (path == nullptr && PyString_Check(f->f_code->co_filename)) path = PyString_AS_STRING(f->f_code->co_filename);
  if (path == nullptr) return 0;
  std::string file(path, strnlen(path, kPathBufSize - 1));  // as long as a path buffer holds
  prune_compiled_suffix(&file[0]);
  const size_t len = strlen(file.c_str());
  return len >= kThreadingFileLen && strcmp(file.c_str() + len - kThreadingFileLen, kThreadingFile) == 0;
}

VIGIL_METHOD(method_start_trace) {
  if (!require_init()) return nullptr;
  if (!start_trace()) return nullptr;
  if (PyErr_Occurred()) return nullptr;  // the module scan's failure passes through
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_stop_trace) {
  log_printf(kLogCore, "STOP TRACE AFTER %i INSTRUCTIONS\n", tracer.stat_instructions);
  log_printf(kLogCore, "%i IMPORT HOOK CALLS WERE MADE\n", tracer.stat_imports);
  log_printf(kLogCore, "%i UNIQUE IMPORTS WERE MADE\n", static_cast<int>(tracer.breakpoints.unique_import_count));
  if (!PyArg_ParseTuple(args, ":tracer_stop_trace")) return nullptr;
  if (!require_init()) return nullptr;
  stop_trace();
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// The trace function of threads started after tracing began: the first event of the
// new thread installs the tracer, then is processed as usual.
VIGIL_METHOD(method_bootstrap_new_thread) {
  ErrnoGuard errno_guard;
  PyObject *frame, *what, *arg;
  if (!PyArg_UnpackTuple(args, "bootstrap_new_thread", 3, 3, &frame, &what, &arg)) return nullptr;
  if (!tracer_initialized()) Py_RETURN_NONE;
  {
    PendingExcGuard pending;
    PyThreadState* tstate = PyThreadState_GET();
    remove_thread_record(&tracer.thread_data, tstate);  // a record of an ended thread on the same address
    install_tracer_into_frames(tstate);
    set_global_trace_function(1);
  }
  return method_trace_dispatch(self, args);
}

}  // namespace vigil
