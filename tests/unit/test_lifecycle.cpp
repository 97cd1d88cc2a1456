// Tracer state lifecycle seen from the inside: the fields init, reset, destroy and the
// setters leave in tracer. Runs against the module object registered in the embedded
// interpreter; every test ends with destroy, which gives sys.exitfunc back.
#include "core/tracer.h"
#include "core/methods.h"

#include <gtest/gtest.h>

#include <string>

using namespace vigil;

// Calling the module's initialisation function, named by the VIGIL_INIT_FUNC macro, sets
// module_object.
extern "C" void VIGIL_INIT_FUNC();

namespace {

// The namespace runs this Python 2 source. Each callback from make appends its name to calls, cbs
// maps every name to its callback, and default_import keeps the interpreter's own __import__.
const char kCallbacks[] =
    "calls = []\n"
    "def make(name):\n"
    "    def cb(*args):\n"
    "        calls.append(name)\n"
    "    return cb\n"
    "names = ('hooks', 'idle', 'line', 'return', 'exception', 'quit', 'import', 'policy')\n"
    "cbs = dict((n, make(n)) for n in names)\n"
    "import __builtin__\n"
    "default_import = __builtin__.__import__\n";

// The module is initialised only once for the process, on the first SetUp. The callback namespace
// is rebuilt for each test, so reference counts start from fresh objects.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (module_object == nullptr) VIGIL_INIT_FUNC();
    ASSERT_NE(module_object, nullptr);
    ns_.reset(PyDict_New());
    PyDict_SetItemString(ns_.get(), "__builtins__", PyEval_GetBuiltins());
    // The namespace serves as both globals and locals, so cbs and default_import end up in it.
    PyRef r(PyRun_String(kCallbacks, Py_file_input, ns_.get(), ns_.get()));
    ASSERT_TRUE(r);
  }
  void TearDown() override {
    // Destroy runs only when a test left the tracer initialised. Any Python error a failing test
    // left pending is cleared so it cannot reach the next test.
    if (tracer_initialized()) {
      PyRef r(method_destroy(module_object, empty()));
      EXPECT_TRUE(r);
    }
    PyErr_Clear();
  }
  // Returns a borrowed reference from the cbs dict, valid as long as ns_ lives.
  PyObject* cb(const char* name) { return PyDict_GetItemString(PyDict_GetItemString(ns_.get(), "cbs"), name); }
  // The empty tuple is kept in empty_ so the returned pointer stays valid until the next call.
  PyObject* empty() {
    empty_.reset(PyTuple_New(0));
    return empty_.get();
  }
  // init with the fixture's callbacks; `default_import` overrides the real one.
  PyObject* call_init(int idle_period, int mode, PyObject* default_import = nullptr) {
    PyObject* imp = default_import ? default_import : PyDict_GetItemString(ns_.get(), "default_import");
    PyRef map(PyDict_New());
    // The twelve init arguments are, in order: idle period, mode, the hooks, idle, line, return,
    // exception, quit and import callbacks, the default import, None and an empty dict. The
    // builder takes its own references, which are released with args.
    PyRef args(Py_BuildValue("(iiOOOOOOOOOO)", idle_period, mode, cb("hooks"), cb("idle"), cb("line"),
                             cb("return"), cb("exception"), cb("quit"), cb("import"), imp, Py_None, map.get()));
    return method_init(module_object, args.get());
  }
  // Calls a module method with a one-element tuple, as a Python call with one positional argument
  // would.
  PyObject* call1(PyCFunction f, PyObject* arg) {
    PyRef args(PyTuple_Pack(1, arg));
    return f(module_object, args.get());
  }
  PyObject* call_int(PyCFunction f, long value) {
    PyRef v(PyInt_FromLong(value));
    return call1(f, v.get());
  }

  PyRef ns_;
  PyRef empty_;
};

// Checks what init stores: tracing off, autoquit and all-threads debugging on, no debug-thread
// callback, a mutex owned by no thread (-1), an idle instruction threshold of 100, the callbacks
// as given, and pointer-sized keys in both thread tables.
TEST_F(Lifecycle, InitFillsTheState) {
  PyRef r(call_init(5, kExcUnhandledStop));
  ASSERT_TRUE(r) << "init failed";
  EXPECT_EQ(tracer.tracing, 0);
  EXPECT_EQ(tracer.idle_period, 5);
  EXPECT_EQ(tracer.stop_settings.mode, kExcUnhandledStop);
  EXPECT_EQ(tracer.autoquit, 1);
  EXPECT_EQ(tracer.debug_all_threads, 1);
  EXPECT_EQ(tracer.debug_thread_cb, nullptr);
  EXPECT_NE(tracer.mutex, nullptr);
  EXPECT_EQ(tracer.mutex_thread_id, -1);
  EXPECT_EQ(tracer.idle_instruction_count, 0);
  EXPECT_EQ(tracer.idle_instruction_threshold, 100);
  EXPECT_EQ(tracer.idle_time_threshold, 0);
  EXPECT_EQ(tracer.stat_instructions, 0);
  EXPECT_EQ(tracer.stat_imports, 0);
  EXPECT_EQ(tracer.import_level, 0);
  EXPECT_EQ(tracer.import_cb_active, 0);
  EXPECT_EQ(tracer.line_cb, cb("line"));
  EXPECT_EQ(tracer.quit_cb, cb("quit"));
  EXPECT_EQ(tracer.import_cb, cb("import"));
  EXPECT_EQ(tracer.default_import, PyDict_GetItemString(ns_.get(), "default_import"));
  EXPECT_EQ(tracer.trace_module, module_object);
  ASSERT_TRUE(tracer.trace_function && PyCFunction_Check(tracer.trace_function));
  // The trace function is a builtin function object whose C entry is method_trace_dispatch.
  EXPECT_EQ(PyCFunction_GET_FUNCTION(tracer.trace_function), method_trace_dispatch);
  EXPECT_TRUE(tracer.sys_module && PyModule_Check(tracer.sys_module));
  EXPECT_TRUE(tracer.sys_settrace && PyCallable_Check(tracer.sys_settrace));
  EXPECT_TRUE(tracer.sys_exc_info && PyCallable_Check(tracer.sys_exc_info));
  ASSERT_TRUE(tracer.newly_imported_module_files && PyList_Check(tracer.newly_imported_module_files));
  EXPECT_EQ(PyList_GET_SIZE(tracer.newly_imported_module_files), 0);
  ASSERT_TRUE(tracer.import_cb_args && PyTuple_Check(tracer.import_cb_args));
  // The import callback's argument tuple is made up front with room for one item.
  EXPECT_EQ(PyTuple_GET_SIZE(tracer.import_cb_args), 1);
  EXPECT_EQ(tracer.thread_data.key_type, sizeof(void*));
  EXPECT_EQ(tracer.debug_thread_map.key_type, sizeof(void*));
  EXPECT_EQ(tracer.stop_settings.always_stop, nullptr);
  EXPECT_EQ(tracer.stop_settings.never_stop, nullptr);
  EXPECT_EQ(tracer.stop_settings.ignored_handlers, nullptr);
  EXPECT_EQ(tracer.catch_all_code_objects, nullptr);
  EXPECT_NE(tracer.file_identity, nullptr);
  // init installs method_exitfunc as sys.exitfunc and keeps the previous exit function in
  // orig_exitfunc.
  PyObject* installed = PySys_GetObject(const_cast<char*>("exitfunc"));
  ASSERT_TRUE(installed && PyCFunction_Check(installed));
  EXPECT_EQ(PyCFunction_GET_FUNCTION(installed), method_exitfunc);
  EXPECT_NE(tracer.orig_exitfunc, installed);
}

// reset puts the per-thread policy back to defaults and empties the thread and debug-thread tables
// and the list of new imports. It keeps what init configured: idle period, stop mode, callbacks
// and the exitfunc hook.
TEST_F(Lifecycle, ResetRestoresPolicyAndKeepsConfiguration) {
  PyRef r(call_init(3, kExcAlwaysStop));
  ASSERT_TRUE(r);
  PyObject* policy = cb("policy");
  Py_ssize_t policy_refs = Py_REFCNT(policy);
  Py_ssize_t line_refs = Py_REFCNT(cb("line"));
  PyObject* old_imports = tracer.newly_imported_module_files;
  // Giving the list an item means finding it empty after reset proves reset emptied or replaced
  // it.
  PyList_Append(old_imports, Py_None);

  PyRef a(call_int(method_set_autoquit, 0));
  PyRef b(call_int(method_set_debug_all_threads, 0));
  PyRef c(call_int(method_set_idle_period, 9));
  PyRef d(call1(method_set_debug_thread_cb, policy));
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(tracer.autoquit, 0);
  EXPECT_EQ(tracer.debug_all_threads, 0);
  EXPECT_EQ(tracer.idle_period, 9);
  EXPECT_EQ(tracer.debug_thread_cb, policy);
  // Setting the callback takes one reference, which reset must give back.
  EXPECT_EQ(Py_REFCNT(policy), policy_refs + 1);
  // current_thread_record makes this thread's record if it has none, so thread_data is non-empty
  // before reset.
  ASSERT_NE(current_thread_record(), nullptr);
  long ident = 42;
  int is_new;
  // This entry goes straight into the debug-thread map, which reset must empty.
  create_hash_entry(&tracer.debug_thread_map, &ident, &is_new);

  PyRef reset(method_reset(module_object, empty()));
  ASSERT_TRUE(reset);
  EXPECT_EQ(tracer.autoquit, 1);
  EXPECT_EQ(tracer.debug_all_threads, 1);
  EXPECT_EQ(tracer.debug_thread_cb, nullptr);
  EXPECT_EQ(Py_REFCNT(policy), policy_refs);
  EXPECT_EQ(tracer.debug_thread_map.num_entries, 0u);
  EXPECT_EQ(tracer.thread_data.num_entries, 0u);
  EXPECT_EQ(tracer.idle_period, 9);
  EXPECT_EQ(tracer.stop_settings.mode, kExcAlwaysStop);
  EXPECT_EQ(tracer.line_cb, cb("line"));
  // An unchanged count shows reset neither dropped nor took a reference to the line callback.
  EXPECT_EQ(Py_REFCNT(cb("line")), line_refs);
  ASSERT_TRUE(tracer.newly_imported_module_files && PyList_Check(tracer.newly_imported_module_files));
  EXPECT_EQ(PyList_GET_SIZE(tracer.newly_imported_module_files), 0);
  PyObject* installed = PySys_GetObject(const_cast<char*>("exitfunc"));
  EXPECT_TRUE(installed && PyCFunction_GET_FUNCTION(installed) == method_exitfunc);
}

// A wrong argument count raises TypeError and leaves the old callback, its reference and the map
// alone. A successful set drops the old callback's reference and empties the debug-thread map.
TEST_F(Lifecycle, SetDebugThreadCbEmptiesCacheAndKeepsOldOnArgumentError) {
  PyRef r(call_init(0, 0));
  ASSERT_TRUE(r);
  PyObject* first = cb("policy");
  PyObject* second = cb("idle");
  PyRef a(call1(method_set_debug_thread_cb, first));
  ASSERT_TRUE(a);
  // Twenty idents grow the map from 4 to 16 buckets, so finding 4 buckets later shows it was
  // shrunk and not just emptied.
  for (long ident = 1; ident <= 20; ident++) {
    int is_new;
    create_hash_entry(&tracer.debug_thread_map, &ident, &is_new);
  }
  Py_ssize_t first_refs = Py_REFCNT(first);

  PyRef two_args(PyTuple_Pack(2, second, second));
  EXPECT_EQ(method_set_debug_thread_cb(module_object, two_args.get()), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyErr_Clear();
  EXPECT_EQ(tracer.debug_thread_cb, first);
  EXPECT_EQ(Py_REFCNT(first), first_refs);
  EXPECT_EQ(tracer.debug_thread_map.num_entries, 20u);

  PyRef b(call1(method_set_debug_thread_cb, second));
  ASSERT_TRUE(b);
  EXPECT_EQ(tracer.debug_thread_cb, second);
  EXPECT_EQ(Py_REFCNT(first), first_refs - 1);
  EXPECT_EQ(tracer.debug_thread_map.num_entries, 0u);
  EXPECT_EQ(tracer.debug_thread_map.num_buckets, 4u);
  long ident = 3;
  EXPECT_EQ(find_hash_entry(&tracer.debug_thread_map, &ident), nullptr);

  PyRef c(call1(method_set_debug_thread_cb, Py_None));  // any object, None included
  ASSERT_TRUE(c);
  EXPECT_EQ(tracer.debug_thread_cb, Py_None);
}

// exiting_on_exception answers 0 while autoquit is on. With autoquit off it reports the calling
// thread's record flag, or 0 when that thread has no record, without making one.
TEST_F(Lifecycle, ExitingOnExceptionFollowsAutoquitAndRecord) {
  PyRef r(call_init(0, 0));
  ASSERT_TRUE(r);
  auto answer = [&]() {
    PyRef v(method_exiting_on_exception(module_object, empty()));
    // -1 marks a call that failed and returned null.
    return v ? PyInt_AsLong(v.get()) : -1;
  };
  EXPECT_EQ(answer(), 0);
  PyRef a(call_int(method_set_autoquit, 0));
  EXPECT_EQ(answer(), 0);  // no record for this thread
  EXPECT_EQ(tracer.thread_data.num_entries, 0u);  // and none was made
  ThreadRecord* rec = current_thread_record();
  ASSERT_NE(rec, nullptr);
  rec->exiting_on_exception = 1;
  EXPECT_EQ(answer(), 1);
  PyRef b(call_int(method_set_autoquit, 1));
  EXPECT_EQ(answer(), 0);
}

TEST_F(Lifecycle, DestroyGivesBackExitfuncAndKeepsCallbacks) {
  // Reading sys.exitfunc before init lets the test tell what init saved.
  PyObject* before = PySys_GetObject(const_cast<char*>("exitfunc"));
  PyRef r(call_init(0, 0));
  ASSERT_TRUE(r);
  // init imports atexit first, so what it saved is atexit's runner (or what was there).
  PyObject* saved = tracer.orig_exitfunc;
  ASSERT_NE(saved, nullptr);
  // When sys.exitfunc was unset before init, only a non-null saved function is required.
  if (before != nullptr) {
    EXPECT_EQ(saved, before);
  }
  Py_ssize_t quit_refs = Py_REFCNT(cb("quit"));

  // destroy puts the saved exit function back, drops orig_exitfunc and the catch-all code objects,
  // and keeps the callbacks with their reference counts.
  PyRef d(method_destroy(module_object, empty()));
  ASSERT_TRUE(d);
  EXPECT_EQ(PySys_GetObject(const_cast<char*>("exitfunc")), saved);
  EXPECT_EQ(tracer.orig_exitfunc, nullptr);
  EXPECT_EQ(tracer.catch_all_code_objects, nullptr);
  EXPECT_EQ(tracer.quit_cb, cb("quit"));
  EXPECT_EQ(Py_REFCNT(cb("quit")), quit_refs);

  PyRef again(method_destroy(module_object, empty()));  // a second destroy changes nothing
  ASSERT_TRUE(again);
  EXPECT_EQ(PySys_GetObject(const_cast<char*>("exitfunc")), saved);
}

// A second init releases the references the first one took before storing new ones, and drops the
// debug-thread callback and the thread records. It reuses the mutex and file identity, and does
// not save its own method_exitfunc as the next exit function.
TEST_F(Lifecycle, RepeatedInitReleasesPreviousAndKeepsExitChain) {
  PyRef r(call_init(1, 0));
  ASSERT_TRUE(r);
  PyObject* chained = tracer.orig_exitfunc;
  PyThread_type_lock mutex = tracer.mutex;
  FileIdentity* files = tracer.file_identity;
  PyObject* old_list = tracer.newly_imported_module_files;
  // The test's extra reference keeps the first imports list alive once init lets go of it, so its
  // count can still be read.
  Py_INCREF(old_list);
  Py_ssize_t list_refs = Py_REFCNT(old_list);
  Py_ssize_t line_refs = Py_REFCNT(cb("line"));
  PyRef p(call1(method_set_debug_thread_cb, cb("policy")));
  ASSERT_NE(current_thread_record(), nullptr);

  // The same objects again: every reference of the first init is given back.
  PyRef r2(call_init(2, 1));
  ASSERT_TRUE(r2);
  EXPECT_EQ(Py_REFCNT(cb("line")), line_refs);
  // One less than before means the second init released the tracer's reference to the old list.
  EXPECT_EQ(Py_REFCNT(old_list), list_refs - 1);
  // Gives back the test's own extra reference.
  Py_DECREF(old_list);
  EXPECT_EQ(tracer.debug_thread_cb, nullptr);
  EXPECT_EQ(tracer.thread_data.num_entries, 0u);
  EXPECT_EQ(tracer.idle_period, 2);
  EXPECT_EQ(tracer.mutex, mutex);
  EXPECT_EQ(tracer.file_identity, files);
  // sys.exitfunc was our own: the chain still ends at the program's exit function.
  EXPECT_EQ(tracer.orig_exitfunc, chained);
}

// Passing the module's own import hook as the default import makes init fail with AssertionError,
// and the fields from the first init stay as they were.
TEST_F(Lifecycle, FailingInitLeavesStateUntouched) {
  PyRef r(call_init(4, 2));
  ASSERT_TRUE(r);
  PyObject* line = tracer.line_cb;
  PyObject* imp = tracer.default_import;
  PyRef own_hook(PyObject_GetAttrString(module_object, "quilldb_import_hook"));
  ASSERT_TRUE(own_hook);

  EXPECT_EQ(call_init(8, 0, own_hook.get()), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AssertionError));
  PyErr_Clear();
  EXPECT_EQ(tracer.default_import, imp);
  EXPECT_EQ(tracer.line_cb, line);
  EXPECT_EQ(tracer.idle_period, 4);
  EXPECT_EQ(tracer.stop_settings.mode, 2);
}

// A quit callback that is not callable (None here) is rejected with a TypeError naming quit_cb,
// and the idle period and callbacks from the earlier init remain.
TEST_F(Lifecycle, ArgumentChecksChangeNothing) {
  PyRef r(call_init(4, 2));
  ASSERT_TRUE(r);
  PyRef map(PyDict_New());
  PyRef args(Py_BuildValue("(iiOOOOOOOOOO)", 1, 1, cb("hooks"), cb("idle"), cb("line"), cb("return"),
                           cb("exception"), Py_None, Py_None, cb("idle"), Py_None, map.get()));
  EXPECT_EQ(method_init(module_object, args.get()), nullptr);
  ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
  PyObject *t, *v, *tb;
  // PyErr_Fetch moves the pending exception out and clears it. The caller gets one reference each
  // to type, value and traceback, any of which may be null.
  PyErr_Fetch(&t, &v, &tb);
  PyRef text(PyObject_Str(v));
  EXPECT_STREQ(PyString_AsString(text.get()), "quit_cb must be callable");
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  EXPECT_EQ(tracer.idle_period, 4);
  EXPECT_EQ(tracer.quit_cb, cb("quit"));
}

}  // namespace
