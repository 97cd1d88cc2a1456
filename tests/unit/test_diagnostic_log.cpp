// Diagnostic log: categories, exception state, nesting depth, failing file objects.
#include "support/diagnostic_log.h"
#include "support/python_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace vigil;

namespace {

// Python source run in each test's fresh namespace. Each write appends ('write', s) and each flush
// appends ('flush',) to the module-level record, so written() tells them apart by tuple length.
// fail_write raises before anything is recorded; fail_flush raises after the flush is recorded, so
// a failed flush still counts. on_write lets a test run C code from inside a write.
const char kLogClass[] =
    "record = []\n"
    "class Log(object):\n"
    "    def __init__(self):\n"
    "        self.fail_write = self.fail_flush = False\n"
    "        self.on_write = None\n"
    "    def write(self, s):\n"
    "        if self.fail_write: raise IOError('write failed')\n"
    "        record.append(('write', s))\n"
    "        if self.on_write is not None: self.on_write()\n"
    "    def flush(self):\n"
    "        record.append(('flush',))\n"
    "        if self.fail_flush: raise ValueError('flush failed')\n";

// Ring of eight slots indexed by nested_calls modulo 8, holding the thread's tracing counter seen
// at each nested call.
int depth_seen[8];
int nested_calls;

// Called from the log file's write: logs again, one level deeper.
PyObject* nested_log(PyObject*, PyObject*) {
  // The tracing value is read before logging again, so each slot holds the depth at which the
  // enclosing write ran.
  depth_seen[nested_calls++ % 8] = PyThreadState_GET()->tracing;
  log_printf(kLogCore, "nested\n");
  Py_RETURN_NONE;
}
PyMethodDef nested_def = {"nested_log", nested_log, METH_NOARGS, nullptr};

// Called from the log file's write: switches the log off while it is being written.
PyObject* drop_log(PyObject*, PyObject*) {
  // Passing Py_None makes set_log_file clear log_file and release its reference, here in the
  // middle of that file's own write.
  set_log_file(Py_None);
  Py_RETURN_NONE;
}
PyMethodDef drop_def = {"drop_log", drop_log, METH_NOARGS, nullptr};

class DiagnosticLog : public ::testing::Test {
 protected:
  // The namespace needs __builtins__ before the class source can run. The instance must exist
  // before it is installed, and nested_calls is reset so each test starts at slot 0.
  void SetUp() override {
    ns_.reset(PyDict_New());
    PyDict_SetItemString(ns_.get(), "__builtins__", PyEval_GetBuiltins());
    PyRef r(PyRun_String(kLogClass, Py_file_input, ns_.get(), ns_.get()));
    ASSERT_TRUE(r) << "harness class failed";
    log_.reset(PyObject_CallObject(PyDict_GetItemString(ns_.get(), "Log"), nullptr));
    ASSERT_TRUE(log_);
    set_log_file(log_.get());
    nested_calls = 0;
  }
  // The log is detached first. Every test must leave tracing at 0 and no exception pending.
  void TearDown() override {
    set_log_file(nullptr);
    EXPECT_EQ(PyThreadState_GET()->tracing, 0);
    EXPECT_FALSE(PyErr_Occurred());
    PyErr_Clear();
  }
  // Everything written so far, concatenated, and the number of flushes.
  std::string written(int* flushes = nullptr) {
    std::string out;
    int n = 0;
    PyObject* record = PyDict_GetItemString(ns_.get(), "record");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(record); i++) {
      PyObject* item = PyList_GET_ITEM(record, i);
      // Two-element tuples are writes whose text is concatenated; one-element tuples are flushes.
      if (PyTuple_GET_SIZE(item) == 2) {
        out += PyString_AsString(PyTuple_GET_ITEM(item, 1));
      } else {
        n++;
      }
    }
    if (flushes) *flushes = n;
    return out;
  }
  void set_attr(const char* name, PyObject* value) { PyObject_SetAttrString(log_.get(), name, value); }

  PyRef ns_;
  PyRef log_;
};

TEST_F(DiagnosticLog, OnlyDefaultCategoriesAreWrittenAndEachIsFlushed) {
  // 0x0C is the default mask; of the categories tried here, only kLogCore and kLogBreakpoints pass
  // it.
  EXPECT_EQ(log_mask, 0x0C);
  log_printf(kLogCore, "core %d\n", 4);
  log_printf(kLogBreakpoints, "bp %s\n", "x");
  // Categories that are off are never formatted: these arguments would crash.
  const char* bad = reinterpret_cast<const char*>(1);
  log_printf(kLogBytecode, "%s", bad);
  log_printf(kLogSelect, "%s", bad);
  log_printf(kLogPathnames, "%s", bad);
  log_printf(0x01, "%s", bad);
  int flushes = 0;
  EXPECT_EQ(written(&flushes), "core 4\nbp x\n");
  // One flush follows each message actually written.
  EXPECT_EQ(flushes, 2);
}

TEST_F(DiagnosticLog, NoFileMeansNothingIsTouched) {
  Py_ssize_t before = Py_REFCNT(log_.get());
  set_log_file(Py_None);
  EXPECT_EQ(log_file, nullptr);
  // Switching to Py_None releases the log's own reference, so the count drops by exactly one.
  EXPECT_EQ(Py_REFCNT(log_.get()), before - 1);
  log_printf(kLogCore, "%s", reinterpret_cast<const char*>(1));
  EXPECT_EQ(written(), "");
  EXPECT_FALSE(log_active(kLogCore));
}

TEST_F(DiagnosticLog, SettingTheSameFileAgainKeepsOneReference) {
  Py_ssize_t before = Py_REFCNT(log_.get());
  // Installing the file already set must not take a second reference.
  set_log_file(log_.get());
  EXPECT_EQ(Py_REFCNT(log_.get()), before);
  EXPECT_EQ(log_file, log_.get());
}

TEST_F(DiagnosticLog, PendingExceptionSurvivesWritingAndFailingWrites) {
  PyErr_SetString(PyExc_KeyError, "pending");
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Extra references keep the originals alive, so they can be compared by identity after
  // PyErr_Restore takes over the fetched ones.
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(tb);
  PyErr_Restore(type, value, tb);

  log_printf(kLogCore, "with pending\n");
  set_attr("fail_write", Py_True);
  // write raises here, so the text is lost, but the pending KeyError must come back unchanged.
  log_printf(kLogCore, "lost\n");
  set_attr("fail_write", Py_False);
  set_attr("fail_flush", Py_True);
  log_printf(kLogCore, "written, flush fails\n");

  PyObject *t2, *v2, *tb2;
  PyErr_Fetch(&t2, &v2, &tb2);
  EXPECT_EQ(t2, type);
  EXPECT_EQ(v2, value);
  EXPECT_EQ(tb2, tb);
  Py_XDECREF(t2);
  Py_XDECREF(v2);
  Py_XDECREF(tb2);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  int flushes = 0;
  EXPECT_EQ(written(&flushes), "with pending\nwritten, flush fails\n");
  // Flushes come from the first message, the failed write and the third message, whose flush
  // raises after being recorded.
  EXPECT_EQ(flushes, 3);  // flushed even after the failed write
}

TEST_F(DiagnosticLog, FailingWriteLeavesNoExceptionAndRestoresDepth) {
  set_attr("fail_write", Py_True);
  // A tracing value of 1 stands for running inside a trace callback; log_printf must restore it
  // after the failed write.
  PyThreadState_GET()->tracing = 1;
  log_printf(kLogCore, "lost\n");
  EXPECT_EQ(PyThreadState_GET()->tracing, 1);
  EXPECT_FALSE(PyErr_Occurred());
  PyThreadState_GET()->tracing = 0;
}

TEST_F(DiagnosticLog, DepthTwoIsWrittenDepthThreeIsDropped) {
  PyThreadState* ts = PyThreadState_GET();
  ts->tracing = 2;
  log_printf(kLogCore, "at two\n");
  ts->tracing = 3;
  log_printf(kLogCore, "at three\n");
  ts->tracing = 0;
  EXPECT_EQ(written(), "at two\n");
}

TEST_F(DiagnosticLog, WritesNestedThroughTheFileStopAtDepthThree) {
  PyRef nested(PyCFunction_New(&nested_def, nullptr));
  set_attr("on_write", nested.get());
  log_printf(kLogCore, "outer\n");
  set_attr("on_write", Py_None);
  // outer at depth 1, nested at 2 and 3; the log call seen at depth 3 is dropped.
  EXPECT_EQ(written(), "outer\nnested\nnested\n");
  // The third nested call's message, logged at depth 3, is dropped, so no fourth write runs.
  ASSERT_EQ(nested_calls, 3);
  EXPECT_EQ(depth_seen[0], 1);
  EXPECT_EQ(depth_seen[1], 2);
  EXPECT_EQ(depth_seen[2], 3);
}

TEST_F(DiagnosticLog, FileSwitchedOffDuringItsOwnWriteStaysAliveForTheMessage) {
  PyRef drop(PyCFunction_New(&drop_def, nullptr));
  set_attr("on_write", drop.get());
  // drop_log releases the last reference during the write; the message and its flush still arrive,
  // so log_printf keeps the object alive for the whole call.
  log_.reset();  // the log now holds the only reference
  log_printf(kLogCore, "last\n");
  EXPECT_EQ(log_file, nullptr);
  int flushes = 0;
  EXPECT_EQ(written(&flushes), "last\n");
  EXPECT_EQ(flushes, 1);
}

TEST_F(DiagnosticLog, FormatsPercentsAndAddresses) {
  // kLogPathnames is off, so this format is never processed.
  log_printf(kLogPathnames, "%%%%%%%%%%%%%%%%%%%%%% off by default\n");
  log_printf(kLogCore, "%%%%%%%%%%%%%%%%%%%%%% RETURNING TRUE!!!!!!!!!!!!!!!!!!!!!\n");
  int x = 0;
  char expected[64];
  snprintf(expected, sizeof expected, "at %p\n", static_cast<void*>(&x));
  // The 22 percent signs in the format collapse to 11.
  std::string want = std::string(11, '%') + " RETURNING TRUE!!!!!!!!!!!!!!!!!!!!!\n" + expected;
  log_printf(kLogCore, "at %p\n", static_cast<void*>(&x));
  // check_str(nullptr) prints as "(NULL)"; 1L << 40 = 1099511627776 checks that %ld reads a full
  // long.
  log_printf(kLogCore, "%s|%d|%ld|%i\n", check_str(nullptr), -3, 1L << 40, 7);
  want += "(NULL)|-3|1099511627776|7\n";
  EXPECT_EQ(written(), want);
}

TEST(DiagnosticLogHelpers, CheckStr) {
  const char* s = "text";
  EXPECT_EQ(check_str(s), s);
  EXPECT_STREQ(check_str(nullptr), "(NULL)");
}

}  // namespace
