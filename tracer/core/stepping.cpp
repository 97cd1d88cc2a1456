// Stepping commands, thread inspection, the thread policy and the helpers with which
// the dispatch publishes the current frame and holds back the other threads.
//
// The stepping commands run on the stopped thread, inside a callback, and only set
// the thread record's stop_frame (NULL: run freely; None: stop at the next event; a
// frame: stop in it, or once it has left the stack) and return_frame; the stepping
// test of the dispatch reads them.
#include "core/tracer.h"
#include "core/methods.h"

namespace {

// The calling thread's record, created when missing (as the server may step a thread
// it has not seen stop); NULL with MemoryError.
tThreadData* stepping_record() {
  if (!__tracer_require_init()) return nullptr;
  tThreadData* rec = current_thread_record();
  if (rec == nullptr) PyErr_SetString(PyExc_MemoryError, "Out of memory");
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

tThreadData* record_for_id(PyObject* id) {
  PyThreadState* tstate = tstate_ptr_for_id(id);
  return tstate != nullptr ? find_thread_data(&gSelf.thread_data, tstate) : nullptr;
}

}  // namespace

VIGIL_METHOD(_tracer_step_into) {
  tThreadData* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  replace_ref(&rec->stop_frame, Py_None);
  replace_ref(&rec->return_frame, Py_None);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_step_over) {
  tThreadData* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  replace_ref(&rec->stop_frame, rec->curr_frame);
  replace_ref(&rec->return_frame, Py_None);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_step_out) {
  tThreadData* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  PyObject* caller = frame_back(rec->curr_frame);
  replace_ref(&rec->stop_frame, caller != nullptr ? caller : Py_None);
  replace_ref(&rec->return_frame, rec->curr_frame);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_continue_run) {
  tThreadData* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  clear_ref(&rec->stop_frame);
  replace_ref(&rec->return_frame, Py_None);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_stop) {
  tThreadData* rec = stepping_record();
  if (rec == nullptr) return nullptr;
  replace_ref(&rec->stop_frame, Py_None);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_get_threads) {
  if (!__tracer_require_init()) return nullptr;
  PyRef list(PyList_New(0));
  if (!list) {
    PyErr_SetString(PyExc_MemoryError, "Out of memory");
    return nullptr;
  }
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&gSelf.thread_data, &search); e != nullptr; e = CU_NextHashEntry(&search)) {
    auto* rec = static_cast<tThreadData*>(e->clientData);
    PyRef id(PyInt_FromLong(rec->thread_id));
    if (!id || PyList_Append(list.get(), id.get()) != 0) {
      PyErr_SetString(PyExc_MemoryError, "Out of memory");
      return nullptr;
    }
  }
  return list.release();
}

VIGIL_METHOD(_tracer_get_curr_frame) {
  PyObject* id = first_argument(args, "get_curr_frame");
  if (id == nullptr || !__tracer_require_init()) return nullptr;
  tThreadData* rec = record_for_id(id);
  if (rec == nullptr) {
    PyErr_SetString(PyExc_IndexError, "get_curr_frame called for unknown or terminated thread");
    return nullptr;
  }
  Py_INCREF(rec->curr_frame);
  return rec->curr_frame;
}

VIGIL_METHOD(_tracer_get_thread_name) {
  PyObject* id = first_argument(args, "get_thread_name");
  if (id == nullptr || !__tracer_require_init()) return nullptr;
  tThreadData* rec = record_for_id(id);
  PyObject* name = (rec != nullptr && rec->thread_name != nullptr) ? rec->thread_name : Py_None;
  Py_INCREF(name);
  return name;
}

VIGIL_METHOD(_tracer_is_botframe) {
  PyObject* frame = first_argument(args, "is_botframe");
  if (frame == nullptr || !__tracer_require_init()) return nullptr;
  tThreadData* rec = find_thread_data(&gSelf.thread_data, PyThreadState_GET());
  if (rec == nullptr) {
    PyErr_SetString(PyExc_IndexError, "is_botframe called for invalid or running thread");
    return nullptr;
  }
  return PyInt_FromLong(frame == rec->bot_frame ? 1 : 0);
}

VIGIL_METHOD(get_tracing) {
  if (!PyArg_ParseTuple(args, ":get_tracing")) return nullptr;
  if (!__tracer_require_init()) return nullptr;
  return PyInt_FromLong(gSelf.thread_data.numEntries > 0 ? 1 : 0);
}

// The interpreter calls trace functions only while the thread state's counter is 0.
VIGIL_METHOD(add_to_tstate_tracing) {
  int value;
  if (!PyArg_ParseTuple(args, "i:add_to_tstate_tracing", &value)) return nullptr;
  PyThreadState_GET()->tracing += value;
  Py_RETURN_NONE;
}

namespace {

// The last answer found in debug_thread_map, so that consecutive events of one thread
// look it up once. It stands while the map has not been written since (every write
// here renews the generation) and still has as many entries: the map is otherwise
// only ever emptied, which changes that count until it is written again.
struct tPolicyAnswer {
  PyObject* cb;
  long ident;
  int answer;
  uint32_t generation;
  uint32_t entries;
};
tPolicyAnswer gLastPolicyAnswer = {nullptr, 0, 0, 0, 0};
uint32_t gPolicyGeneration = 1;

void policy_map_written() { gPolicyGeneration++; }

}  // namespace

int __should_debug_thread_known(long thread_ident) {
  const tPolicyAnswer& last = gLastPolicyAnswer;
  if (last.generation == gPolicyGeneration && last.ident == thread_ident && last.cb == gSelf.debug_thread_cb &&
      last.entries == gSelf.debug_thread_map.numEntries)
    return last.answer;
  return -1;
}

// The policy answer is cached per thread ident (8-byte keys); the entry holds 0
// while the callback runs. The callback may replace itself (emptying the cache), so
// the entry is looked up again to store the answer.
int __should_debug_thread(long thread_ident) {
  if (gSelf.debug_thread_cb == nullptr) return 1;
  const int known = __should_debug_thread_known(thread_ident);
  if (known >= 0) return known;
  CUt_HashEntry* entry = CU_FindHashEntry(&gSelf.debug_thread_map, &thread_ident);
  if (entry != nullptr) {
    const int answer = static_cast<int>(reinterpret_cast<intptr_t>(entry->clientData));
    gLastPolicyAnswer = {gSelf.debug_thread_cb, thread_ident, answer, gPolicyGeneration,
                         gSelf.debug_thread_map.numEntries};
    return answer;
  }
  int is_new = 0;
  policy_map_written();
  entry = CU_CreateHashEntry(&gSelf.debug_thread_map, &thread_ident, &is_new);
  if (entry == nullptr) {
    do_dprintf(kDPrintfCore, "failure to cache in debug_thread_map");
    return 1;
  }
  entry->clientData = nullptr;
  long answer = 1;
  PyRef cb = PyRef::borrow(gSelf.debug_thread_cb);  // kept alive for the identity test below
  {
    ErrnoGuard errno_guard;
    PyRef ident(PyInt_FromLong(thread_ident));
    PyRef result(ident ? do_one_arg_call(cb.get(), ident.get()) : nullptr);
    if (result) {
      answer = PyInt_AsLong(result.get());
      if (answer == -1 && PyErr_Occurred()) result.reset();
    }
    if (!result) {
      do_dprintf(kDPrintfCore, "ignoring failure to call debug_thread_cb");
      PyErr_Clear();
      answer = 1;
    }
  }
  int stored = answer != 0 ? 1 : 0;
  if (gSelf.debug_thread_cb == cb.get()) {  // else the cache was emptied for a new callback
    policy_map_written();
    entry = CU_CreateHashEntry(&gSelf.debug_thread_map, &thread_ident, &is_new);
    if (entry != nullptr) entry->clientData = reinterpret_cast<void*>(static_cast<intptr_t>(stored));
  }
  return stored;
}

void __clear_should_debug_thread_cache(long thread_ident) {
  policy_map_written();
  CUt_HashEntry* entry = CU_FindHashEntry(&gSelf.debug_thread_map, &thread_ident);
  if (entry != nullptr) CU_DeleteHashEntry(entry);
}

int try_stop_other_threads(long me) {
  const int acquired = gSelf.mutex != nullptr ? PyThread_acquire_lock(gSelf.mutex, 0) : 1;
  if (acquired) gSelf.mutex_thread_id = me;
  return acquired;
}

int try_stop_other_threads() {
  ErrnoGuard errno_guard;
  return try_stop_other_threads(get_thread_ident());
}

int gTracerMutexWaiters = 0;

// Never waits with the interpreter lock held: an uncontended mutex is taken at once,
// otherwise the wait releases the interpreter lock. While a thread waits (and until it
// has published itself as the owner) it is counted: the mutex may be held by it then
// although mutex_thread_id does not say so yet.
int stop_other_threads() {
  if (try_stop_other_threads()) return 1;
  gTracerMutexWaiters++;
  int acquired = acquire_thread_mutex(gSelf.mutex, 1);
  if (acquired) gSelf.mutex_thread_id = get_thread_ident();
  gTracerMutexWaiters--;
  return acquired;
}

void start_other_threads(long me) {
  if (me != gSelf.mutex_thread_id) return;
  gSelf.mutex_thread_id = -1;
  if (gSelf.mutex != nullptr) PyThread_release_lock(gSelf.mutex);
}

void start_other_threads() {
  ErrnoGuard errno_guard;
  start_other_threads(get_thread_ident());
}

tThreadData* __tracer_set_curr_frame(PyObject* frame) {
  tThreadData* rec = current_thread_record();
  if (rec != nullptr) replace_ref(&rec->curr_frame, frame);
  return rec;
}

// No record is made for this: a callback may have reset the thread table, which
// must then stay empty.
void __tracer_clear_curr_frame() {
  tThreadData* rec = find_thread_data(&gSelf.thread_data, PyThreadState_GET());
  if (rec != nullptr) replace_ref(&rec->curr_frame, Py_None);
}
