// linescan: finds where lines start in a text, read in place without copying.
//
// A text is a unicode string (read as Py_UNICODE units), an 8-bit string, or any
// object offering one readable buffer segment (mmap, buffer, bytearray, array), read
// as bytes. Offsets count units of the text's kind. 8-bit text breaks lines at CR
// and LF, unicode text wherever the interpreter's line-break test says so; CR LF is
// one break either way.
#include <Python.h>

namespace {

const char kBadTextMsg[] = "buffer must be a str, unicode, or mmap object";
const char kBadOffsetMsg[] = "Offset is invalid";

struct tText {
  const void* units;
  Py_ssize_t length;
  bool is_unicode;
  // The storage of a buffer object can move or vanish whenever Python code runs.
  bool is_buffer;
};

bool GetTextBuffer(PyObject* obj, tText* text) {
  text->is_unicode = text->is_buffer = false;
  if (PyUnicode_Check(obj)) {
    text->units = PyUnicode_AS_UNICODE(obj);
    text->length = PyUnicode_GET_SIZE(obj);
    text->is_unicode = true;
    return true;
  }
  if (PyString_Check(obj)) {
    text->units = PyString_AS_STRING(obj);
    text->length = PyString_GET_SIZE(obj);
    return true;
  }
  PyBufferProcs* procs = Py_TYPE(obj)->tp_as_buffer;
  if (procs != nullptr && procs->bf_getreadbuffer != nullptr && procs->bf_getsegcount != nullptr &&
      procs->bf_getsegcount(obj, nullptr) == 1) {
    void* units = nullptr;
    Py_ssize_t length = procs->bf_getreadbuffer(obj, 0, &units);
    if (length >= 0) {
      text->units = units;
      text->length = length;
      text->is_buffer = true;
      return true;
    }
  }
  PyErr_SetString(PyExc_TypeError, kBadTextMsg);
  return false;
}

inline bool is_break(unsigned char c) { return c == '\r' || c == '\n'; }
inline bool is_break(Py_UNICODE c) { return (c < 0x20 || c >= 0x80) && Py_UNICODE_ISLINEBREAK(c); }

template <class Unit>
Py_ssize_t prior_line_start(const Unit* u, Py_ssize_t length, Py_ssize_t offset) {
  Py_ssize_t i = offset;
  while (i > 0) {
    Unit c = u[i - 1];
    // Between the CR and LF of a pair is no line start.
    if (is_break(c) && !(c == '\r' && i < length && u[i] == '\n')) break;
    i--;
  }
  return i;
}

template <class Unit>
Py_ssize_t next_line_start(const Unit* u, Py_ssize_t length, Py_ssize_t offset) {
  Py_ssize_t i = offset + 1;
  while (i < length) {
    Unit c = u[i - 1];
    if (is_break(c) && !(c == '\r' && u[i] == '\n')) break;
    i++;
  }
  return i;
}

bool store_line_start(PyObject* dict, Py_ssize_t pos, long lineno) {
  PyObject* key = PyInt_FromSsize_t(pos);
  PyObject* value = key != nullptr ? PyInt_FromLong(lineno) : nullptr;
  bool ok = value != nullptr && PyDict_SetItem(dict, key, value) == 0;
  Py_XDECREF(key);
  Py_XDECREF(value);
  return ok;
}

// Storing into the dict may release a value whose finaliser runs Python code, which
// could resize or close a buffer object: its storage is fetched again then.
bool refresh_text(PyObject* obj, tText* text, Py_ssize_t* end) {
  if (!text->is_buffer) return true;
  if (!GetTextBuffer(obj, text)) return false;
  if (*end > text->length) *end = text->length;
  return true;
}

template <class Unit>
bool scan_line_starts(PyObject* obj, tText* text, PyObject* dict, Py_ssize_t* pos, Py_ssize_t end,
                      long lineno) {
  Py_ssize_t p = *pos;
  bool ok = true;
  while (ok && p < end) {
    const Unit* u = static_cast<const Unit*>(text->units);
    Unit c = u[p];
    if (!is_break(c)) {
      p++;
      continue;
    }
    if (c == '\r' && p + 1 < end && u[p + 1] == '\n') p++;
    p++;
    ok = store_line_start(dict, p, ++lineno) && refresh_text(obj, text, &end);
  }
  *pos = p;
  return ok;
}

PyObject* no_line_start(int pos) {
  PyErr_Format(PyExc_ValueError, "no line starting at %d", pos);
  return nullptr;
}

const char FindLineStarts_doc[] =
    "Find line starts in given range of text, starting at given position\n"
    "and continuing to given max position.  The line starts are written in\n"
    "in dict[pos] = lineno form into the given dict (1=first line) and the\n"
    "ending scan position is returned.  If the starting position = the max\n"
    "position, it is simply returned.";

PyObject* FindLineStarts(PyObject*, PyObject* args) {
  PyObject* obj;
  PyObject* dict;
  int start;
  int max_pos;
  if (!PyArg_ParseTuple(args, "OO!ii", &obj, &PyDict_Type, &dict, &start, &max_pos)) return nullptr;
  tText text;
  if (!GetTextBuffer(obj, &text)) return nullptr;
  Py_ssize_t end = max_pos > text.length ? text.length : max_pos;
  Py_ssize_t pos = start;
  long lineno;
  if (start == -1) {
    pos = 0;
    lineno = 1;
    if (!store_line_start(dict, 0, 1)) return nullptr;
  } else {
    // Only offsets 0..length can start a line (length itself after a final break),
    // whatever the dict holds: anything else would start the scan outside the text.
    if (start < 0 || start > text.length) return no_line_start(start);
    if (pos == end) return PyInt_FromSsize_t(pos);
    PyObject* key = PyInt_FromLong(start);
    if (key == nullptr) return nullptr;
    PyObject* value = PyDict_GetItem(dict, key);
    Py_DECREF(key);
    if (value == nullptr) return no_line_start(start);
    Py_INCREF(value);  // converting runs code that may change the dict
    lineno = PyInt_AsLong(value);
    Py_DECREF(value);
    if (lineno == -1 && PyErr_Occurred()) return nullptr;
  }
  // Python code may have run since the text was classified: a buffer may have shrunk.
  if (!refresh_text(obj, &text, &end)) return nullptr;
  if (pos > text.length) return no_line_start(start);
  bool ok = text.is_unicode ? scan_line_starts<Py_UNICODE>(obj, &text, dict, &pos, end, lineno)
                            : scan_line_starts<unsigned char>(obj, &text, dict, &pos, end, lineno);
  return ok ? PyLong_FromSsize_t(pos) : nullptr;
}

// Classifies the text and checks that `offset` lies inside it.
bool text_at_offset(PyObject* args, tText* text, int* offset) {
  PyObject* obj;
  if (!PyArg_ParseTuple(args, "Oi", &obj, offset) || !GetTextBuffer(obj, text)) return false;
  if (*offset < 0 || *offset >= text->length) {
    PyErr_SetString(PyExc_ValueError, kBadOffsetMsg);
    return false;
  }
  return true;
}

const char FindPriorLineStart_doc[] = "Finds offset of line start containing the given offset";

PyObject* FindPriorLineStart(PyObject*, PyObject* args) {
  tText text;
  int offset;
  if (!text_at_offset(args, &text, &offset)) return nullptr;
  Py_ssize_t i = text.is_unicode
                     ? prior_line_start(static_cast<const Py_UNICODE*>(text.units), text.length, offset)
                     : prior_line_start(static_cast<const unsigned char*>(text.units), text.length, offset);
  return PyInt_FromSsize_t(i);
}

const char FindNextLineStart_doc[] =
    "Finds offset of line start after the given offset,  Returns len(buffer) if\n"
    "offset is on last line";

PyObject* FindNextLineStart(PyObject*, PyObject* args) {
  tText text;
  int offset;
  if (!text_at_offset(args, &text, &offset)) return nullptr;
  Py_ssize_t i = text.is_unicode
                     ? next_line_start(static_cast<const Py_UNICODE*>(text.units), text.length, offset)
                     : next_line_start(static_cast<const unsigned char*>(text.units), text.length, offset);
  return PyInt_FromSsize_t(i);
}

PyMethodDef LinescanMethods[] = {
    {"FindLineStarts", FindLineStarts, METH_VARARGS, FindLineStarts_doc},
    {"FindPriorLineStart", FindPriorLineStart, METH_VARARGS, FindPriorLineStart_doc},
    {"FindNextLineStart", FindNextLineStart, METH_VARARGS, FindNextLineStart_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMODINIT_FUNC initlinescan() {  // PyMODINIT_FUNC is extern "C" in C++
  Py_InitModule4("linescan", LinescanMethods, nullptr, nullptr, PYTHON_API_VERSION);
}
