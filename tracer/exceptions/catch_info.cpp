// Catch-info list: which functions print the exceptions that reach them, and whether the
// function's own handler or its caller does the printing. Used in the "stop where the
// program prints the exception" mode. The lookup side never raises: any failure while
// matching a frame counts as "no catch-info", so the frame does not print.
#include "exceptions/exceptions.h"
#include "files/code_paths.h"

#include <cstring>

namespace vigil {

namespace {

// The cached attribute/key name *py_name (created from c_name on first use); NULL on failure.
PyObject* cached_name(PyObject** py_name, const char* c_name) {
  if (*py_name == nullptr) *py_name = PyString_InternFromString(c_name);
  return *py_name;
}

PyObject* get_attrib(PyObject* obj, PyObject** py_name, const char* c_name) {
  PyObject* name = cached_name(py_name, c_name);
  return name != nullptr ? PyObject_GetAttr(obj, name) : nullptr;
}

// -1 (exception set) when the attribute cannot be read or tested, else its truth value.
int get_boolean_attrib(PyObject* o, PyObject* name) {
  PyRef v(PyObject_GetAttr(o, name));
  if (!v) return -1;
  return PyObject_IsTrue(v.get());
}

int get_prints_and_parent(CatchInfoTable* d, PyObject* catch_info, int* prints, int* parent) {
  PyObject* prints_name = cached_name(&d->syms.prints, "prints");
  if (prints_name == nullptr || (*prints = get_boolean_attrib(catch_info, prints_name)) < 0) return -1;
  PyObject* parent_name = cached_name(&d->syms.parent, "parent");
  if (parent_name == nullptr || (*parent = get_boolean_attrib(catch_info, parent_name)) < 0) return -1;
  return 0;
}

bool is_star(PyObject* s) { return PyString_GET_SIZE(s) == 1 && PyString_AS_STRING(s)[0] == '*'; }

bool same_text(PyObject* s, const char* text) {
  size_t n = strlen(text);
  return static_cast<size_t>(PyString_GET_SIZE(s)) == n && memcmp(PyString_AS_STRING(s), text, n) == 0;
}

int mod_name_matches(CatchInfoTable* d, PyObject* pattern, PyFrameObject* frame) {
  if (pattern == nullptr || !VIGIL_STRING_CHECK(pattern) || !is_frame(reinterpret_cast<PyObject*>(frame))) return 0;
  if (is_star(pattern)) return 1;
  PyObject* key = cached_name(&d->syms.name_key, "__name__");
  if (key == nullptr) return -1;
  PyObject* name = frame->f_globals != nullptr ? PyDict_GetItem(frame->f_globals, key) : nullptr;
  if (name == nullptr || !VIGIL_STRING_CHECK(name)) return 0;
  return PyString_GET_SIZE(name) == PyString_GET_SIZE(pattern) &&
                 memcmp(PyString_AS_STRING(name), PyString_AS_STRING(pattern), PyString_GET_SIZE(pattern)) == 0
             ? 1
             : 0;
}

int containing_class_matches(CatchInfoTable* d, PyObject* catch_info, PyFrameObject* frame) {
  PyRef pattern(get_attrib(catch_info, &d->syms.containing_class, "containing_class"));
  if (!pattern) return -1;
  if (!VIGIL_STRING_CHECK(pattern.get()) || !is_frame(reinterpret_cast<PyObject*>(frame))) return 0;
  if (is_star(pattern.get())) return 1;
  PyRef cls(containing_class(frame->f_code, frame->f_globals));
  if (!cls) return -1;
  if (cls.get() == Py_None) return 0;
  const char* name = python_class_name(cls.get());
  return name != nullptr && same_text(pattern.get(), name) ? 1 : 0;
}

// 1: prints && !parent (wanted_parent 0) or prints && parent (wanted_parent 1).
unsigned char catch_info_says(CatchInfoTable* d, PyFrameObject* frame, int wanted_parent) {
  PendingExcGuard pending;  // catch-info attributes are Python objects: keep the program's state
  PyRef info(find_catch_info(d, frame));
  if (!info) return 0;
  int prints = 0;
  int parent = 0;
  if (get_prints_and_parent(d, info.get(), &prints, &parent) < 0) {
    PyErr_Clear();
    return 0;
  }
  return prints && (parent ? 1 : 0) == wanted_parent ? 1 : 0;
}

}  // namespace

void init_catch_info(CatchInfoTable* d) {
  // The blank state is all NULL; whatever an earlier life of the tracer left is released.
  clear_ref(&d->exc_info_for_frame);
  clear_ref(&d->catch_info_dict);
  clear_ref(&d->syms.co_name);
  clear_ref(&d->syms.mod_name);
  clear_ref(&d->syms.prints);
  clear_ref(&d->syms.parent);
}

void reset_catch_info(CatchInfoTable* d) {
  // The catch-info list stays in force until the next method_set_exc_catch_info_list.
  clear_ref(&d->exc_info_for_frame);
  clear_ref(&d->syms.co_name);
  clear_ref(&d->syms.mod_name);
  clear_ref(&d->syms.prints);
  clear_ref(&d->syms.parent);
}

int set_catch_info_list(CatchInfoTable* d, PyObject* list) {
  clear_ref(&d->catch_info_dict);
  if (list == nullptr || !VIGIL_LIST_CHECK(list)) return 0;
  Py_ssize_t n = PyList_Size(list);
  if (n < 0) return -1;
  if (n == 0) return 0;
  d->catch_info_dict = PyDict_New();
  if (d->catch_info_dict == nullptr) return -1;
  PyRef dict = PyRef::borrow(d->catch_info_dict);  // attribute reads may run code that replaces it
  // The list's length is read again each time: attribute reads may change it.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    PyRef co_name(get_attrib(item.get(), &d->syms.co_name, "co_name"));
    if (!co_name) return -1;
    PyObject* entries = PyDict_GetItem(dict.get(), co_name.get());
    if (entries == nullptr) {
      PyRef fresh(PyList_New(0));
      if (!fresh || PyDict_SetItem(dict.get(), co_name.get(), fresh.get()) < 0) return -1;
      entries = fresh.get();  // the dictionary holds it now
    }
    if (PyList_Append(entries, item.get()) < 0) return -1;
  }
  return 0;
}

PyObject* find_catch_info(CatchInfoTable* d, PyFrameObject* frame) {
  if (d->catch_info_dict == nullptr || !is_frame(reinterpret_cast<PyObject*>(frame))) return nullptr;
  PyRef entries = PyRef::borrow(PyDict_GetItem(d->catch_info_dict, frame->f_code->co_name));
  if (!entries) return nullptr;
  if (!VIGIL_LIST_CHECK(entries.get())) {
    PyErr_Clear();
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); i++) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(entries.get(), i));
    PyRef mod_name(get_attrib(item.get(), &d->syms.mod_name, "mod_name"));
    int m = mod_name ? mod_name_matches(d, mod_name.get(), frame) : -1;
    if (m == 1) m = containing_class_matches(d, item.get(), frame);
    if (m < 0) {
      // A broken item ends the search: later items are not consulted.
      PyErr_Clear();
      return nullptr;
    }
    if (m == 1) return item.release();
  }
  return nullptr;
}

unsigned char frame_prints_exc(CatchInfoTable* d, PyFrameObject* frame) { return catch_info_says(d, frame, 0); }

unsigned char parent_frame_prints_exc(CatchInfoTable* d, PyFrameObject* frame) { return catch_info_says(d, frame, 1); }

}  // namespace vigil
