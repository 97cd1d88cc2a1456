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

using namespace vigil;

namespace {

PyObject* fuzz_globals = nullptr;
PyObject* fuzz_consts = nullptr;
PyObject* fuzz_names = nullptr;
PyObject* fuzz_varnames = nullptr;
PyObject* fuzz_cellvars = nullptr;
PyObject* empty_tuple = nullptr;
PyObject* fuzz_filename = nullptr;
PyObject* fuzz_name = nullptr;
PyObject* exc_values[4] = {};

void setup() {
  Py_InitializeEx(0);
  fuzz_globals = PyDict_New();
  PyDict_SetItemString(fuzz_globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* os = PyImport_ImportModule("os");
  PyDict_SetItemString(fuzz_globals, "os", os);
  PyDict_SetItemString(fuzz_globals, "MyError", PyExc_LookupError);
  fuzz_consts =
      Py_BuildValue("(OOOi)", Py_None, PyExc_ValueError, PyTuple_Pack(2, PyExc_KeyError, PyExc_ValueError), 1);
  fuzz_names = Py_BuildValue("(sssssss)", "ValueError", "KeyError", "os", "error", "MyError", "missing", "path");
  fuzz_varnames = Py_BuildValue("(ss)", "a", "b");
  fuzz_cellvars = Py_BuildValue("(s)", "c");
  empty_tuple = PyTuple_New(0);
  fuzz_filename = PyString_FromString("<fuzz>");
  fuzz_name = PyString_FromString("fuzzed");
  exc_values[0] = PyObject_CallFunction(PyExc_ValueError, const_cast<char*>("s"), "v");
  exc_values[1] = PyObject_CallFunction(PyExc_KeyError, const_cast<char*>("s"), "k");
  exc_values[2] = PyExc_OSError;
  Py_INCREF(exc_values[2]);
  exc_values[3] = PyObject_CallFunction(PyExc_IndexError, const_cast<char*>("s"), "i");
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
  const CodeByte* start = data + pos;
  const CodeByte* end = data + size;
  for (const CodeByte* p = start; p < end;) {
    const CodeByte* before = p;
    uint32_t arg = 0;
    peek_op(p, end);
    if (next_op(&p, end, &arg) < 0) break;
    if (p <= before) __builtin_trap();
  }

  PyObject* code_str = PyString_FromStringAndSize(reinterpret_cast<const char*>(start), end - start);
  PyCodeObject* code =
      PyCode_New(0, 2, 16, CO_OPTIMIZED | CO_NEWLOCALS, code_str, fuzz_consts, fuzz_names, fuzz_varnames, empty_tuple,
                 fuzz_cellvars, fuzz_filename, fuzz_name, 1, PyString_FromString(""));
  Py_DECREF(code_str);
  if (code == nullptr) {
    PyErr_Clear();
    return 0;
  }
  PyFrameObject* f = PyFrame_New(PyThreadState_GET(), code, fuzz_globals, nullptr);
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
  PyObject* exc = exc_values[(flags >> 2) & 3];
  exception_handled(f, nullptr, exc, flags & 1, (flags >> 1) & 1);
  PyObject* ignores = PyDict_New();
  PyDict_SetItem(ignores, reinterpret_cast<PyObject*>(f->f_code), Py_True);
  exception_handled(f, ignores, exc, 0, 0);
  Py_DECREF(ignores);
  if (PyErr_Occurred()) __builtin_trap();  // the analysis never leaves an exception behind

  f->f_iblock = 0;
  Py_DECREF(f);
  return 0;
}
