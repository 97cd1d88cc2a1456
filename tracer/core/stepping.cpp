// Stepping commands, thread inspection, the thread policy and the helpers with which
// the dispatch publishes the current frame and holds back the other threads.
//
// The stepping commands run on the stopped thread, inside a callback, and only set
// the thread record's stop_frame (NULL: run freely; None: stop at the next event; a
// frame: stop in it, or once it has left the stack) and return_frame; the stepping
// test of the dispatch reads them.
#include "core/tracer.h"
#include "core/stepping.h"
#include "core/methods.h"

namespace vigil {

namespace {

// The calling thread's record, created when missing (as the server may step a thread
// it has not seen stop); NULL with MemoryError.
ThreadRecord* stepping_record() {
  if (!require_init()) return nullptr;
  ThreadRecord* rec = current_thread_record();
  if (rec == nullptr) set_out_of_memory();
  return rec;
}

// The first positional argument of a method that takes one object (extra arguments
// are ignored); NULL with TypeError when there is none.
PyObject* first_argument(PyObject* args, const char* name) {
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes at least 1 argument (0 given)", name);
    return nullptr;
  }
  return PyTuple_GET_ITEM(args, 0);
}

ThreadRecord* record_for_id(PyObject* id) {
  PyThreadState* tstate = tstate_ptr_for_id(id);
  return tstate != nullptr ? find_thread_record(&tracer.thread_data, tstate) : nullptr;
}

}  // namespace

VIGIL_METHOD(method_step_into) {
  ThreadRecord* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  replace_ref(&rec->stop_frame, Py_None);
  replace_ref(&rec->return_frame, Py_None);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_step_over) {
  ThreadRecord* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  replace_ref(&rec->stop_frame, rec->curr_frame);
  replace_ref(&rec->return_frame, Py_None);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_step_out) {
  ThreadRecord* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  PyObject* caller = frame_back(rec->curr_frame);
  replace_ref(&rec->stop_frame, caller != nullptr ? caller : Py_None);
  replace_ref(&rec->return_frame, rec->curr_frame);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_continue_run) {
  ThreadRecord* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  clear_ref(&rec->stop_frame);
  replace_ref(&rec->return_frame, Py_None);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_stop) {
  ThreadRecord* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  replace_ref(&rec->stop_frame, Py_None);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_get_threads) {
  if (!require_init()) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) {
    set_out_of_memory();
    return nullptr;
  }
  HashSearch search;
  for (HashEntry* e = first_hash_entry(&tracer.thread_data, &search); e != nullptr; e = next_hash_entry(&search)) {
    auto* rec = static_cast<ThreadRecord*>(e->value);
    PyRef id(PyInt_FromLong(rec->thread_id));
    if (!id || PyList_Append(list.get(), id.get()) != 0) {
      set_out_of_memory();
      return nullptr;
    }
  }
  return list.release();
}

VIGIL_METHOD(method_get_curr_frame) {
  PyObject* id = first_argument(args, "get_curr_frame");
  if (id == nullptr || !require_init()) return nullptr;
  ThreadRecord* rec = record_for_id(id);
  if (rec == nullptr) {
    PyErr_SetString(PyExc_IndexError, "get_curr_frame called for unknown or terminated thread");
    return nullptr;
  }
  Py_INCREF(rec->curr_frame);
  return rec->curr_frame;
}

VIGIL_METHOD(method_get_thread_name) {
  PyObject* id = first_argument(args, "get_thread_name");
  if (id == nullptr || !require_init()) return nullptr;
  ThreadRecord* rec = record_for_id(id);
  PyObject* name = (rec != nullptr && rec->thread_name != nullptr) ? rec->thread_name : Py_None;
  Py_INCREF(name);
  return name;
}

VIGIL_METHOD(method_is_botframe) {
  PyObject* frame = first_argument(args, "is_botframe");
  if (frame == nullptr || !require_init()) return nullptr;
  ThreadRecord* rec = find_thread_record(&tracer.thread_data, PyThreadState_GET());
  if (rec == nullptr) {
    PyErr_SetString(PyExc_IndexError, "is_botframe called for invalid or running thread");
    return nullptr;
  }
  return PyInt_FromLong(frame == rec->bot_frame ? 1 : 0);
}

VIGIL_METHOD(method_get_tracing) {
  if (!PyArg_ParseTuple(args, ":get_tracing")) return nullptr;
  if (!require_init()) return nullptr;
  return PyInt_FromLong(tracer.thread_data.num_entries > 0 ? 1 : 0);
}

// The interpreter calls trace functions only while the thread state's counter is 0.
VIGIL_METHOD(method_add_to_tstate_tracing) {
  int value;
  if (!PyArg_ParseTuple(args, "i:add_to_tstate_tracing", &value)) return nullptr;
  PyThreadState_GET()->tracing += value;
  Py_RETURN_NONE;
}

PolicyAnswer last_policy_answer = {nullptr, 0, 0, 0, 0};
uint32_t policy_generation = 1;

namespace {

void policy_map_written() { policy_generation++; }

}  // namespace

// The policy answer is cached per thread ident (8-byte keys); the entry holds 0
// while the callback runs. The callback may replace itself (emptying the cache), so
// the entry is looked up again to store the answer.
int should_debug_thread(long thread_ident) {
  if (tracer.debug_thread_cb == nullptr) return 1;
  const int known = should_debug_thread_known(thread_ident);
  if (known >= 0) return known;
  HashEntry* entry = find_hash_entry(&tracer.debug_thread_map, &thread_ident);
  if (entry != nullptr) {
    const int answer = static_cast<int>(reinterpret_cast<intptr_t>(entry->value));
    last_policy_answer = {tracer.debug_thread_cb, thread_ident, answer, policy_generation,
                          tracer.debug_thread_map.num_entries};
    return answer;
  }
  int is_new = 0;
  policy_map_written();
  entry = create_hash_entry(&tracer.debug_thread_map, &thread_ident, &is_new);
  if (entry == nullptr) {
    log_printf(kLogCore, "failure to cache in debug_thread_map");
    return 1;
  }
  entry->value = nullptr;
  long answer = 1;
  PyRef cb = PyRef::borrow(tracer.debug_thread_cb);  // kept alive for the identity test below
  {
    ErrnoGuard errno_guard;
    PyRef ident(PyInt_FromLong(thread_ident));
    PyRef result(ident ? call_one_arg(cb.get(), ident.get()) : nullptr);
    if (result) {
      answer = PyInt_AsLong(result.get());
      if (answer == -1 && PyErr_Occurred()) result.reset();
    }
    if (!result) {
      log_printf(kLogCore, "ignoring failure to call debug_thread_cb");
      hand_back_interrupt();
      PyErr_Clear();
      answer = 1;
    }
  }
  int stored = answer != 0 ? 1 : 0;
  if (tracer.debug_thread_cb == cb.get()) {  // else the cache was emptied for a new callback
    policy_map_written();
    entry = create_hash_entry(&tracer.debug_thread_map, &thread_ident, &is_new);
    if (entry != nullptr) entry->value = reinterpret_cast<void*>(static_cast<intptr_t>(stored));
  }
  return stored;
}

void clear_should_debug_thread_cache(long thread_ident) {
  policy_map_written();
  HashEntry* entry = find_hash_entry(&tracer.debug_thread_map, &thread_ident);
  if (entry != nullptr) delete_hash_entry(entry);
}

int try_stop_other_threads(long me) {
  const int acquired = tracer.mutex != nullptr ? PyThread_acquire_lock(tracer.mutex, 0) : 1;
  if (acquired) tracer.mutex_thread_id = me;
  return acquired;
}

int try_stop_other_threads() {
  ErrnoGuard errno_guard;
  return try_stop_other_threads(get_thread_ident());
}

int tracer_mutex_waiters = 0;

// Never waits with the interpreter lock held: an uncontended mutex is taken at once,
// otherwise the wait releases the interpreter lock. While a thread waits (and until it
// has published itself as the owner) it is counted: the mutex may be held by it then
// although mutex_thread_id does not say so yet.
int stop_other_threads() {
  if (try_stop_other_threads()) return 1;
  tracer_mutex_waiters++;
  int acquired = acquire_thread_mutex(tracer.mutex, 1);
  if (acquired) tracer.mutex_thread_id = get_thread_ident();
  tracer_mutex_waiters--;
  return acquired;
}

void start_other_threads(long me) {
  if (me != tracer.mutex_thread_id) return;
  tracer.mutex_thread_id = -1;
  if (tracer.mutex != nullptr) PyThread_release_lock(tracer.mutex);
}

void start_other_threads() {
  ErrnoGuard errno_guard;
  start_other_threads(get_thread_ident());
}

ThreadRecord* set_curr_frame(PyObject* frame) {
  ThreadRecord* rec = current_thread_record();
  if (rec != nullptr) replace_ref(&rec->curr_frame, frame);
  return rec;
}

// No record is made for this: a callback may have reset the thread table, which
// must then stay empty.
void clear_curr_frame() {
  ThreadRecord* rec = find_thread_record(&tracer.thread_data, PyThreadState_GET());
  if (rec != nullptr) replace_ref(&rec->curr_frame, Py_None);
}

}  // namespace vigil
