// Thread table, thread identity, the tracer mutex and the interpreter call helpers.
#include "core/thread_records.h"
#include "support/python_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace vigil;

namespace {

// Turns a number into a thread-state pointer that these tests use only as a table key.
PyThreadState* fake_state(uintptr_t address) { return reinterpret_cast<PyThreadState*>(address); }

// The table is at file scope so the finalizer hook, a plain C function, can reach the same table
// the test is clearing.
HashTable reentry_table;

// Run by a finalizer while a record is being freed: uses the same table.
PyObject* reenter_table(PyObject*, PyObject*) {
  // Checking before inserting means several finalizers running during one clear add the 0x5000
  // record only once.
  if (find_thread_record(&reentry_table, fake_state(0x5000)) == nullptr) {
    insert_thread_record(&reentry_table, fake_state(0x5000));
  }
  Py_RETURN_NONE;
}
// With METH_NOARGS the hook takes no arguments, matching the bare hook() call in __del__.
PyMethodDef reenter_def = {"reenter_table", reenter_table, METH_NOARGS, nullptr};

// An instance whose finalizer calls `hook`.
PyRef make_finalized_object(PyObject* hook) {
  // Defines a class whose __del__ calls hook and makes one instance. Deleting the name from the
  // namespace leaves the returned reference as the only one, so releasing it runs the finalizer.
  PyRef ns(PyDict_New());
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(ns.get(), "hook", hook);
  PyRef r(PyRun_String("class F(object):\n    def __del__(self): hook()\nobj = F()\n", Py_file_input, ns.get(),
                       ns.get()));
  if (!r) return PyRef();
  PyRef obj = PyRef::borrow(PyDict_GetItemString(ns.get(), "obj"));
  PyDict_DelItemString(ns.get(), "obj");  // the caller holds the only reference
  return obj;
}

// find never creates, and insert returns the existing record for a known state. A new record has
// zeroed flags, a null stop_frame, None in its other frame and name slots, and the state's address
// as its thread id. Removing an unknown state does nothing.
TEST(ThreadTable, InsertFindRemove) {
  HashTable table;
  init_thread_table(&table);
  EXPECT_EQ(table.key_type, sizeof(void*));
  PyThreadState* s = PyThreadState_GET();

  EXPECT_EQ(find_thread_record(&table, s), nullptr);
  EXPECT_EQ(table.num_entries, 0u);  // find never creates

  ThreadRecord* rec = insert_thread_record(&table, s);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(insert_thread_record(&table, s), rec);
  EXPECT_EQ(table.num_entries, 1u);
  EXPECT_EQ(find_thread_record(&table, s), rec);

  EXPECT_EQ(rec->tracing, 0);
  EXPECT_EQ(rec->global_tracer_set, 0);
  EXPECT_EQ(rec->exiting_on_exception, 0);
  EXPECT_EQ(rec->thread_id, reinterpret_cast<long>(s));
  EXPECT_EQ(rec->stop_frame, nullptr);
  EXPECT_EQ(rec->bot_frame, Py_None);
  EXPECT_EQ(rec->return_frame, Py_None);
  EXPECT_EQ(rec->curr_frame, Py_None);
  EXPECT_EQ(rec->thread_name, Py_None);

  remove_thread_record(&table, fake_state(0x1234));  // no record: nothing happens
  EXPECT_EQ(table.num_entries, 1u);
  remove_thread_record(&table, s);
  EXPECT_EQ(table.num_entries, 0u);
  EXPECT_EQ(find_thread_record(&table, s), nullptr);
  clear_thread_table(&table);
  delete_hash_table(&table);
}

// Addresses that agree in their low four bytes are different thread states.
TEST(ThreadTable, StatesDifferingOnlyInHighBytesGetTheirOwnRecords) {
  HashTable table;
  init_thread_table(&table);
  // The two addresses differ only in their fifth byte. Each gets its own record, and the address
  // made of their shared low bytes finds neither.
  ThreadRecord* a = insert_thread_record(&table, fake_state(0x00007f0000001000));
  ThreadRecord* b = insert_thread_record(&table, fake_state(0x00007f0100001000));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(find_thread_record(&table, fake_state(0x00007f0100001000)), b);
  EXPECT_EQ(find_thread_record(&table, fake_state(0x1000)), nullptr);
  clear_thread_table(&table);
  delete_hash_table(&table);
}

// Clearing an empty table is allowed. Clearing a full one releases every reference its records
// hold and shrinks the table to its 4 built-in buckets, after which it still takes records.
TEST(ThreadTable, ClearReleasesReferencesAndShrinks) {
  HashTable table;
  init_thread_table(&table);
  clear_thread_table(&table);  // empty: stays empty and usable
  EXPECT_EQ(table.num_entries, 0u);
  ASSERT_NE(insert_thread_record(&table, fake_state(0x10)), nullptr);
  clear_thread_table(&table);

  PyRef held(PyList_New(0));
  Py_ssize_t before = Py_REFCNT(held.get());
  // Forty records each hold the list twice, in bot_frame and stop_frame: 80 references. Forty
  // entries give 16 buckets (past 12, under 48).
  for (uintptr_t a = 1; a <= 40; a++) {
    ThreadRecord* rec = insert_thread_record(&table, fake_state(a * 0x1000));
    ASSERT_NE(rec, nullptr);
    replace_ref(&rec->bot_frame, held.get());
    replace_ref(&rec->stop_frame, held.get());
  }
  EXPECT_EQ(Py_REFCNT(held.get()), before + 80);
  EXPECT_EQ(table.num_buckets, 16u);
  clear_thread_table(&table);
  EXPECT_EQ(Py_REFCNT(held.get()), before);
  EXPECT_EQ(table.num_entries, 0u);
  EXPECT_EQ(table.num_buckets, 4u);
  EXPECT_EQ(table.buckets, table.static_buckets);
  EXPECT_NE(insert_thread_record(&table, fake_state(0x10)), nullptr);
  clear_thread_table(&table);
  delete_hash_table(&table);
}

// A finalizer run while records are freed finds a consistent table and may use it.
TEST(ThreadTable, FinalizerDuringClearSeesConsistentTable) {
  // Each of three records holds the only reference to an object whose finalizer inserts the 0x5000
  // record into this same table. Records are therefore added while the clear is freeing them, and
  // only the 0x5000 record is left afterwards.
  init_thread_table(&reentry_table);
  PyRef hook(PyCFunction_New(&reenter_def, nullptr));
  for (uintptr_t a = 1; a <= 3; a++) {
    ThreadRecord* rec = insert_thread_record(&reentry_table, fake_state(a * 0x100));
    ASSERT_NE(rec, nullptr);
    PyRef obj = make_finalized_object(hook.get());
    ASSERT_TRUE(obj);
    // The loop's PyRef is released at the end of each pass, leaving the record as the object's
    // sole owner.
    replace_ref(&rec->curr_frame, obj.get());
  }
  clear_thread_table(&reentry_table);
  EXPECT_EQ(reentry_table.num_entries, 1u);
  EXPECT_NE(find_thread_record(&reentry_table, fake_state(0x5000)), nullptr);

  ThreadRecord* rec = find_thread_record(&reentry_table, fake_state(0x5000));
  PyRef obj = make_finalized_object(hook.get());
  // The 0x5000 record now owns an object whose finalizer, run when the record is removed, inserts
  // a fresh 0x5000 record with default fields.
  replace_ref(&rec->bot_frame, obj.get());
  obj.reset();
  remove_thread_record(&reentry_table, fake_state(0x5000));  // its finalizer re-inserts
  EXPECT_EQ(reentry_table.num_entries, 1u);
  // The re-inserted record holds no finalized object, so this clear runs no hook.
  clear_thread_table(&reentry_table);
  delete_hash_table(&reentry_table);
  EXPECT_FALSE(PyErr_Occurred());
}

// id_for_tstate_ptr gives the state's address as a Python int, and tstate_ptr_for_id maps an int
// or long back. A string gives null without setting an error.
TEST(ThreadIdentity, TstateIdRoundTrip) {
  PyThreadState* s = PyThreadState_GET();
  PyRef id(id_for_tstate_ptr(s));
  ASSERT_TRUE(id);
  EXPECT_TRUE(PyInt_Check(id.get()));
  EXPECT_EQ(tstate_ptr_for_id(id.get()), s);

  PyThreadState* high = fake_state(0x00007ffd12345678);
  PyRef high_id(id_for_tstate_ptr(high));
  // An address above 32 bits survives the round trip, so the id keeps the whole pointer value.
  EXPECT_EQ(PyInt_AsLong(high_id.get()), 0x00007ffd12345678L);
  EXPECT_EQ(tstate_ptr_for_id(high_id.get()), high);
  PyRef as_long(PyLong_FromLong(0x00007ffd12345678L));
  EXPECT_EQ(tstate_ptr_for_id(as_long.get()), high);

  PyRef text(PyString_FromString("nope"));
  EXPECT_EQ(tstate_ptr_for_id(text.get()), nullptr);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(ThreadIdentity, IdentFunctionOrConstantOne) {
  // Afterwards thread_ident_function yields the same ident as PyThread_get_thread_ident. When the
  // function is null, get_thread_ident returns 1.
  init_thread_records();
  ASSERT_NE(thread_ident_function, nullptr);
  EXPECT_EQ(get_thread_ident(), PyThread_get_thread_ident());
  ThreadIdentFunction saved = thread_ident_function;
  thread_ident_function = nullptr;
  EXPECT_EQ(get_thread_ident(), 1);
  // Restoring the function lets later tests get real idents.
  thread_ident_function = saved;
}

TEST(TracerMutex, AcquireReleaseKeepErrno) {
  PyThreadState* before = PyThreadState_GET();
  errno = 4321;
  // A null lock acquires as success and releases as a no-op.
  EXPECT_EQ(acquire_thread_mutex(nullptr, 1), 1);
  release_thread_mutex(nullptr);
  EXPECT_EQ(PyThreadState_GET(), before);

  // allocate_thread_mutex returns an interpreter lock, which is freed here with
  // PyThread_free_lock.
  PyThread_type_lock m = allocate_thread_mutex();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(acquire_thread_mutex(m, 1), 1);
  EXPECT_EQ(acquire_thread_mutex(m, 0), 0);  // held: no wait
  EXPECT_EQ(PyThreadState_GET(), before);    // the interpreter lock is back
  release_thread_mutex(m);
  EXPECT_EQ(acquire_thread_mutex(m, 0), 1);
  release_thread_mutex(m);
  // No acquire or release changed errno, nor the current thread state checked above.
  EXPECT_EQ(errno, 4321);
  PyThread_free_lock(m);
}

// lookup_python_function returns the address of the interpreter function with that symbol name. An
// unknown or null name gives null, and neither errno nor the Python error state changes.
TEST(CallHelpers, LookupPythonFunction) {
  errno = 77;
  EXPECT_EQ(lookup_python_function("PyThread_get_thread_ident"),
            reinterpret_cast<void*>(&PyThread_get_thread_ident));
  EXPECT_EQ(lookup_python_function("NoSuchInterpreterFunction_xyz"), nullptr);
  EXPECT_EQ(lookup_python_function(nullptr), nullptr);
  EXPECT_EQ(errno, 77);
  EXPECT_FALSE(PyErr_Occurred());
}

// The call helpers pass their arguments in order without keeping references, so once the result is
// dropped x's count is back where it started. A raising callable yields null with its exception
// left set.
TEST(CallHelpers, ArgumentsAreBorrowedAndExceptionsPassThrough) {
  PyRef ns(PyDict_New());
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef r(PyRun_String("def pack(*a): return a\ndef boom(x): raise KeyError(x)\n", Py_file_input, ns.get(),
                       ns.get()));
  ASSERT_TRUE(r);
  PyObject* pack = PyDict_GetItemString(ns.get(), "pack");
  PyRef x(PyList_New(0));
  Py_ssize_t before = Py_REFCNT(x.get());

  PyRef two(call_two_args(pack, x.get(), x.get()));
  ASSERT_TRUE(two);
  EXPECT_EQ(PyTuple_GET_SIZE(two.get()), 2);
  EXPECT_EQ(PyTuple_GET_ITEM(two.get(), 1), x.get());
  two.reset();
  EXPECT_EQ(Py_REFCNT(x.get()), before);

  PyRef one(call_one_arg(pack, x.get()));
  PyRef three(call_three_args(pack, x.get(), Py_None, x.get()));
  ASSERT_TRUE(one && three);
  EXPECT_EQ(PyTuple_GET_SIZE(one.get()), 1);
  EXPECT_EQ(PyTuple_GET_ITEM(three.get(), 1), Py_None);
  one.reset();
  three.reset();
  EXPECT_EQ(Py_REFCNT(x.get()), before);

  EXPECT_EQ(call_one_arg(PyDict_GetItemString(ns.get(), "boom"), x.get()), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
  EXPECT_EQ(Py_REFCNT(x.get()), before);
}

// frame_back returns null for null and for an object that is not a frame.
TEST(CallHelpers, FrameBackOfNonFrameIsNull) {
  EXPECT_EQ(frame_back(nullptr), nullptr);
  PyRef not_a_frame(PyList_New(0));
  EXPECT_EQ(frame_back(not_a_frame.get()), nullptr);
}

}  // namespace
