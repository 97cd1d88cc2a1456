// Placeholder until the line-start scanner lands.
#include <Python.h>
static PyMethodDef LinescanMethods[] = {{nullptr, nullptr, 0, nullptr}};
extern "C" PyMODINIT_FUNC initlinescan() { Py_InitModule4("linescan", LinescanMethods, nullptr, nullptr, PYTHON_API_VERSION); }
