// The exception methods: the stop mode, the always/never-stop type lists, ignored
// handlers, ignored locations and the catch-info list, set in the tracer's state.
#include "exceptions/exceptions.h"
#include "core/methods.h"
#include "core/tracer.h"
#include "exceptions/handler_cache.h"

namespace vigil {

namespace {

// Stores a tuple setting: NULL for an empty tuple.
void store_type_tuple(PyObject** field, PyObject* types) {
  // The old tuple is released before the new one is stored, so an empty tuple leaves the field
  // NULL: an empty list and a never-set list are kept alike.
  clear_ref(field);
  if (PyTuple_GET_SIZE(types) > 0) replace_ref(field, types);
}

// Returns a new reference in both cases; a NULL field comes back as a fresh empty tuple, so
// setting () and then reading gives ().
PyObject* stored_type_tuple(PyObject* field) {
  if (field != nullptr) {
    Py_INCREF(field);
    return field;
  }
  return PyTuple_New(0);
}

}  // namespace

VIGIL_METHOD(method_set_exception_mode) {
  int mode = 0;
  // Arguments are parsed before the init check, so a non-int argument raises TypeError even before
  // initialisation; the mode is stored without a range check.
  if (!PyArg_ParseTuple(args, "i:tracer_set_exception_mode", &mode) || !require_init()) return nullptr;
  tracer.stop_settings.mode = mode;
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_get_exception_mode) {
  if (!require_init()) return nullptr;
  return PyInt_FromLong(tracer.stop_settings.mode);
}

VIGIL_METHOD(method_ignore_exception_loc) {
  const char* filename = nullptr;
  int lineno = 0;
  int ignore = 0;
  if (!PyArg_ParseTuple(args, "sii:tracer_ignore_exception_loc", &filename, &lineno, &ignore) || !require_init())
    return nullptr;
  // A nonzero flag adds the file and line, passing the file identity along; zero removes them; a
  // failed add is reported as out of memory.
  if (ignore) {
    if (add_ignored_location(&tracer.ignored_locations, tracer.file_identity, filename, lineno) == nullptr) {
      set_out_of_memory();
      return nullptr;
    }
  } else {
    remove_ignored_location(&tracer.ignored_locations, filename, lineno);
  }
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_clear_exception_ignores) {
  if (!require_init()) return nullptr;
  clear_ignored_locations(&tracer.ignored_locations);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_set_always_stop_excepts) {
  PyObject* types = nullptr;
  // "O!" with PyTuple_Type makes a non-tuple argument, such as a list, fail with TypeError before
  // anything is stored.
  if (!PyArg_ParseTuple(args, "O!:set_always_stop_excepts", &PyTuple_Type, &types) || !require_init()) return nullptr;
  store_type_tuple(&tracer.stop_settings.always_stop, types);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_get_always_stop_excepts) {
  if (!PyArg_ParseTuple(args, ":get_always_stop_excepts") || !require_init()) return nullptr;
  return stored_type_tuple(tracer.stop_settings.always_stop);
}

VIGIL_METHOD(method_set_never_stop_excepts) {
  PyObject* types = nullptr;
  if (!PyArg_ParseTuple(args, "O!:set_never_stop_excepts", &PyTuple_Type, &types) || !require_init()) return nullptr;
  store_type_tuple(&tracer.stop_settings.never_stop, types);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_get_never_stop_excepts) {
  if (!PyArg_ParseTuple(args, ":get_never_stop_excepts") || !require_init()) return nullptr;
  return stored_type_tuple(tracer.stop_settings.never_stop);
}

VIGIL_METHOD(method_set_ignored_exception_handlers) {
  PyObject* handlers = nullptr;
  if (!PyArg_ParseTuple(args, "O:set_ignored_exception_handlers", &handlers) || !require_init()) return nullptr;
  // Any object is accepted here, None included; the previous handlers object is released before
  // the new one is stored.
  clear_ref(&tracer.stop_settings.ignored_handlers);
  replace_ref(&tracer.stop_settings.ignored_handlers, handlers);
  propagation_memo().note_event();  // a verdict reached under the old handlers does not carry over
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_set_exc_catch_info_list) {
  PyObject* list = nullptr;
  if (!PyArg_ParseTuple(args, "O!:set_exc_catch_info_list", &PyList_Type, &list) || !require_init()) return nullptr;
  // A nonzero result from set_catch_info_list fails the call with nullptr and no exception of its
  // own.
  if (set_catch_info_list(&tracer.catch_info, list) != 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace vigil
