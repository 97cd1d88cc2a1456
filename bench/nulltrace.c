/* A native trace function that does nothing: installed with PyEval_SetTrace. */
#include <Python.h>
#include <frameobject.h>

static int null_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
  (void)obj; (void)frame; (void)what; (void)arg;
  return 0;
}

static PyObject *install(PyObject *self, PyObject *args) {
  (void)self; (void)args;
  PyEval_SetTrace(null_trace, NULL);
  Py_RETURN_NONE;
}

/* Usable as a threading.settrace hook: installs itself in the new thread. */
static PyObject *thread_hook(PyObject *self, PyObject *args) {
  (void)self; (void)args;
  PyEval_SetTrace(null_trace, NULL);
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"install", install, METH_VARARGS, "Install the do-nothing trace function in this thread."},
    {"thread_hook", thread_hook, METH_VARARGS, "threading.settrace hook installing it in new threads."},
    {NULL, NULL, 0, NULL}};

PyMODINIT_FUNC initnulltrace(void) { Py_InitModule("nulltrace", methods); }
