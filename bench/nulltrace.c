/* Trace functions that do nothing: the interpreter's own cost of calling a trace
   function on every event, the floor each tracing variant is measured against.
   - install(): a native trace function set with PyEval_SetTrace (floor of c_dispatch);
   - trace(frame, event, arg): a C function for sys.settrace that returns itself, so
     that every frame keeps it (floor of the sys.settrace build). */
#include <Python.h>
#include <frameobject.h>

static PyObject *trace_function; /* the module's attribute "trace" */

static int null_trace(PyObject *obj, PyFrameObject *frame, int what, PyObject *arg) {
  (void)obj; (void)frame; (void)what; (void)arg;
  return 0;
}

static PyObject *install(PyObject *self, PyObject *args) {
  (void)self; (void)args;
  PyEval_SetTrace(null_trace, NULL);
  Py_RETURN_NONE;
}

/* Usable as a threading.settrace hook: installs the native function in the new thread. */
static PyObject *thread_hook(PyObject *self, PyObject *args) {
  (void)self; (void)args;
  PyEval_SetTrace(null_trace, NULL);
  Py_RETURN_NONE;
}

static PyObject *trace(PyObject *self, PyObject *args) {
  (void)self; (void)args;
  Py_INCREF(trace_function);
  return trace_function;
}

static PyMethodDef methods[] = {
    {"install", install, METH_VARARGS, "Install the do-nothing native trace function in this thread."},
    {"thread_hook", thread_hook, METH_VARARGS, "threading.settrace hook installing it in new threads."},
    {"trace", trace, METH_VARARGS, "A do-nothing trace function for sys.settrace: returns itself."},
    {NULL, NULL, 0, NULL}};

PyMODINIT_FUNC initnulltrace(void) {
  PyObject *m = Py_InitModule("nulltrace", methods);
  if (m != NULL) trace_function = PyObject_GetAttrString(m, "trace");
}
