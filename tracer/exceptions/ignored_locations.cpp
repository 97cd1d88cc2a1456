// Ignored exception locations (line number -> file names), the ignored-handlers test,
// and the traceback helpers that find where an exception was raised.
#include "exceptions/exceptions.h"

#include <cstdlib>
#include <cstring>

namespace vigil {

namespace {

// A chain that is not made of real traceback objects could loop; stop after this many links.
constexpr long kMaxForeignTracebackLinks = 1L << 20;

void free_filter_list(IgnoredLocation* exc) {
  while (exc != nullptr) {
    IgnoredLocation* next = exc->next_exc;
    free_ignored_location(exc);
    exc = next;
  }
}

PyObject* get_attr_string(PyObject* o, const char* name) {
  return PyObject_GetAttrString(o, const_cast<char*>(name));
}

// The next link of a traceback chain, new reference; NULL when there is none. A link
// whose "tb_next" cannot be read ends the chain (that error is dropped: the walk has
// found its last link, which is still a valid answer).
PyObject* next_tb_link(PyObject* item) {
  if (PyTraceBack_Check(item)) {
    PyObject* next = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(item)->tb_next);
    Py_XINCREF(next);
    return next;
  }
  PyObject* next = get_attr_string(item, "tb_next");
  if (next == nullptr) PyErr_Clear();
  if (next == Py_None) {
    Py_DECREF(next);
    return nullptr;
  }
  return next;
}

// The last link of a traceback chain (new reference), or NULL for NULL/None.
PyObject* last_tb_link(PyObject* traceback) {
  if (traceback == nullptr || traceback == Py_None) return nullptr;
  PyRef cur = PyRef::borrow(traceback);
  long foreign_links = 0;
  for (;;) {
    if (!PyTraceBack_Check(cur.get()) && ++foreign_links > kMaxForeignTracebackLinks) break;
    PyObject* next = next_tb_link(cur.get());
    if (next == nullptr) break;
    cur.reset(next);
  }
  return cur.release();
}

// The line a traceback link recorded for its frame: tb_lineno of a real traceback, else a
// readable int attribute "tb_lineno", else the frame's current line.
int tb_link_line(PyObject* link, PyObject* frame) {
  if (PyTraceBack_Check(link)) return reinterpret_cast<PyTracebackObject*>(link)->tb_lineno;
  PyRef line(get_attr_string(link, "tb_lineno"));
  if (line && PyInt_Check(line.get())) return static_cast<int>(PyInt_AS_LONG(line.get()));
  PyErr_Clear();
  return is_frame(frame) ? frame_current_line(reinterpret_cast<PyFrameObject*>(frame)) : -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Ignored exception locations: line number -> list of file names.

void init_ignored_locations(HashTable* ignored_locations) { init_hash_table(ignored_locations, kIntKeys); }

void clear_ignored_locations(HashTable* ignored_locations) {
  if (ignored_locations->find_proc == nullptr) {  // never initialised
    init_ignored_locations(ignored_locations);
    return;
  }
  HashSearch search;
  for (HashEntry* e = first_hash_entry(ignored_locations, &search); e != nullptr; e = next_hash_entry(&search)) {
    free_filter_list(static_cast<IgnoredLocation*>(e->value));
    e->value = nullptr;
  }
  delete_hash_table(ignored_locations);
  init_ignored_locations(ignored_locations);
}

void free_ignored_location(IgnoredLocation* exc) {
  if (exc == nullptr) return;
  free(exc->module_filename);
  free(exc);
}

IgnoredLocation* find_ignored_location(HashTable* ignored_locations, FileIdentity* file_identity, const char* filename,
                                       int lineno) {
  if (filename == nullptr || ignored_locations->find_proc == nullptr) return nullptr;
  HashEntry* entry = find_hash_entry(ignored_locations, &lineno);
  if (entry == nullptr) return nullptr;
  for (auto* exc = static_cast<IgnoredLocation*>(entry->value); exc != nullptr; exc = exc->next_exc) {
    if (is_same_file(file_identity, filename, exc->module_filename)) return exc;
  }
  return nullptr;
}

IgnoredLocation* add_ignored_location(HashTable* ignored_locations, FileIdentity* file_identity, const char* filename,
                                      int lineno) {
  if (filename == nullptr) return nullptr;
  if (IgnoredLocation* existing = find_ignored_location(ignored_locations, file_identity, filename, lineno))
    return existing;
  auto* exc = static_cast<IgnoredLocation*>(malloc(sizeof(IgnoredLocation)));
  if (exc == nullptr) return nullptr;
  exc->lineno = lineno;
  exc->next_exc = nullptr;
  exc->module_filename = strdup(filename);
  if (exc->module_filename == nullptr) {
    free(exc);
    return nullptr;
  }
  int is_new = 0;
  HashEntry* entry = create_hash_entry(ignored_locations, &lineno, &is_new);
  if (entry == nullptr) {
    set_out_of_memory();
    free_ignored_location(exc);
    return nullptr;
  }
  if (is_new) entry->value = nullptr;
  exc->next_exc = static_cast<IgnoredLocation*>(entry->value);
  entry->value = exc;
  return exc;
}

void remove_ignored_location(HashTable* ignored_locations, const char* filename, int lineno) {
  if (filename == nullptr || ignored_locations->find_proc == nullptr) return;
  HashEntry* entry = find_hash_entry(ignored_locations, &lineno);
  if (entry == nullptr) return;
  // Exact spelling only: removal needs the name as it was registered.
  IgnoredLocation* prev = nullptr;
  for (auto* exc = static_cast<IgnoredLocation*>(entry->value); exc != nullptr; prev = exc, exc = exc->next_exc) {
    if (strcmp(exc->module_filename, filename) != 0) continue;
    if (prev != nullptr) {
      prev->next_exc = exc->next_exc;
    } else {
      entry->value = exc->next_exc;
      if (entry->value == nullptr) delete_hash_entry(entry);
    }
    free_ignored_location(exc);
    return;
  }
}

// The routine IndexError that ends every iteration over an sre_parse SubPattern (the
// sequence protocol catches it in C, so no Python handler is ever seen for it).
int is_sre_parse_index_error(const char* filename, int lineno) {
  static constexpr char kSreParse[] = "sre_parse.py";
  constexpr size_t kLen = sizeof(kSreParse) - 1;
  if (filename == nullptr || lineno != VIGIL_SRE_PARSE_LINE) return 0;
  size_t n = strlen(filename);
  return n >= kLen && strcmp(filename + n - kLen, kSreParse) == 0 ? 1 : 0;
}

namespace {

// Dictionaries up to this many slots are searched by a scan of their keys.
constexpr Py_ssize_t kMaxScannedSlots = 64;

// Whether two distinct code objects may compare equal: the fields the interpreter's
// comparison tests that are cheap to read. Equal code hashes equal, so a key found
// equal is the one the dictionary would find.
bool code_may_equal(PyCodeObject* a, PyCodeObject* b) {
  return a->co_argcount == b->co_argcount && a->co_nlocals == b->co_nlocals && a->co_flags == b->co_flags &&
         a->co_firstlineno == b->co_firstlineno && PyString_Check(a->co_code) && PyString_Check(b->co_code) &&
         PyString_GET_SIZE(a->co_code) == PyString_GET_SIZE(b->co_code) &&
         memcmp(PyString_AS_STRING(a->co_code), PyString_AS_STRING(b->co_code), PyString_GET_SIZE(a->co_code)) == 0;
}

// The answer of the dictionary look-ups of `f` and its code in a small dictionary whose
// keys are all frames and code objects: 1 or 0, or -1 when the scan cannot tell. A code
// object hashes by value (its name, bytecode, constants and names, each time), which
// made the look-up the largest cost of every exception a session saw.
int scan_ignored_handlers(PyFrameObject* f, PyDictObject* dict) {
  if (dict->ma_mask >= kMaxScannedSlots) return -1;
  PyObject* frame = reinterpret_cast<PyObject*>(f);
  PyObject* code = reinterpret_cast<PyObject*>(f->f_code);
  bool candidate = false;  // a code key that may equal f's code
  for (Py_ssize_t i = 0; i <= dict->ma_mask; i++) {
    PyObject* key = dict->ma_table[i].me_value != nullptr ? dict->ma_table[i].me_key : nullptr;
    if (key == nullptr) continue;
    if (key == frame || key == code) return 1;
    if (PyCode_Check(key)) {
      candidate = candidate || code_may_equal(reinterpret_cast<PyCodeObject*>(key), f->f_code);
    } else if (!PyFrame_Check(key)) {
      return -1;  // a key whose comparison could run code
    }
  }
  return candidate ? -1 : 0;
}

}  // namespace

int frame_handlers_ignored(PyFrameObject* f, PyObject* ignores) {
  if (!is_frame(reinterpret_cast<PyObject*>(f)) || ignores == nullptr || !VIGIL_DICT_CHECK(ignores)) return 0;
  const int scanned = scan_ignored_handlers(f, reinterpret_cast<PyDictObject*>(ignores));
  if (scanned >= 0) return scanned;
  if (PyDict_GetItem(ignores, reinterpret_cast<PyObject*>(f->f_code)) != nullptr) return 1;
  return PyDict_GetItem(ignores, reinterpret_cast<PyObject*>(f)) != nullptr ? 1 : 0;
}

int frame_current_line(PyFrameObject* f) {
  // f_lineno is stale in frames that had no line event while traced; the instruction
  // pointer is always current.
  return PyCode_Addr2Line(f->f_code, f->f_lasti);
}

PyObject* find_inner_frame_and_line(PyObject* traceback, int* lineno) {
  *lineno = -1;
  if (traceback == Py_None) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  PyRef last(last_tb_link(traceback));
  if (!last) return nullptr;
  PyObject* frame = PyTraceBack_Check(last.get())
                        ? reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(last.get())->tb_frame)
                        : nullptr;
  if (frame != nullptr) {
    Py_INCREF(frame);
  } else {
    frame = get_attr_string(last.get(), "tb_frame");
    if (frame == nullptr) return nullptr;
  }
  *lineno = tb_link_line(last.get(), frame);
  return frame;
}

PyObject* find_inner_frame(PyObject* traceback) {
  int lineno;
  return find_inner_frame_and_line(traceback, &lineno);
}

}  // namespace vigil
