// libFuzzer target: the handler analysis's bytecode reader on arbitrary code.
//
// The input becomes a code object's co_code and the try blocks of a frame running it:
//   byte 0      flags: bit 0 explicit_only, bit 1 leaf_only, bits 2-3 which exception
//   byte 1      number of active SETUP_EXCEPT blocks (at most CO_MAXBLOCKS)
//   2 bytes     handler offset per block (little endian; may point anywhere)
//   the rest    the bytecode
// The frame has names, constants, fast locals and a cell that the clause loads can
// reach, so that well-formed clauses are evaluated and malformed ones are rejected.
// Every read must stay inside the code string: AddressSanitizer watches.
#include "exceptions/exceptions.h"
#include "exceptions/handler_analysis.h"

#include <Python.h>
#include <frameobject.h>
#include <opcode.h>

#include <cstdint>
#include <cstring>

namespace {

PyObject* gGlobals = nullptr;
PyObject* gConsts = nullptr;
PyObject* gNames = nullptr;
PyObject* gVarnames = nullptr;
PyObject* gCellvars = nullptr;
PyObject* gEmpty = nullptr;
PyObject* gFilename = nullptr;
PyObject* gName = nullptr;
PyObject* gExcValues[4] = {};

void setup() {
  Py_InitializeEx(0);
  gGlobals = PyDict_New();
  PyDict_SetItemString(gGlobals, "__builtins__", PyEval_GetBuiltins());
  PyObject* os = PyImport_ImportModule("os");
  PyDict_SetItemString(gGlobals, "os", os);
  PyDict_SetItemString(gGlobals, "MyError", PyExc_LookupError);
  gConsts = Py_BuildValue("(OOOi)", Py_None, PyExc_ValueError, PyTuple_Pack(2, PyExc_KeyError, PyExc_ValueError), 1);
  gNames = Py_BuildValue("(sssssss)", "ValueError", "KeyError", "os", "error", "MyError", "missing", "path");
  gVarnames = Py_BuildValue("(ss)", "a", "b");
  gCellvars = Py_BuildValue("(s)", "c");
  gEmpty = PyTuple_New(0);
  gFilename = PyString_FromString("<fuzz>");
  gName = PyString_FromString("fuzzed");
  gExcValues[0] = PyObject_CallFunction(PyExc_ValueError, const_cast<char*>("s"), "v");
  gExcValues[1] = PyObject_CallFunction(PyExc_KeyError, const_cast<char*>("s"), "k");
  gExcValues[2] = PyExc_OSError;
  Py_INCREF(gExcValues[2]);
  gExcValues[3] = PyObject_CallFunction(PyExc_IndexError, const_cast<char*>("s"), "i");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int flags = data[0];
  int nblocks = data[1] % (CO_MAXBLOCKS + 1);
  size_t pos = 2;
  int handlers[CO_MAXBLOCKS];
  for (int i = 0; i < nblocks; i++) {
    if (pos + 2 > size) {
      nblocks = i;
      break;
    }
    handlers[i] = data[pos] | (data[pos + 1] << 8);
    pos += 2;
  }

  // The decoder on its own, over the whole string: it must always move forward and stop.
  const tPycByte* start = data + pos;
  const tPycByte* end = data + size;
  for (const tPycByte* p = start; p < end;) {
    const tPycByte* before = p;
    uint32_t arg = 0;
    __peek_pyc_op(p, end);
    if (__get_next_pyc_op(&p, end, &arg) < 0) break;
    if (p <= before) __builtin_trap();
  }

  PyObject* code_str = PyString_FromStringAndSize(reinterpret_cast<const char*>(start), end - start);
  PyCodeObject* code = PyCode_New(0, 2, 16, CO_OPTIMIZED | CO_NEWLOCALS, code_str, gConsts, gNames, gVarnames,
                                  gEmpty, gCellvars, gFilename, gName, 1, PyString_FromString(""));
  Py_DECREF(code_str);
  if (code == nullptr) {
    PyErr_Clear();
    return 0;
  }
  PyFrameObject* f = PyFrame_New(PyThreadState_GET(), code, gGlobals, nullptr);
  Py_DECREF(code);
  if (f == nullptr) {
    PyErr_Clear();
    return 0;
  }
  Py_INCREF(PyExc_ValueError);
  f->f_localsplus[0] = PyExc_ValueError;  // a
  f->f_localsplus[1] = PyInt_FromLong(5);   // b: not an exception class
  f->f_localsplus[2] = PyCell_New(PyExc_KeyError);  // the cell of c
  f->f_iblock = nblocks;
  for (int i = 0; i < nblocks; i++) {
    f->f_blockstack[i].b_type = SETUP_EXCEPT;
    f->f_blockstack[i].b_handler = handlers[i];
    f->f_blockstack[i].b_level = 0;
  }
  PyObject* exc = gExcValues[(flags >> 2) & 3];
  __tracer_exc_handled(f, nullptr, exc, flags & 1, (flags >> 1) & 1);
  PyObject* ignores = PyDict_New();
  PyDict_SetItem(ignores, reinterpret_cast<PyObject*>(f->f_code), Py_True);
  __tracer_exc_handled(f, ignores, exc, 0, 0);
  Py_DECREF(ignores);
  if (PyErr_Occurred()) __builtin_trap();  // the analysis never leaves an exception behind

  f->f_iblock = 0;
  Py_DECREF(f);
  return 0;
}
