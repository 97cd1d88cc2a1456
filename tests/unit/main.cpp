// Unit tests run inside an embedded interpreter: parts of the tracer call into it.
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  PyEval_InitThreads();
  int rc = RUN_ALL_TESTS();
  Py_Finalize();
  return rc;
}
