// Thread table, thread identity and the tracer mutex.
//
// One tThreadData per interpreter thread state, keyed by the state's address (8-byte
// keys: addresses are pointer-sized and reused by later threads). Everything here runs
// with the interpreter lock held, except the wait for the tracer mutex.
#include "core/thread_records.h"
#include "support/python_helpers.h"
#include "support/diagnostic_log.h"
#include "core/methods.h"

#include <cstdlib>
#include <vector>

tGetThreadIdentFunc gGetThreadIdentFunc = nullptr;
uint32_t gThreadTableGeneration = 0;

tThreadRecordCache gLastThreadRecord = {nullptr, nullptr, nullptr, 0};

namespace {

void invalidate_thread_records() {
  gThreadTableGeneration++;
  gLastThreadRecord.record = nullptr;
  gLastThreadRecord.table = nullptr;
}

}  // namespace

void init_threadops() {
  gGetThreadIdentFunc = reinterpret_cast<tGetThreadIdentFunc>(lookup_python_function("PyThread_get_thread_ident"));
  do_dprintf(kDPrintfCore, "Thread ident function is %p\n", reinterpret_cast<void*>(gGetThreadIdentFunc));
  if (gGetThreadIdentFunc == nullptr && PyErr_Occurred()) PyErr_Clear();
}

long get_thread_ident() { return gGetThreadIdentFunc != nullptr ? gGetThreadIdentFunc() : 1; }

PyThread_type_lock allocate_thread_mutex() { return PyThread_allocate_lock(); }

// Waits with the interpreter lock released, so that the holder of the mutex (which
// may need the interpreter lock to finish its event) can go on.
int acquire_thread_mutex(PyThread_type_lock mutex, int wait_flag) {
  if (mutex == nullptr) return 1;
  ErrnoGuard errno_guard;
  PyThreadState* saved = PyEval_SaveThread();
  int acquired = PyThread_acquire_lock(mutex, wait_flag);
  PyEval_RestoreThread(saved);
  return acquired;
}

void release_thread_mutex(PyThread_type_lock mutex) {
  if (mutex == nullptr) return;
  ErrnoGuard errno_guard;
  PyThread_release_lock(mutex);
}

tThreadData* new_thread_data(PyThreadState* state) {
  auto* data = static_cast<tThreadData*>(malloc(sizeof(tThreadData)));
  if (data == nullptr) return nullptr;
  data->tracing = 0;
  data->global_tracer_set = 0;
  data->thread_id = reinterpret_cast<long>(state);
  data->exiting_on_exception = 0;
  data->stop_frame = nullptr;
  PyObject** none_fields[] = {&data->thread_name, &data->bot_frame, &data->return_frame, &data->curr_frame};
  for (PyObject** field : none_fields) {
    Py_INCREF(Py_None);
    *field = Py_None;
  }
  return data;
}

// The record is freed before its references are released: releasing a frame may run
// arbitrary code (finalizers), which must never see a half-freed record.
void free_thread_data(tThreadData* thread_data) {
  if (thread_data == nullptr) return;
  invalidate_thread_records();
  PyObject* refs[] = {thread_data->bot_frame, thread_data->stop_frame, thread_data->return_frame,
                      thread_data->curr_frame, thread_data->thread_name};
  free(thread_data);
  for (PyObject* ref : refs) Py_XDECREF(ref);
}

tThreadData* find_thread_data(CUt_HashTable* thread_hash, PyThreadState* state) {
  if (tThreadData* last = last_thread_record(thread_hash, state)) return last;
  CUt_HashEntry* entry = CU_FindHashEntry(thread_hash, &state);
  if (entry == nullptr) return nullptr;  // not cached: a record may be inserted next
  auto* data = static_cast<tThreadData*>(entry->clientData);
  gLastThreadRecord = {thread_hash, state, data, gThreadTableGeneration};
  return data;
}

tThreadData* insert_thread_data(CUt_HashTable* thread_hash, PyThreadState* state) {
  tThreadData* data = find_thread_data(thread_hash, state);
  if (data != nullptr) return data;
  data = new_thread_data(state);
  if (data == nullptr) return nullptr;
  int is_new = 0;
  CUt_HashEntry* entry = CU_CreateHashEntry(thread_hash, &state, &is_new);
  if (entry == nullptr) {
    PyErr_SetString(PyExc_MemoryError, "Out of memory");
    free_thread_data(data);
    return nullptr;
  }
  entry->clientData = data;
  return data;
}

void remove_thread_data(CUt_HashTable* thread_hash, PyThreadState* state) {
  CUt_HashEntry* entry = CU_FindHashEntry(thread_hash, &state);
  if (entry == nullptr) return;
  auto* data = static_cast<tThreadData*>(entry->clientData);
  CU_DeleteHashEntry(entry);  // out of the table before any finalizer can run
  free_thread_data(data);
}

void init_thread_table(CUt_HashTable* thread_hash) {
  invalidate_thread_records();
  CU_InitHashTable(thread_hash, kCUPointerKeys);
}

// The records are taken out and the table is made empty (its grown bucket array
// released) before any record is freed, so that code run by a finalizer finds a
// consistent, empty table.
void clear_thread_table(CUt_HashTable* thread_hash) {
  invalidate_thread_records();
  std::vector<tThreadData*> records;
  records.reserve(thread_hash->numEntries);
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(thread_hash, &search); e != nullptr; e = CU_NextHashEntry(&search)) {
    records.push_back(static_cast<tThreadData*>(e->clientData));
    CU_DeleteHashEntry(e);
  }
  CU_DeleteHashTable(thread_hash);
  CU_InitHashTable(thread_hash, kCUPointerKeys);
  for (tThreadData* data : records) free_thread_data(data);
}

PyObject* id_for_tstate_ptr(PyThreadState* state) { return PyInt_FromLong(reinterpret_cast<long>(state)); }

// Any int or long is accepted; something that is not a number names no thread state.
PyThreadState* tstate_ptr_for_id(PyObject* id) {
  long value = PyInt_AsLong(id);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return nullptr;
  }
  return reinterpret_cast<PyThreadState*>(value);
}

VIGIL_METHOD(get_current_tstate_id) {
  if (!PyArg_ParseTuple(args, ":get_current_tstate_id")) return nullptr;
  return id_for_tstate_ptr(PyThreadState_GET());
}

// There is no mapping from a thread state to a thread ident: always None.
VIGIL_METHOD(get_thread_ident_for_tstate_id) { Py_RETURN_NONE; }
