// The road of one trace event: the two entry points (the native c_dispatch and the
// Python-level trace_dispatch), the gate they share, idle accounting, the per-event
// dispatch and the stepping test.
//
// Every entry point keeps errno as it found it, and never hands an exception back to
// the interpreter: a callback that raises ends tracing of its thread (native entry)
// or frame (Python-level entry), and its exception is logged and cleared, because a
// C trace function that returns 0 with an exception set would leave it pending in
// the debugged program's eval loop, to surface later at an unrelated place.
#include "core/tracer.h"
#include "core/settrace_wrapper.h"
#include "core/dispatch.h"
#include "core/install.h"
#include "core/stepping.h"
#include "core/import_hook.h"
#include "core/exception_events.h"
#include "core/methods.h"
#include "exceptions/handler_cache.h"

#include <ctime>
#include <optional>

namespace vigil {

namespace {

// One pending error of the tracer's own making is logged and discarded.
void discard_error(const char* where) {
  if (PyThreadState_GET()->curexc_type == nullptr || hand_back_interrupt()) return;
  if (log_active(kLogCore)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const char* name = (type != nullptr && PyClass_Check(type))
                           ? PyString_AsString(reinterpret_cast<PyClassObject*>(type)->cl_name)
                           : (type != nullptr && PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name
                                                                      : "?");
    log_printf(kLogCore, "%s raised %s; exception cleared\n", where, check_str(name));
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
  PyErr_Clear();
}

// A fixed core message; the test keeps the per-event cost of an inactive log down.
inline void log_core(const char* message) {
  if (message != nullptr && log_active(kLogCore)) log_printf(kLogCore, message);
}

// Calls a callback whose result and failure are of no interest (idle_cb, quit_cb).
void call_ignoring_result(PyObject* cb, const char* name) {
  if (cb == nullptr) return;
  PyRef result(PyObject_CallObject(cb, nullptr));
  if (!result) discard_error(name);
}

enum Event { kEventCall, kEventException, kEventLine, kEventReturn, kEventOther };

const char* const kNativeFailMessages[] = {nullptr, "TRACER EXC STOPPED TRACER\n", "TRACER LINE STOPPED TRACER\n",
                                           "TRACER RETURN STOPPED TRACER\n", nullptr};
const char* const kPythonFailMessages[] = {nullptr, "EXCEPTION BORKED\n", "LINE BORKED\n", "RETURN BORKED\n",
                                           nullptr};

ThreadRecord* current_record() { return find_thread_record(&tracer.thread_data, PyThreadState_GET()); }

// The record-taking forms below let one event look its thread record up once. A
// record stays valid until Python code runs (a callback may reset the thread table),
// so it is looked up again after every point where that may have happened.
unsigned char stop_here_for(ThreadRecord* rec, PyObject* frame);
int dispatch_line_for(ThreadRecord* rec, PyObject* frame);
int dispatch_return_for(ThreadRecord* rec, PyObject* frame);
ThreadRecord* ensure_tracer_status_for(ThreadRecord* known);
bool idle_tick();
PyObject* trace_dispatch_general(PyObject* frame, Event event, PyObject* arg);

// Hands an admitted event to its handler; non-zero when a stop callback failed.
int dispatch_event(ThreadRecord* rec, Event event, PyObject* frame, PyObject* arg) {
  switch (event) {
    case kEventCall: return dispatch_call(frame);
    case kEventException: return dispatch_exception(frame, arg);
    case kEventLine: return dispatch_line_for(rec, frame);
    case kEventReturn: return dispatch_return_for(rec, frame);
    default: return 0;
  }
}

// The gate's first tests: is this event to be processed at all? Logs only for the
// native entry (`native`), as the Python-level entry is silent here.
bool gate_admits(long me, bool native) {
  if (tracer.mutex_thread_id == me) {
    if (native) log_core("recursive c_dispatch\n");
    return false;
  }
  if (!tracer.debug_all_threads && tracer.mutex_thread_id != -1) {
    if (native) log_core("ignoring thread in c_dispatch\n");
    return false;
  }
  // The remembered answer inline; the call only when the thread is not the last one asked.
  if (tracer.debug_thread_cb != nullptr && should_debug_thread_known(me) != 1 && !should_debug_thread(me)) {
    log_core("ignore thread by policy\n");
    return false;
  }
  return true;
}

// The gate's entry: publish the event frame, then take the tracer mutex.
// In single-thread mode the mutex is never waited for: it may be held by a thread
// that has not yet published itself in mutex_thread_id (it took the mutex while the
// interpreter lock was released), and that thread's event makes this one ignored.
// Returns false for an ignored event; `*rec` is the thread record while it is known
// to be valid (no other thread ran meanwhile), else NULL.
bool enter_tracer(PyObject* frame, long me, bool native, ThreadRecord** rec) {
  *rec = set_curr_frame(frame);
  if (try_stop_other_threads(me)) return true;
  *rec = nullptr;
  if (tracer.debug_all_threads) {
    stop_other_threads();
    return true;
  }
  if (native) log_core("ignoring thread in c_dispatch\n");
  clear_curr_frame();
  return false;
}

// The admitted event, with the mutex held: the tracer ensured, idle counted, the
// event dispatched. Returns whether the event failed (a callback raised, or, for the
// Python-level entry, the tracer could not be ensured).
bool run_admitted_event(ThreadRecord* rec, PyObject* frame, Event event, PyObject* arg, bool native) {
  bool failed = false;
  rec = ensure_tracer_status_for(rec);
  if (rec == nullptr) {
    if (native)
      log_core("TRACER STOPPED WHILE WAITING FOR MUTEX\n");
    else
      failed = true;
  } else {
    tracer.stat_instructions++;
    if (idle_tick()) rec = current_record();
    if (dispatch_event(rec, event, frame, arg) != 0) {
      failed = true;
      log_core((native ? kNativeFailMessages : kPythonFailMessages)[event]);
    }
  }
  return failed;
}

void end_event(long me) {
  clear_curr_frame();
  start_other_threads(me);
}

Event event_from_string(PyObject* what) {
  if (!PyString_Check(what) || PyString_GET_SIZE(what) == 0) return kEventOther;
  switch (PyString_AS_STRING(what)[0]) {
    case 'c': return kEventCall;
    case 'e': return kEventException;
    case 'l': return kEventLine;
    case 'r': return kEventReturn;
    default: return kEventOther;
  }
}

PyObject* new_trace_function_ref() {
  PyObject* f = tracer.trace_function != nullptr ? tracer.trace_function : Py_None;
  Py_INCREF(f);
  return f;
}

// A Python-level trace function that answers None keeps the frame's f_trace for
// every event but 'call': to stop tracing the frame its f_trace is cleared here.
void stop_tracing_frame(PyObject* frame) {
  if (!is_frame(frame)) return;
  auto* f = reinterpret_cast<PyFrameObject*>(frame);
  if (f->f_trace != nullptr && f->f_trace == tracer.trace_function) Py_CLEAR(f->f_trace);
}

// Code objects whose path is registered: their call events have nothing to register.
// The pathname table holds a reference to each registered code object, so an address
// remembered here is not reused until the table drops its entry, which renews the
// table's generation.
struct KnownCode {
  const PyCodeObject* co;
  uint32_t generation;
};
constexpr size_t kKnownCodeSlots = 512;
KnownCode known_code[kKnownCodeSlots];

KnownCode& known_code_slot(const PyCodeObject* co) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(co);
  return known_code[((a >> 4) ^ (a >> 13)) % kKnownCodeSlots];
}

bool code_known_registered(const PyCodeObject* co) {
  const KnownCode& slot = known_code_slot(co);
  return slot.co == co && slot.generation == tracer.code_paths.generation;
}

void remember_registered_code(const PyCodeObject* co) { known_code_slot(co) = {co, tracer.code_paths.generation}; }

// Whether the event, in a thread that runs freely (no stepping target), would do
// nothing but be counted: a line with no breakpoint entry, or none for its code (as
// the break-here test found before); a call of registered code below the bottom
// frame; a return of a frame that is neither the return frame nor the bottom frame.
__attribute__((always_inline)) inline bool event_needs_nothing(const ThreadRecord* rec, PyFrameObject* f, Event event) {
  if (rec->stop_frame != nullptr) return false;
  switch (event) {
    case kEventLine:
      return !line_has_breakpoints(&tracer.breakpoints, f->f_lineno) ||
             break_here_known_nothing(&tracer.breakpoints, f->f_code, f->f_lineno);
    case kEventCall:
      return rec->bot_frame != Py_None && f->f_locals != f->f_globals && code_known_registered(f->f_code);
    case kEventReturn: {
      auto* frame = reinterpret_cast<PyObject*>(f);
      return frame != rec->return_frame && frame != rec->bot_frame;
    }
    default: return false;
  }
}

// The common event, handled here in full. It applies when no log is written, the
// tracer mutex has no owner and no thread waits for it, the thread policy is known to
// debug the thread, the thread's record is known and has the tracer installed, no
// idle call is due and the event needs nothing but counting. The gate then admits the
// event and the general path would leave exactly this behind: the event counted,
// curr_frame None again, the mutex free. The mutex itself is not touched: it is free,
// and no other thread can take it without the interpreter lock (a try needs it, and
// a thread that waits is counted in tracer_mutex_waiters before it lets go of it),
// which this event holds from start to end, running no Python code. Taking and
// releasing it here would be seen by nobody. Returns false, having changed nothing,
// when the general path must run. `native`: the interpreter called c_dispatch as this
// thread's trace function, which it therefore is.
__attribute__((always_inline)) inline bool handle_plain_event(PyThreadState* tstate, PyFrameObject* f, Event event,
                                                              bool native) {
  if (log_file != nullptr || tracer.mutex_thread_id != -1 || tracer_mutex_waiters != 0 || !tracer.tracing) return false;
  // The thread state holds the thread's ident: no call to find it.
  if (tracer.debug_thread_cb != nullptr && should_debug_thread_known(tstate->thread_id) != 1) return false;
  ThreadRecord* rec = last_thread_record(&tracer.thread_data, tstate);
  if (rec == nullptr || !rec->tracing || !rec->global_tracer_set || rec->curr_frame != Py_None ||
      !event_needs_nothing(rec, f, event) || (!native && !thread_has_global_tracer(tstate)))
    return false;
  const bool idle_counted = tracer.idle_period > 0;
  if (idle_counted && tracer.idle_instruction_count >= tracer.idle_instruction_threshold) return false;
  tracer.stat_instructions++;
  if (idle_counted) tracer.idle_instruction_count++;
  return true;
}

#if VIGIL_HAS_C_DISPATCH
Event event_from_what(int what) {
  switch (what) {
    case PyTrace_CALL: return kEventCall;
    case PyTrace_EXCEPTION: return kEventException;
    case PyTrace_LINE: return kEventLine;
    case PyTrace_RETURN: return kEventReturn;
    default: return kEventOther;
  }
}
#endif

}  // namespace

#if VIGIL_HAS_C_DISPATCH
namespace {

// Every event that is not plain: the gate and the dispatch as they stand.
__attribute__((noinline)) int c_dispatch_general(PyFrameObject* frame_obj, Event event, PyObject* arg) {
  ErrnoGuard errno_guard;
  if (!tracer_initialized()) return 0;
  std::optional<PendingExcGuard> pending;  // the program's own pending exception, if any, is kept
  if (PyThreadState_GET()->curexc_type != nullptr) pending.emplace();
  auto* frame = reinterpret_cast<PyObject*>(frame_obj);
  const long me = get_thread_ident();
  ThreadRecord* rec;
  if (!gate_admits(me, true) || !enter_tracer(frame, me, true, &rec)) return 0;
  // RETURN carries NULL when the frame is left by an exception.
  bool failed = run_admitted_event(rec, frame, event, arg != nullptr ? arg : Py_None, true);
  if (failed || !tracer.tracing) {
    remove_tracer_from_frames(PyThreadState_GET());
    set_global_trace_function(0);
  }
  end_event(me);
  discard_error("trace callback");
  return 0;
}

}  // namespace

// Kept small: plain events (all but a few) return from here.
int c_dispatch(PyObject* obj, PyFrameObject* frame_obj, int what, PyObject* arg) {
  const Event event = event_from_what(what);
  // Before init tracer is all zero (tracing 0): the general path answers.
  if (handle_plain_event(PyThreadState_GET(), frame_obj, event, true)) return 0;
  return c_dispatch_general(frame_obj, event, arg);
}
#endif

VIGIL_METHOD(method_trace_dispatch) {
  PyObject *frame, *what, *arg;
  if (PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 3) {  // as the interpreter calls it
    frame = PyTuple_GET_ITEM(args, 0);
    what = PyTuple_GET_ITEM(args, 1);
    arg = PyTuple_GET_ITEM(args, 2);
  } else if (!PyArg_UnpackTuple(args, "trace_dispatch", 3, 3, &frame, &what, &arg)) {
    return nullptr;
  }
  if (!tracer_initialized() || tracer.trace_function == nullptr) Py_RETURN_NONE;
  const Event event = event_from_string(what);
  if (is_frame(frame) && handle_plain_event(PyThreadState_GET(), reinterpret_cast<PyFrameObject*>(frame), event, false))
    return new_trace_function_ref();
  return trace_dispatch_general(frame, event, arg);
}

namespace {

// Every event of the Python-level entry that is not plain.
__attribute__((noinline)) PyObject* trace_dispatch_general(PyObject* frame, Event event, PyObject* arg) {
  ErrnoGuard errno_guard;
  bool failed;
  {
    std::optional<PendingExcGuard> pending;
    if (PyThreadState_GET()->curexc_type != nullptr) pending.emplace();
    const long me = get_thread_ident();
    ThreadRecord* rec;
    if (!gate_admits(me, false) || !enter_tracer(frame, me, false, &rec)) return new_trace_function_ref();
    failed = run_admitted_event(rec, frame, event, arg, false);
    if (failed || !tracer.tracing) stop_tracing_frame(frame);
    end_event(me);
    discard_error("trace callback");
  }
  if (failed || !tracer.tracing) Py_RETURN_NONE;
  return new_trace_function_ref();
}

}  // namespace

namespace {

// Runs with the mutex held, after a possible wait: tracing may have stopped meanwhile.
// `known` is the thread's record when it is known to be valid. Returns the record to
// go on with, or NULL when the event is not to be processed.
ThreadRecord* ensure_tracer_status_for(ThreadRecord* known) {
  PyThreadState* tstate = PyThreadState_GET();
  if (!tracer.tracing) {
    log_printf(kLogCore, "trace_dispatch called while not tracing; thread = %ld\n", get_thread_ident());
    remove_tracer_from_frames(tstate);
    set_global_trace_function(0);
    return nullptr;
  }
  ThreadRecord* rec = known != nullptr ? known : insert_thread_record(&tracer.thread_data, tstate);
  if (rec == nullptr) return nullptr;
  if (!rec->tracing) {
    // Installing resets curr_frame; the event being processed keeps it, so that the
    // server sees where this thread is if its first event stops.
    PyRef curr = PyRef::borrow(rec->curr_frame);
    install_tracer_into_frames(tstate);
    rec = current_record();
    if (rec == nullptr) return nullptr;
    replace_ref(&rec->curr_frame, curr ? curr.get() : Py_None);
  }
  // The record's flag alone can be stale (a new thread on a reused thread-state
  // address has no trace function at all): then the thread state decides. A trace
  // function the program installed itself (pdb inside the program, say) is left alone.
  // trace_dispatch put back through sys.settrace is taken over by the native entry again.
  if (!rec->global_tracer_set || tstate->c_tracefunc == nullptr || trace_function_given_back(tstate)) {
    rec->own_trace_function = 0;
    set_global_trace_function(1);
    rec = current_record();  // setting it may have run Python code
  }
  return rec;
}

// Counts one event; true when the idle callback was called.
bool idle_tick() {
  if (tracer.idle_period <= 0) return false;
  if (++tracer.idle_instruction_count <= tracer.idle_instruction_threshold) return false;
  tracer.idle_instruction_count = 0;
  long now = static_cast<long>(time(nullptr));
  if (now <= tracer.idle_time_threshold) return false;
  tracer.idle_time_threshold = now + tracer.idle_period;
  call_ignoring_result(tracer.idle_cb, "idle_cb");
  return true;
}

int dispatch_line_for(ThreadRecord* rec, PyObject* frame) {
  if (!is_frame(frame)) return 0;
  if (log_active(kLogCore)) {
    log_printf(kLogCore, "in dispatch_line: file=%s, lineno=%d\n",
               check_str(frame_full_path(&tracer.code_paths, frame)),
               reinterpret_cast<PyFrameObject*>(frame)->f_lineno);
  }
  if (stop_here_for(rec, frame) || break_here(&tracer.breakpoints, frame, 1)) {
    if (do_callback(tracer.line_cb, frame, nullptr) != 0) return -1;
  }
  return 0;
}

int dispatch_return_for(ThreadRecord* rec, PyObject* frame) {
  if (rec == nullptr) return 0;
  if (frame == rec->return_frame || stop_here_for(rec, frame))
    return do_callback(tracer.return_cb, frame, nullptr) != 0 ? -1 : 0;
  if (frame == rec->bot_frame) {
    replace_ref(&rec->bot_frame, Py_None);
    if (tracer.autoquit) call_ignoring_result(tracer.quit_cb, "quit_cb");
    clear_should_debug_thread_cache(get_thread_ident());
  }
  return 0;
}

unsigned char stop_here_for(ThreadRecord* rec, PyObject* frame) {
  if (tracer.import_cb_active) {
    log_core("Not stopping here because import callback is active\n");
    return 0;
  }
  if (rec == nullptr || rec->stop_frame == nullptr) {
    log_core("Not stopping here because stop_frame == NULL\n");
    return 0;
  }
  PyObject* at = frame;
  const char* why;
  if (rec->stop_frame == Py_None) {
    why = "Stopping here because stop_frame == None\n";
  } else if (rec->stop_frame == frame) {
    why = "Stopping here because stop_frame == current frame\n";
  } else {
    // A frame called from the stop frame meets it first; once the stop frame has
    // left the stack, the walk meets the bottom frame instead.
    for (at = frame;; at = frame_back(at)) {
      if (at == nullptr || at == rec->stop_frame) return 0;
      if (at == rec->bot_frame) break;
    }
    why = "Stopping because bot_frame is found before the stop frame\n";
  }
  break_here(&tracer.breakpoints, at, 1);  // counts the hit of a breakpoint here
  log_core(why);
  return 1;
}

}  // namespace

int ensure_tracer_status() { return ensure_tracer_status_for(nullptr) != nullptr; }

int do_idle(PyObject* frame) {
  idle_tick();
  return 0;
}

int dispatch_line(PyObject* frame) { return dispatch_line_for(current_record(), frame); }

int dispatch_call(PyObject* frame) {
  if (!is_frame(frame)) return 0;
  auto* f = reinterpret_cast<PyFrameObject*>(frame);
  if (log_active(kLogCore)) {
    log_printf(kLogCore, "in call: locals = %p, globals = %p, thread = %ld\n", static_cast<void*>(f->f_locals),
               static_cast<void*>(f->f_globals), get_thread_ident());
  }
  if (f->f_locals == f->f_globals) {
    top_level_call(frame);
  } else if (lookup_code_path(&tracer.code_paths, f->f_code) == nullptr) {
    resolve_module_path(&tracer.code_paths, nullptr, f->f_code->co_filename, f->f_code);
  } else {
    remember_registered_code(f->f_code);
  }
  ThreadRecord* rec = current_record();
  if (rec != nullptr && rec->bot_frame == Py_None) replace_ref(&rec->bot_frame, frame);
  return 0;
}

int dispatch_return(PyObject* frame, PyObject* result) { return dispatch_return_for(current_record(), frame); }

unsigned char stop_here(PyObject* frame) { return stop_here_for(current_record(), frame); }

int do_callback(PyObject* cb, PyObject* frame, PyObject* arg) {
  if (cb == nullptr) return 0;
  propagation_memo().note_event();  // the server may change names and settings meanwhile
  PyRef changed(take_changed_breakpoints(&tracer.breakpoints));
  if (!changed) {
    if (PyErr_Occurred()) return -1;  // the lists could not be built: counted as a failed callback
    changed.reset(Py_BuildValue("([],[])"));
    if (!changed) return -1;
  }
  PyRef result(arg == nullptr ? call_two_args(cb, frame, changed.get())
                              : call_three_args(cb, frame, arg, changed.get()));
  // The program's SIGINT is not the server's failure: tracing goes on.
  return result || hand_back_interrupt() ? 0 : -1;
}

}  // namespace vigil
