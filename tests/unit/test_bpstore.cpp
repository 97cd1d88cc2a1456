// Breakpoint store, file resolution and the break-here walk, on a store of their own
// (not the tracer's), with frames made by running small Python functions.
#include "bpops.h"
#include "conames.h"
#include "dbgcommon.h"
#include "fileops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const char kFile[] = "/tmp/bps_unit_nowhere/Mod.py";  // needs not exist: names are compared, not opened

class BpStore : public ::testing::Test {
 protected:
  void SetUp() override {
    fod_ = create_file_ops_data();
    table_ = static_cast<tCOPathnameTable*>(calloc(1, sizeof(tCOPathnameTable)));
    InitCOPathnameTable(table_, fod_);
    data_ = static_cast<tBpOpsData*>(calloc(1, sizeof(tBpOpsData)));  // zero before the first init
    __tracer_init_bp_ops_data(data_, table_);
    gStore = data_;
  }
  void TearDown() override {
    __tracer_clear_bp_ops_data(data_, table_);
    EXPECT_EQ(data_->walk_depth, 0);
    EXPECT_EQ(data_->released_bps, nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    PyErr_Clear();
    clear_ref(&data_->filestring);
    free(data_);
    free(table_);
    destroy_file_ops_data(fod_);
    gStore = nullptr;
  }
  int set(int line, const char* cond = nullptr, int temporary = 0, int ignore = 0, const char* file = kFile) {
    return __tracer_set_break(data_, file, line, 1, temporary, cond, ignore);
  }
  std::string repr(PyObject* o) {
    PyRef r(PyObject_Repr(o));
    return r ? PyString_AsString(r.get()) : "<error>";
  }
  std::string changed_lists() {
    PyRef t(__tracer_get_changed_bps_lists(data_));
    return t ? repr(t.get()) : "<error>";
  }

  tFileOpsData* fod_ = nullptr;
  tCOPathnameTable* table_ = nullptr;
  tBpOpsData* data_ = nullptr;

 public:
  static tBpOpsData* gStore;
};
tBpOpsData* BpStore::gStore = nullptr;

// Callable from conditions: clear_line(n) / clear_all() act on the store under test.
PyObject* clear_line(PyObject*, PyObject* args) {
  int line = 0;
  if (!PyArg_ParseTuple(args, "i", &line)) return nullptr;
  __tracer_clear_breaks(BpStore::gStore, kFile, line);
  Py_RETURN_NONE;
}
PyObject* clear_all(PyObject*, PyObject*) {
  __tracer_clear_all_breaks(BpStore::gStore);
  Py_RETURN_NONE;
}
// Stands in for the server at a stop: takes (and so frees) the changed lists.
PyObject* take_changed(PyObject*, PyObject*) { return __tracer_get_changed_bps_lists(BpStore::gStore); }
PyMethodDef gHelperDefs[] = {{"clear_line", clear_line, METH_VARARGS, nullptr},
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
  for (PyMethodDef& def : gHelperDefs) {
    PyRef fn(PyCFunction_New(&def, nullptr));
    PyDict_SetItemString(ns.get(), def.ml_name, fn.get());
  }
  PyRef code(Py_CompileString(kSource, kFile, Py_file_input));
  if (!code) return PyRef();
  PyRef r(PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code.get()), ns.get(), ns.get()));
  if (!r) return PyRef();
  return PyRef::borrow(PyDict_GetItemString(ns.get(), "frame"));
}

TEST_F(BpStore, IdsOrderAndClearByExactSpelling) {
  EXPECT_EQ(set(7), 1);
  EXPECT_EQ(__tracer_set_break(data_, kFile, 7, 256, 0, "a", 0), 2);  // 256 is a true flag
  EXPECT_EQ(set(7, nullptr, 0, 0, "/other.py"), 3);
  PyRef got(__tracer_get_breaks(data_, kFile, 7));
  EXPECT_EQ(repr(got.get()), "[(2, 1, 0, 'a', 0, 0), (1, 1, 0, None, 0, 0)]");

  __tracer_clear_breaks(data_, "/tmp/bps_unit_nowhere/mod.py", 7);  // other letter case: untouched
  got.reset(__tracer_get_breaks(data_, kFile, 7));
  EXPECT_EQ(PyList_GET_SIZE(got.get()), 2);
  __tracer_clear_breaks(data_, kFile, 7);
  got.reset(__tracer_get_breaks(data_, kFile, 7));
  EXPECT_EQ(repr(got.get()), "[]");
  ASSERT_NE(__tracer_line_bps(data_, 7), nullptr);  // the other file's breakpoint keeps the line
  EXPECT_EQ(__tracer_line_bps(data_, 7)->id, 3);
  __tracer_clear_breaks(data_, "/other.py", 7);
  EXPECT_EQ(data_->userbps.numEntries, 0u);  // an emptied line leaves the table

  __tracer_clear_all_breaks(data_);
  EXPECT_EQ(set(1), 4);  // ids go on after clearing everything...
  __tracer_clear_bp_ops_data(data_, table_);
  EXPECT_EQ(set(1), 1);  // ...and start again after a reset
}

TEST_F(BpStore, ChangedListsReportOnceAndFreeDeleted) {
  int a = set(3), b = set(4, nullptr, 1);
  tBp* bp_a = __tracer_line_bps(data_, 3);
  tBp* bp_b = __tracer_line_bps(data_, 4);
  bp_a->hit_count = 2;
  __tracer_add_changed_bp(data_, bp_a);
  __tracer_add_changed_bp(data_, bp_a);  // once only
  bp_b->deleted = 1;
  __tracer_del_userbp(data_, bp_b);
  __tracer_add_changed_bp(data_, bp_b);
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  EXPECT_EQ(changed_lists(), "([2], [('" + std::string(kFile) + "', 3, 1, 1, 0, None, 0, 2)])");
  EXPECT_EQ(changed_lists(), "([], [])");
  EXPECT_EQ(bp_a->changed, 0);

  // A deleted record still waiting on the changed list is freed by a reset, not leaked.
  set(5, nullptr, 1);
  tBp* bp_c = __tracer_line_bps(data_, 5);
  bp_c->deleted = 1;
  __tracer_del_userbp(data_, bp_c);
  __tracer_add_changed_bp(data_, bp_c);
  __tracer_clear_bp_ops_data(data_, table_);
  EXPECT_EQ(changed_lists(), "([], [])");
}

TEST_F(BpStore, ReleasedRecordsOutliveTheWalk) {
  set(9);
  set(9);
  set(9);
  tBp* head = __tracer_line_bps(data_, 9);
  tBp* second = head->next_user;
  __tracer_begin_bp_walk(data_);
  __tracer_begin_bp_walk(data_);  // nested walk
  __tracer_clear_breaks(data_, kFile, 9);
  __tracer_clear_breaks(data_, kFile, 9);
  EXPECT_EQ(__tracer_line_bps(data_, 9), nullptr);
  EXPECT_TRUE(head->released);
  EXPECT_EQ(head->next_user, second);  // the walk can still step on
  EXPECT_TRUE(second->released);
  __tracer_end_bp_walk(data_);
  EXPECT_EQ(second->id, 2);  // still allocated while the outer walk runs
  __tracer_end_bp_walk(data_);
  EXPECT_EQ(data_->released_bps, nullptr);
}

TEST_F(BpStore, ResolutionNormalisesAndFindsSynonyms) {
  set(2, nullptr, 0, 0, "/tmp/BPS_unit_nowhere/mod.py");  // before the module is known
  EXPECT_EQ(__tracer_line_bps(data_, 2)->module_filename, nullptr);

  __tracer_resolve_bp_filenames(data_, "/tmp/bps_unit_nowhere/Mod.pyc");
  EXPECT_EQ(data_->unique_import_count, 1);
  CUt_HashEntry* e = CU_FindHashEntry(&data_->loaded_modules, kFile);  // .pyc cut, case kept
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(static_cast<char*>(e->clientData), kFile);
  ASSERT_NE(__tracer_line_bps(data_, 2)->module_filename, nullptr);
  EXPECT_STREQ(__tracer_line_bps(data_, 2)->module_filename, kFile);

  // The same file again, exactly or in another letter case: no second module.
  __tracer_resolve_bp_filenames(data_, kFile);
  __tracer_resolve_bp_filenames(data_, "/tmp/bps_unit_nowhere/MOD.py");
  EXPECT_EQ(data_->unique_import_count, 1);

  // Another spelling becomes a synonym on first use, found exactly afterwards.
  const char* other_case = "/tmp/bps_unit_nowhere/mod.py";
  const uint32_t before = data_->loaded_modules.numEntries;
  EXPECT_STREQ(__tracer_find_module(data_, other_case), kFile);
  EXPECT_EQ(data_->loaded_modules.numEntries, before + 1);
  EXPECT_NE(CU_FindHashEntry(&data_->loaded_modules, other_case), nullptr);
  EXPECT_EQ(__tracer_find_module(data_, "/tmp/elsewhere.py"), nullptr);

  // A breakpoint set now resolves at once; names too long for a path are skipped.
  set(3);
  EXPECT_STREQ(__tracer_line_bps(data_, 3)->module_filename, kFile);
  std::string huge(40000, 'a');
  __tracer_resolve_bp_filenames(data_, ("/" + huge + ".py").c_str());
  EXPECT_EQ(__tracer_find_module(data_, ("/" + huge).c_str()), nullptr);
  EXPECT_EQ(data_->unique_import_count, 1);

  char name[] = "/A/\xC4Z/Mod.PyO";
  __tracer_normalise_module_name(name);
  EXPECT_STREQ(name, "/A/\xC4Z/Mod.Py");
}

TEST_F(BpStore, ModuleTransferNeedsAStringFile) {
  PyRef mod(PyModule_New("m"));
  PyObject* dict = PyModule_GetDict(mod.get());
  __tracer_xfer_module_bps(data_, mod.get());  // no __file__
  PyRef number(PyInt_FromLong(3));
  PyDict_SetItemString(dict, "__file__", number.get());
  __tracer_xfer_module_bps(data_, mod.get());
  __tracer_xfer_module_bps(data_, dict);  // not a module
  EXPECT_EQ(data_->loaded_modules.numEntries, 0u);
  PyRef path(PyString_FromString("/tmp/bps_unit_nowhere/M.pyc"));
  PyDict_SetItemString(dict, "__file__", path.get());
  __tracer_xfer_module_bps(data_, mod.get());
  EXPECT_NE(CU_FindHashEntry(&data_->loaded_modules, "/tmp/bps_unit_nowhere/M.py"), nullptr);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(BpStore, ConditionsCountsAndPendingException) {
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

  EXPECT_TRUE(__tracer_break_here(data_, frame.get(), 1));
  PyObject *type2, *value2, *tb2;
  PyErr_Fetch(&type2, &value2, &tb2);
  EXPECT_EQ(type2, type);  // the very exception that was pending
  EXPECT_EQ(value2, value);
  Py_XDECREF(type2);
  Py_XDECREF(value2);
  Py_XDECREF(tb2);
  Py_XDECREF(type);
  Py_XDECREF(value);

  PyRef got(__tracer_get_breaks(data_, kFile, 4));
  EXPECT_EQ(repr(got.get()), "[(3, 1, 0, 'undefined', 0, 1), (2, 1, 0, 'y == 10', 0, 1), (1, 1, 0, 'x > 9', 0, 1)]");
  __tracer_set_breaks_cond(data_, kFile, 4, "");
  __tracer_ignore_breaks(data_, kFile, 4, 1);
  EXPECT_TRUE(__tracer_break_here(data_, frame.get(), 0));  // no counting: the ignore count does not hold it
  EXPECT_FALSE(__tracer_break_here(data_, frame.get(), 1));  // consumes the ignore counts
  EXPECT_TRUE(__tracer_break_here(data_, frame.get(), 1));
  got.reset(__tracer_get_breaks(data_, kFile, 4));
  EXPECT_EQ(repr(got.get()), "[(3, 1, 0, None, 0, 3), (2, 1, 0, None, 0, 3), (1, 1, 0, None, 0, 3)]");
  got.reset(__tracer_get_breaks(data_, kFile, 5));
  EXPECT_EQ(repr(got.get()), "[(4, 1, 0, None, 0, 0)]");
}

TEST_F(BpStore, ConditionsThatClearBreakpointsDuringTheWalk) {
  PyRef frame = make_frame();
  ASSERT_TRUE(frame);
  // Walk order is newest first: temporary (marked deleted), then the clearing one,
  // then two that are freed under the walk's feet.
  set(4);
  set(4, "x > 9");
  set(4, "clear_line(4)");
  set(4, nullptr, 1);
  EXPECT_TRUE(__tracer_break_here(data_, frame.get(), 1));  // the temporary one stopped
  EXPECT_EQ(__tracer_line_bps(data_, 4), nullptr);
  EXPECT_EQ(changed_lists(), "([], [])");  // cleared by the server's command: nothing to report

  set(4, "x > 9");
  set(4, "clear_all() or True");  // the whole table goes while the walk is on it
  set(4, nullptr, 1);
  EXPECT_TRUE(__tracer_break_here(data_, frame.get(), 1));
  EXPECT_EQ(data_->userbps.numEntries, 0u);

  // A stop reported meanwhile frees the deleted temporary record while it is still
  // on the line: the walk still unlinks it, and it is reported exactly once.
  set(4, "take_changed() and False");
  set(4, nullptr, 1);
  EXPECT_TRUE(__tracer_break_here(data_, frame.get(), 1));
  ASSERT_NE(__tracer_line_bps(data_, 4), nullptr);
  EXPECT_EQ(__tracer_line_bps(data_, 4)->id, 8);
  EXPECT_EQ(__tracer_line_bps(data_, 4)->next_user, nullptr);
  EXPECT_EQ(changed_lists(), "([], [])");
}

}  // namespace
