// Breakpoint store, file resolution and the break-here walk, on a store of their own
// (not the tracer's), with frames made by running small Python functions.
#include "breakpoints/breakpoints.h"
#include "breakpoints/file_index.h"
#include "files/code_paths.h"
#include "support/python_helpers.h"
#include "files/file_identity.h"
#include "platform/file_system.h"
#include "core/tracer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vigil;

extern "C" void VIGIL_INIT_FUNC();

namespace {

const char kFile[] = "/tmp/bps_unit_nowhere/Mod.py";  // needs not exist: names are compared, not opened

class BreakpointStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fod_ = create_file_identity();
    table_ = static_cast<CodePathTable*>(calloc(1, sizeof(CodePathTable)));
    init_code_paths(table_, fod_);
    data_ = static_cast<BreakpointStore*>(calloc(1, sizeof(BreakpointStore)));  // zero before the first init
    init_breakpoint_store(data_, table_);
    store = data_;
  }
  void TearDown() override {
    clear_breakpoint_store(data_, table_);
    EXPECT_EQ(data_->walk_depth, 0);
    EXPECT_EQ(data_->released_bps, nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    PyErr_Clear();
    clear_ref(&data_->filestring);
    delete data_->file_index;
    free(data_);
    free(table_);
    destroy_file_identity(fod_);
    store = nullptr;
  }
  int set(int line, const char* cond = nullptr, int temporary = 0, int ignore = 0, const char* file = kFile) {
    return set_break(data_, file, line, 1, temporary, cond, ignore);
  }
  std::string repr(PyObject* o) {
    PyRef r(PyObject_Repr(o));
    return r ? PyString_AsString(r.get()) : "<error>";
  }
  std::string changed_lists() {
    PyRef t(take_changed_breakpoints(data_));
    return t ? repr(t.get()) : "<error>";
  }

  FileIdentity* fod_ = nullptr;
  CodePathTable* table_ = nullptr;
  BreakpointStore* data_ = nullptr;

 public:
  static BreakpointStore* store;
};
BreakpointStore* BreakpointStoreTest::store = nullptr;

// Callable from conditions: clear_line(n) / clear_all() act on the store under test.
PyObject* clear_line(PyObject*, PyObject* args) {
  int line = 0;
  if (!PyArg_ParseTuple(args, "i", &line)) return nullptr;
  clear_breaks(BreakpointStoreTest::store, kFile, line);
  Py_RETURN_NONE;
}
PyObject* clear_all(PyObject*, PyObject*) {
  clear_all_breaks(BreakpointStoreTest::store);
  Py_RETURN_NONE;
}
// Stands in for the server at a stop: takes (and so frees) the changed lists.
PyObject* take_changed(PyObject*, PyObject*) { return take_changed_breakpoints(BreakpointStoreTest::store); }
PyMethodDef helper_defs[] = {{"clear_line", clear_line, METH_VARARGS, nullptr},
                             {"clear_all", clear_all, METH_NOARGS, nullptr},
                             {"take_changed", take_changed, METH_NOARGS, nullptr}};

// Runs f(5) from code compiled under kFile and returns its (finished) frame; the
// frame's line is that of `return`, line 4.
PyRef make_frame() {
  static const char kSource[] =
      "import sys\n"
      "def f(x):\n"
      "    y = x * 2\n"
      "    return sys._getframe()\n"
      "frame = f(5)\n";
  PyRef ns(PyDict_New());
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  for (PyMethodDef& def : helper_defs) {
    PyRef fn(PyCFunction_New(&def, nullptr));
    PyDict_SetItemString(ns.get(), def.ml_name, fn.get());
  }
  PyRef code(Py_CompileString(kSource, kFile, Py_file_input));
  if (!code) return PyRef();
  PyRef r(PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code.get()), ns.get(), ns.get()));
  if (!r) return PyRef();
  return PyRef::borrow(PyDict_GetItemString(ns.get(), "frame"));
}

TEST_F(BreakpointStoreTest, IdsOrderAndClearByExactSpelling) {
  EXPECT_EQ(set(7), 1);
  EXPECT_EQ(set_break(data_, kFile, 7, 256, 0, "a", 0), 2);  // 256 is a true flag
  EXPECT_EQ(set(7, nullptr, 0, 0, "/other.py"), 3);
  PyRef got(get_breaks(data_, kFile, 7));
  EXPECT_EQ(repr(got.get()), "[(2, 1, 0, 'a', 0, 0), (1, 1, 0, None, 0, 0)]");

  clear_breaks(data_, "/tmp/bps_unit_nowhere/mod.py", 7);  // other letter case: untouched
  got.reset(get_breaks(data_, kFile, 7));
  EXPECT_EQ(PyList_GET_SIZE(got.get()), 2);
  clear_breaks(data_, kFile, 7);
  got.reset(get_breaks(data_, kFile, 7));
  EXPECT_EQ(repr(got.get()), "[]");
  ASSERT_NE(line_breakpoints(data_, 7), nullptr);  // the other file's breakpoint keeps the line
  EXPECT_EQ(line_breakpoints(data_, 7)->id, 3);
  clear_breaks(data_, "/other.py", 7);
  EXPECT_EQ(data_->userbps.num_entries, 0u);  // an emptied line leaves the table

  clear_all_breaks(data_);
  EXPECT_EQ(set(1), 4);  // ids go on after clearing everything...
  clear_breakpoint_store(data_, table_);
  EXPECT_EQ(set(1), 1);  // ...and start again after a reset
}

TEST_F(BreakpointStoreTest, ChangedListsReportOnceAndFreeDeleted) {
  int a = set(3), b = set(4, nullptr, 1);
  Breakpoint* bp_a = line_breakpoints(data_, 3);
  Breakpoint* bp_b = line_breakpoints(data_, 4);
  bp_a->hit_count = 2;
  mark_changed(data_, bp_a);
  mark_changed(data_, bp_a);  // once only
  bp_b->deleted = 1;
  remove_from_line(data_, bp_b);
  mark_changed(data_, bp_b);
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  EXPECT_EQ(changed_lists(), "([2], [('" + std::string(kFile) + "', 3, 1, 1, 0, None, 0, 2)])");
  EXPECT_EQ(changed_lists(), "([], [])");
  EXPECT_EQ(bp_a->changed, 0);

  // A deleted record still waiting on the changed list is freed by a reset, not leaked.
  set(5, nullptr, 1);
  Breakpoint* bp_c = line_breakpoints(data_, 5);
  bp_c->deleted = 1;
  remove_from_line(data_, bp_c);
  mark_changed(data_, bp_c);
  clear_breakpoint_store(data_, table_);
  EXPECT_EQ(changed_lists(), "([], [])");
}

TEST_F(BreakpointStoreTest, ReleasedRecordsOutliveTheWalk) {
  set(9);
  set(9);
  set(9);
  Breakpoint* head = line_breakpoints(data_, 9);
  Breakpoint* second = head->next_user;
  begin_walk(data_);
  begin_walk(data_);  // nested walk
  clear_breaks(data_, kFile, 9);
  clear_breaks(data_, kFile, 9);
  EXPECT_EQ(line_breakpoints(data_, 9), nullptr);
  EXPECT_TRUE(head->released);
  EXPECT_EQ(head->next_user, second);  // the walk can still step on
  EXPECT_TRUE(second->released);
  end_walk(data_);
  EXPECT_EQ(second->id, 2);  // still allocated while the outer walk runs
  end_walk(data_);
  EXPECT_EQ(data_->released_bps, nullptr);
}

TEST_F(BreakpointStoreTest, ResolutionNormalisesAndFindsSynonyms) {
  set(2, nullptr, 0, 0, "/tmp/BPS_unit_nowhere/mod.py");  // before the module is known
  EXPECT_EQ(line_breakpoints(data_, 2)->module_filename, nullptr);

  resolve_breakpoint_files(data_, "/tmp/bps_unit_nowhere/Mod.pyc");
  EXPECT_EQ(data_->unique_import_count, 1);
  HashEntry* e = find_hash_entry(&data_->loaded_modules, kFile);  // .pyc cut, case kept
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(static_cast<char*>(e->value), kFile);
  ASSERT_NE(line_breakpoints(data_, 2)->module_filename, nullptr);
  EXPECT_STREQ(line_breakpoints(data_, 2)->module_filename, kFile);

  // The same file again, exactly or in another letter case: no second module.
  resolve_breakpoint_files(data_, kFile);
  resolve_breakpoint_files(data_, "/tmp/bps_unit_nowhere/MOD.py");
  EXPECT_EQ(data_->unique_import_count, 1);

  // Another spelling becomes a synonym on first use, found exactly afterwards.
  const char* other_case = "/tmp/bps_unit_nowhere/mod.py";
  const uint32_t before = data_->loaded_modules.num_entries;
  EXPECT_STREQ(find_module(data_, other_case), kFile);
  EXPECT_EQ(data_->loaded_modules.num_entries, before + 1);
  EXPECT_NE(find_hash_entry(&data_->loaded_modules, other_case), nullptr);
  EXPECT_EQ(find_module(data_, "/tmp/elsewhere.py"), nullptr);

  // A breakpoint set now resolves at once; names too long for a path are skipped.
  set(3);
  EXPECT_STREQ(line_breakpoints(data_, 3)->module_filename, kFile);
  std::string huge(40000, 'a');
  resolve_breakpoint_files(data_, ("/" + huge + ".py").c_str());
  EXPECT_EQ(find_module(data_, ("/" + huge).c_str()), nullptr);
  EXPECT_EQ(data_->unique_import_count, 1);

  char name[] = "/A/\xC4Z/Mod.PyO";
  normalise_module_name(name);
  EXPECT_STREQ(name, "/A/\xC4Z/Mod.Py");
}

TEST(FileMatchKey, LastComponentFoldedAndCompiledEndingCut) {
  EXPECT_EQ(file_match_key("/a/B/Foo.PYC"), "foo.py");
  EXPECT_EQ(file_match_key("/x/foo.pyo"), "foo.py");
  EXPECT_EQ(file_match_key("rel.py"), "rel.py");
  EXPECT_EQ(file_match_key("/a/b/"), "");
  // Bytes above 127 fold together: a locale may pair them as letters of two cases.
  EXPECT_EQ(file_match_key("/d/\xC3\x84.py"), file_match_key("/e/\xC3\xA4.PY"));
}

TEST(BreakpointFileIndex, ModulesOnceInOrderAndUnresolvedSets) {
  BreakpointFileIndex index;
  const char* a = "/p/a.py";
  const char* b = "/p/b.py";
  index.add_module(a, {"a.py", "real.py"});
  index.add_module(b, {"real.py"});
  EXPECT_EQ(index.modules_for({"real.py", "a.py"}), (std::vector<const char*>{a, b}));
  EXPECT_EQ(index.modules_for({"c.py"}), std::vector<const char*>());
  index.clear_modules();
  EXPECT_TRUE(index.modules_for({"a.py"}).empty());

  Breakpoint one = {}, two = {};
  index.add_unresolved(&one, {"x.py", "y.py"});
  index.add_unresolved(&one, {"z.py"});  // already there: keeps its keys
  index.add_unresolved(&two, {"y.py"});
  EXPECT_EQ(index.unresolved_for({"x.py", "y.py"}).size(), 2u);
  EXPECT_TRUE(index.unresolved_for({"z.py"}).empty());
  index.remove_unresolved(&one);
  EXPECT_FALSE(index.is_unresolved(&one));
  EXPECT_EQ(index.unresolved_for({"x.py", "y.py"}), std::vector<Breakpoint*>{&two});
  EXPECT_EQ(index.unresolved_count(), 1u);
}

TEST_F(BreakpointStoreTest, ImportLooksOnlyAtCandidates) {
  // A project: a module and a symbolic link to it under another name.
  char dir[] = "/tmp/bps_unit_scaleXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string real = std::string(dir) + "/real.py";
  const std::string link = std::string(dir) + "/alias.py";
  FILE* f = fopen(real.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

  // 1,000 breakpoints in 100 files that no module comes from, and three that resolve:
  // through the link, in other letter case, and through another spelling of the path.
  for (int i = 0; i < 1000; i++) {
    const std::string name = std::string(dir) + "/other" + std::to_string(i % 100) + ".py";
    set(1 + i / 100, nullptr, 0, 0, name.c_str());
  }
  set(20, nullptr, 0, 0, link.c_str());
  set(21, nullptr, 0, 0, (std::string(dir) + "/REAL.py").c_str());
  set(22, nullptr, 0, 0, (std::string(dir) + "/./real.py").c_str());
  EXPECT_EQ(data_->file_index->unresolved_count(), 1003u);

  // An unrelated module costs a constant number of look-ups, not one per breakpoint.
  uint64_t before = loaded_module_lookups;
  resolve_breakpoint_files(data_, "/usr/lib/python2.7/os.pyc");
  EXPECT_LE(loaded_module_lookups - before, 2u);

  before = loaded_module_lookups;
  resolve_breakpoint_files(data_, real.c_str());
  EXPECT_LE(loaded_module_lookups - before, 4u);
  for (int line : {20, 21, 22}) {
    ASSERT_NE(line_breakpoints(data_, line)->module_filename, nullptr) << line;
    EXPECT_EQ(real, line_breakpoints(data_, line)->module_filename) << line;
  }
  EXPECT_EQ(data_->file_index->unresolved_count(), 1000u);
  // Lines whose breakpoints are all unresolved are known as such.
  EXPECT_TRUE(data_->file_index->any_resolved_on(21));
  EXPECT_FALSE(data_->file_index->any_resolved_on(1));
  // A cleared breakpoint leaves the index with its record.
  clear_breaks(data_, (std::string(dir) + "/other0.py").c_str(), 1);
  EXPECT_EQ(data_->file_index->unresolved_count(), 999u);
  clear_breaks(data_, link.c_str(), 20);
  EXPECT_TRUE(data_->file_index->any_resolved_on(21));
  EXPECT_FALSE(data_->file_index->any_resolved_on(20));
  clear_all_breaks(data_);
  EXPECT_EQ(data_->file_index->unresolved_count(), 0u);
  EXPECT_FALSE(data_->file_index->any_resolved_on(21));

  unlink(link.c_str());
  unlink(real.c_str());
  rmdir(dir);
}

TEST_F(BreakpointStoreTest, ModuleTransferNeedsAStringFile) {
  PyRef mod(PyModule_New("m"));
  PyObject* dict = PyModule_GetDict(mod.get());
  transfer_module_breakpoints(data_, mod.get());  // no __file__
  PyRef number(PyInt_FromLong(3));
  PyDict_SetItemString(dict, "__file__", number.get());
  transfer_module_breakpoints(data_, mod.get());
  transfer_module_breakpoints(data_, dict);  // not a module
  EXPECT_EQ(data_->loaded_modules.num_entries, 0u);
  PyRef path(PyString_FromString("/tmp/bps_unit_nowhere/M.pyc"));
  PyDict_SetItemString(dict, "__file__", path.get());
  transfer_module_breakpoints(data_, mod.get());
  EXPECT_NE(find_hash_entry(&data_->loaded_modules, "/tmp/bps_unit_nowhere/M.py"), nullptr);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(BreakpointStoreTest, ConditionsCountsAndPendingException) {
  PyRef frame = make_frame();
  ASSERT_TRUE(frame);
  set(4, "x > 9");       // id 1: false
  set(4, "y == 10");     // id 2: uses a local, true
  set(4, "undefined");   // id 3: raises
  set(5);                // another line: never reached
  PyErr_SetString(PyExc_KeyError, "pending");
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Py_XINCREF(type);
  Py_XINCREF(value);
  PyErr_Restore(type, value, tb);

  EXPECT_TRUE(break_here(data_, frame.get(), 1));
  PyObject *type2, *value2, *tb2;
  PyErr_Fetch(&type2, &value2, &tb2);
  EXPECT_EQ(type2, type);  // the very exception that was pending
  EXPECT_EQ(value2, value);
  Py_XDECREF(type2);
  Py_XDECREF(value2);
  Py_XDECREF(tb2);
  Py_XDECREF(type);
  Py_XDECREF(value);

  PyRef got(get_breaks(data_, kFile, 4));
  EXPECT_EQ(repr(got.get()), "[(3, 1, 0, 'undefined', 0, 1), (2, 1, 0, 'y == 10', 0, 1), (1, 1, 0, 'x > 9', 0, 1)]");
  set_breaks_cond(data_, kFile, 4, "");
  ignore_breaks(data_, kFile, 4, 1);
  EXPECT_TRUE(break_here(data_, frame.get(), 0));   // no counting: the ignore count does not hold it
  EXPECT_FALSE(break_here(data_, frame.get(), 1));  // consumes the ignore counts
  EXPECT_TRUE(break_here(data_, frame.get(), 1));
  got.reset(get_breaks(data_, kFile, 4));
  EXPECT_EQ(repr(got.get()), "[(3, 1, 0, None, 0, 3), (2, 1, 0, None, 0, 3), (1, 1, 0, None, 0, 3)]");
  got.reset(get_breaks(data_, kFile, 5));
  EXPECT_EQ(repr(got.get()), "[(4, 1, 0, None, 0, 0)]");
}

TEST_F(BreakpointStoreTest, ConditionsThatClearBreakpointsDuringTheWalk) {
  PyRef frame = make_frame();
  ASSERT_TRUE(frame);
  // Walk order is newest first: temporary (marked deleted), then the clearing one,
  // then two that are freed under the walk's feet.
  set(4);
  set(4, "x > 9");
  set(4, "clear_line(4)");
  set(4, nullptr, 1);
  EXPECT_TRUE(break_here(data_, frame.get(), 1));  // the temporary one stopped
  EXPECT_EQ(line_breakpoints(data_, 4), nullptr);
  EXPECT_EQ(changed_lists(), "([], [])");  // cleared by the server's command: nothing to report

  set(4, "x > 9");
  set(4, "clear_all() or True");  // the whole table goes while the walk is on it
  set(4, nullptr, 1);
  EXPECT_TRUE(break_here(data_, frame.get(), 1));
  EXPECT_EQ(data_->userbps.num_entries, 0u);

  // A stop reported meanwhile frees the deleted temporary record while it is still
  // on the line: the walk still unlinks it, and it is reported exactly once.
  set(4, "take_changed() and False");
  set(4, nullptr, 1);
  EXPECT_TRUE(break_here(data_, frame.get(), 1));
  ASSERT_NE(line_breakpoints(data_, 4), nullptr);
  EXPECT_EQ(line_breakpoints(data_, 4)->id, 8);
  EXPECT_EQ(line_breakpoints(data_, 4)->next_user, nullptr);
  EXPECT_EQ(changed_lists(), "([], [])");
}

// What the path and breakpoint-name machinery has been asked so far.
struct Cost {
  uint64_t fs_calls, co_lookups, full_paths, module_lookups;
};
Cost cost_now() { return {file_system_calls, code_path_lookups, full_path_requests, loaded_module_lookups}; }
void expect_no_cost_since(const Cost& before, const char* what) {
  const Cost now = cost_now();
  EXPECT_EQ(now.fs_calls, before.fs_calls) << what;
  EXPECT_EQ(now.co_lookups, before.co_lookups) << what;
  EXPECT_EQ(now.full_paths, before.full_paths) << what;
  EXPECT_EQ(now.module_lookups, before.module_lookups) << what;
}

TEST_F(BreakpointStoreTest, LineWithoutBreakpointComputesNoPath) {
  PyRef frame = make_frame();  // stands on line 4
  ASSERT_TRUE(frame);
  set(3);
  set(5);
  set(4, nullptr, 0, 0, "/tmp/bps_unit_nowhere/Other.py");
  clear_breaks(data_, "/tmp/bps_unit_nowhere/Other.py", 4);  // line 4 had an entry once
  const Cost before = cost_now();
  for (int i = 0; i < 50; i++) EXPECT_FALSE(break_here(data_, frame.get(), 1));
  expect_no_cost_since(before, "a line without breakpoints");

  // A line with a breakpoint names the frame's file (asking the disk for a spelling
  // not seen before) and looks that name up among the loaded modules.
  set(4);
  const Cost at_set = cost_now();
  EXPECT_TRUE(break_here(data_, frame.get(), 1));
  const Cost first = cost_now();
  EXPECT_EQ(first.full_paths, at_set.full_paths + 1);
  EXPECT_GT(first.co_lookups, at_set.co_lookups);
  EXPECT_GT(first.module_lookups, at_set.module_lookups);
  EXPECT_GT(first.fs_calls, at_set.fs_calls);
  // The next arrival finds every name in the caches: no file-system call.
  EXPECT_TRUE(break_here(data_, frame.get(), 1));
  EXPECT_EQ(cost_now().fs_calls, first.fs_calls);
  EXPECT_EQ(cost_now().full_paths, first.full_paths + 1);
}

// The same through the tracer itself: c_dispatch's line events on lines without a
// breakpoint entry compute no path, ask no file name and touch no file.
TEST(BreakHereCost, TracedLinesWithoutBreakpointsComputeNoPath) {
  if (module_object == nullptr) VIGIL_INIT_FUNC();
  ASSERT_NE(module_object, nullptr);
  static const char kServer[] =
      "stops = []\n"
      "def noop(*args):\n"
      "    pass\n"
      "def line_cb(frame, changed):\n"
      "    stops.append(frame.f_lineno)\n"
      "    mod.continue_run()\n"
      "src = 'def work(n):\\n    t = 0\\n    for i in range(n):\\n        t += i\\n    return t\\n'\n"
      "exec compile(src, '/tmp/bps_unit_nowhere/work.py', 'exec')\n";
  const char* kWorkFile = "/tmp/bps_unit_nowhere/work.py";
  PyRef ns(PyDict_New());
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(ns.get(), "mod", module_object);
  PyRef ran(PyRun_String(kServer, Py_file_input, ns.get(), ns.get()));
  ASSERT_TRUE(ran);
  PyObject* noop = PyDict_GetItemString(ns.get(), "noop");
  PyObject* work = PyDict_GetItemString(ns.get(), "work");
  PyObject* stops = PyDict_GetItemString(ns.get(), "stops");
  PyRef map(PyDict_New());
  // Called from C, with no Python frame: the builtins' __import__ is left alone.
  PyRef init(PyObject_CallMethod(
      module_object, const_cast<char*>("init"), const_cast<char*>("(iiOOOOOOOOOO)"), 0, 0, noop, noop,
      PyDict_GetItemString(ns.get(), "line_cb"), noop, noop, noop, Py_None,
      PyEval_GetBuiltins() != nullptr ? PyDict_GetItemString(PyEval_GetBuiltins(), "__import__") : Py_None, Py_None,
      map.get()));
  ASSERT_TRUE(init);
  PyRef far(PyObject_CallMethod(module_object, const_cast<char*>("set_break"), const_cast<char*>("(siiiOi)"), kWorkFile,
                                900, 1, 0, Py_None, 0));
  ASSERT_TRUE(far);
  PyRef started(PyObject_CallMethod(module_object, const_cast<char*>("start_trace"), nullptr));
  ASSERT_TRUE(started);
  PyRef warm(PyObject_CallFunction(work, const_cast<char*>("i"), 2));  // registers work's code
  ASSERT_TRUE(warm);

  const Cost before = cost_now();
  PyRef sum(PyObject_CallFunction(work, const_cast<char*>("i"), 100));
  const Cost after = cost_now();
  ASSERT_TRUE(sum);
  EXPECT_EQ(PyInt_AsLong(sum.get()), 4950);
  EXPECT_EQ(after.fs_calls, before.fs_calls);
  EXPECT_EQ(after.full_paths, before.full_paths);
  EXPECT_EQ(after.module_lookups, before.module_lookups);
  EXPECT_LE(after.co_lookups, before.co_lookups + 2);  // the call event only, not the 200 lines

  PyRef near(PyObject_CallMethod(module_object, const_cast<char*>("set_break"), const_cast<char*>("(siiiOi)"),
                                 kWorkFile, 4, 1, 0, Py_None, 0));
  ASSERT_TRUE(near);
  const Cost at_set = cost_now();
  PyRef again(PyObject_CallFunction(work, const_cast<char*>("i"), 3));
  ASSERT_TRUE(again);
  EXPECT_EQ(PyList_GET_SIZE(stops), 3);
  EXPECT_GT(cost_now().full_paths, at_set.full_paths);
  EXPECT_GT(cost_now().module_lookups, at_set.module_lookups);

  PyRef stopped(PyObject_CallMethod(module_object, const_cast<char*>("stop_trace"), nullptr));
  EXPECT_TRUE(stopped);
  PyRef destroyed(PyObject_CallMethod(module_object, const_cast<char*>("destroy"), nullptr));
  EXPECT_TRUE(destroyed);
  PyErr_Clear();
}

}  // namespace
