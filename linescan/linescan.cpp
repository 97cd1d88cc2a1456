// linescan: finds where lines start in a text, read in place without copying.
//
// A text is a unicode string (read as Py_UNICODE units), an 8-bit string, or any
// object offering one readable buffer segment (mmap, buffer, bytearray, array), read
// as bytes. Offsets count units of the text's kind. 8-bit text breaks lines at CR
// and LF, unicode text wherever the interpreter's line-break test says so; CR LF is
// one break either way.
#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const char kBadTextMsg[] = "buffer must be a str, unicode, or mmap object";
const char kBadOffsetMsg[] = "Offset is invalid";

// Below this many lines a dict grows in a few cheap steps within the caches; above,
// a scan into an empty dict sizes it once.
const size_t kPresizeMinLines = 1024;

struct Decref {
  void operator()(PyObject* obj) const { Py_DECREF(obj); }
};
using Ref = std::unique_ptr<PyObject, Decref>;

struct Text {
  const void* units;
  Py_ssize_t length;
  bool is_unicode;
  // The storage of a buffer object can move or vanish whenever Python code runs.
  bool is_buffer;
};

bool GetTextBuffer(PyObject* obj, Text* text) {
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
// Every unicode line break is a control character or lies above ASCII; the cheap
// range test spares the table look-up for ordinary characters.
inline bool may_break(Py_UNICODE c) { return c < 0x20 || c >= 0x80; }
inline bool is_break(Py_UNICODE c) { return may_break(c) && Py_UNICODE_ISLINEBREAK(c); }

// Where the machine allows, 64 bytes of text are tested at once: `block_bits` has a
// bit for each unit of the block at `u` that may be a break (for 8-bit text: is one).
#if defined(__SSE2__)
template <class Unit>
constexpr bool kBlocks = sizeof(Unit) == 1 || sizeof(Unit) == 4;

uint64_t block_bits(const unsigned char* u) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  __m128i found[4];
  for (int i = 0; i < 4; i++) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u) + i);
    found[i] = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
  }
  // Most blocks of a long line hold no break: one test says so.
  __m128i any = _mm_or_si128(_mm_or_si128(found[0], found[1]), _mm_or_si128(found[2], found[3]));
  if (_mm_movemask_epi8(any) == 0) return 0;
  uint64_t bits = 0;
  for (int i = 0; i < 4; i++) bits |= uint64_t(unsigned(_mm_movemask_epi8(found[i]))) << (16 * i);
  return bits;
}

// Used for 4-byte units only (kBlocks): an interpreter built with 2-byte unicode tests
// its text unit by unit.
uint64_t block_bits(const Py_UNICODE* u) {
  // c < 0x20 || c >= 0x80 as one signed comparison: adding 0x7fffffe0 moves
  // 0x20..0x7f to the bottom of the signed range and every other unit above it.
  const __m128i shift = _mm_set1_epi32(0x7fffffe0);
  const __m128i top = _mm_set1_epi32(static_cast<int>(0x8000005fu));
  __m128i found[4];
  for (int i = 0; i < 4; i++) {
    __m128i v = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u) + i), shift);
    found[i] = _mm_cmpgt_epi32(v, top);
  }
  __m128i any = _mm_or_si128(_mm_or_si128(found[0], found[1]), _mm_or_si128(found[2], found[3]));
  if (_mm_movemask_epi8(any) == 0) return 0;
  uint64_t bits = 0;
  for (int i = 0; i < 4; i++) {
    bits |= uint64_t(unsigned(_mm_movemask_ps(_mm_castsi128_ps(found[i])))) << (4 * i);
  }
  return bits;
}
#else
template <class Unit>
constexpr bool kBlocks = false;
template <class Unit>
uint64_t block_bits(const Unit*) { return 0; }
#endif

template <class Unit>
constexpr Py_ssize_t kBlockUnits = 64 / sizeof(Unit);

// The first line break in [p, end), or `end` (or `p` when at or beyond `end`).
template <class Unit>
Py_ssize_t find_break(const Unit* u, Py_ssize_t p, Py_ssize_t end) {
  if constexpr (kBlocks<Unit>) {
    for (; end - p >= kBlockUnits<Unit>; p += kBlockUnits<Unit>) {
      for (uint64_t bits = block_bits(u + p); bits != 0; bits &= bits - 1) {
        Py_ssize_t b = p + __builtin_ctzll(bits);
        if (is_break(u[b])) return b;
      }
    }
  }
  for (; p < end; p++) {
    if (is_break(u[p])) return p;
  }
  return p;
}

// The line start after the break at `b`; a CR LF pair counts once when both lie
// before `end`.
template <class Unit>
Py_ssize_t after_break(const Unit* u, Py_ssize_t b, Py_ssize_t end) {
  return u[b] == '\r' && b + 1 < end && u[b + 1] == '\n' ? b + 2 : b + 1;
}

// Calls `visit` with every line start after a break in [0, end), in order. Blocks
// are tested once for all the breaks in them, not once per line.
template <class Unit, class Visit>
void for_each_line_start(const Unit* u, Py_ssize_t end, Visit visit) {
  Py_ssize_t p = 0;
  if constexpr (kBlocks<Unit>) {
    // The last line start found: the LF of a CR LF pair before it is passed over.
    Py_ssize_t next = 0;
    for (; end - p >= kBlockUnits<Unit>; p += kBlockUnits<Unit>) {
      for (uint64_t bits = block_bits(u + p); bits != 0; bits &= bits - 1) {
        Py_ssize_t b = p + __builtin_ctzll(bits);
        if (b < next || !is_break(u[b])) continue;
        next = after_break(u, b, end);
        visit(next);
      }
    }
    if (next > p) p = next;
  }
  while ((p = find_break(u, p, end)) < end) {
    p = after_break(u, p, end);
    visit(p);
  }
}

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
  Py_ssize_t b = find_break(u, offset, length);
  return b == length ? length : after_break(u, b, length);
}

bool store_line_start(PyObject* dict, Py_ssize_t pos, long lineno) {
  Ref key(PyInt_FromSsize_t(pos));
  if (key == nullptr) return false;
  Ref value(PyInt_FromLong(lineno));
  return value != nullptr && PyDict_SetItem(dict, key.get(), value.get()) == 0;
}

// A dict grows in steps as entries arrive, moving every entry at each step; for a
// long text that costs more than the stores themselves. The interpreter can only
// make a new dict of a given size, so an empty dict takes over the (equally empty)
// table of one made to hold `entries` without growing. Returns the number of slots,
// or 0 when the dict keeps its table (it then grows by itself).
size_t presize_empty_dict(PyObject* dict, size_t entries) {
  // A table grows when two thirds full.
  Ref sized(_PyDict_NewPresized(entries + entries / 2 + 1));
  if (sized == nullptr) {
    PyErr_Clear();
    return 0;
  }
  // Checked only now: making the dict may have collected garbage and run finalisers.
  auto* to = reinterpret_cast<PyDictObject*>(dict);
  auto* from = reinterpret_cast<PyDictObject*>(sized.get());
  if (to->ma_fill != 0 || to->ma_table != to->ma_smalltable) return 0;
  if (from->ma_table == from->ma_smalltable) return 0;
  to->ma_table = from->ma_table;
  to->ma_mask = from->ma_mask;
  from->ma_table = from->ma_smalltable;  // still all empty slots
  from->ma_mask = PyDict_MINSIZE - 1;
  return static_cast<size_t>(to->ma_mask) + 1;
}

// Stores starts[i] = i + 2 in the order of a table of `slots` slots. An int's hash is
// its value, so a line start's slot is its offset modulo `slots`, and the line starts
// of a long text sweep the table once every `slots` units: stored in text order,
// nearly every store lands in a part of the table the caches no longer hold. Taking
// the sweeps side by side, one window of slots at a time, writes the table front to
// back instead.
bool store_by_slot(PyObject* dict, const std::vector<uint32_t>& starts, size_t slots) {
  const size_t kWindow = 1024;
  const size_t n = starts.size();
  std::vector<size_t> next;  // per sweep, its first entry not stored yet
  std::vector<size_t> stop;
  try {
    for (size_t i = 0; i < n; i = stop.back()) {
      size_t j = i;
      while (j < n && starts[j] / slots == starts[i] / slots) j++;
      next.push_back(i);
      stop.push_back(j);
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  for (size_t window_end = kWindow; window_end < slots + kWindow; window_end += kWindow) {
    for (size_t sweep = 0; sweep < next.size(); sweep++) {
      size_t& i = next[sweep];
      for (; i < stop[sweep] && starts[i] % slots < window_end; i++) {
        if (!store_line_start(dict, starts[i], static_cast<long>(i) + 2)) return false;
      }
    }
  }
  return true;
}

// Storing into the dict may release a value whose finaliser runs Python code (or
// compare a stored key by Python code), which could resize or close a buffer object:
// its storage is fetched again then.
bool refresh_text(PyObject* obj, Text* text, Py_ssize_t* end) {
  if (!text->is_buffer) return true;
  if (!GetTextBuffer(obj, text)) return false;
  if (*end > text->length) *end = text->length;
  return true;
}

template <class Unit>
bool scan_line_starts(PyObject* obj, Text* text, PyObject* dict, Py_ssize_t* pos, Py_ssize_t end,
                      long lineno) {
  Py_ssize_t p = *pos;
  bool ok = true;
  while (ok && p < end) {
    const Unit* u = static_cast<const Unit*>(text->units);
    p = find_break(u, p, end);
    if (p >= end) break;
    p = after_break(u, p, end);
    ok = store_line_start(dict, p, ++lineno) && refresh_text(obj, text, &end);
  }
  *pos = p;
  return ok;
}

// A scan of [0, end) into an empty dict stores only new int keys with new int values:
// nothing it stores replaces a value or compares keys by Python code. So the line
// starts are gathered in one pass first, and the dict is then sized once for all of
// them. The text is not read after the pass (making the sized table may collect
// garbage and run Python code).
template <class Unit>
bool scan_into_empty_dict(const Text& text, PyObject* dict, Py_ssize_t end) {
  std::vector<uint32_t> starts;  // offsets are C ints
  try {
    for_each_line_start(static_cast<const Unit*>(text.units), end,
                        [&](Py_ssize_t start) { starts.push_back(static_cast<uint32_t>(start)); });
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  size_t slots = 0;
  if (starts.size() >= kPresizeMinLines) slots = presize_empty_dict(dict, starts.size() + 1);
  if (!store_line_start(dict, 0, 1)) return false;
  if (slots != 0) return store_by_slot(dict, starts, slots);
  long lineno = 1;
  for (uint32_t start : starts) {
    if (!store_line_start(dict, start, ++lineno)) return false;
  }
  return true;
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
  Text text;
  if (!GetTextBuffer(obj, &text)) return nullptr;
  Py_ssize_t end = max_pos > text.length ? text.length : max_pos;
  Py_ssize_t pos = start;
  long lineno;
  if (start == -1) {
    if (PyDict_Size(dict) == 0) {
      bool ok = text.is_unicode ? scan_into_empty_dict<Py_UNICODE>(text, dict, end)
                                : scan_into_empty_dict<unsigned char>(text, dict, end);
      return ok ? PyLong_FromSsize_t(end > 0 ? end : 0) : nullptr;
    }
    pos = 0;
    lineno = 1;
    if (!store_line_start(dict, 0, 1)) return nullptr;
  } else {
    // A start at or beyond the end of the range (even beyond the text) scans nothing
    // and is handed back once the dict confirms it; negative offsets start no line.
    if (start < 0) return no_line_start(start);
    if (pos == end) return PyInt_FromSsize_t(pos);
    Ref key(PyInt_FromLong(start));
    if (key == nullptr) return nullptr;
    PyObject* value = PyDict_GetItem(dict, key.get());
    if (value == nullptr) return no_line_start(start);
    Py_INCREF(value);  // converting runs code that may change the dict
    Ref held(value);
    lineno = PyInt_AsLong(value);
    if (lineno == -1 && PyErr_Occurred()) return nullptr;
  }
  // Python code may have run since the text was classified: a buffer may have shrunk,
  // and the range with it.
  if (!refresh_text(obj, &text, &end)) return nullptr;
  bool ok = text.is_unicode ? scan_line_starts<Py_UNICODE>(obj, &text, dict, &pos, end, lineno)
                            : scan_line_starts<unsigned char>(obj, &text, dict, &pos, end, lineno);
  return ok ? PyLong_FromSsize_t(pos) : nullptr;
}

// Classifies the text and checks that `offset` lies inside it.
bool text_at_offset(PyObject* args, Text* text, int* offset) {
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
  Text text;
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
  Text text;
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
