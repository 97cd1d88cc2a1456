// The breakpoint methods: their arguments parsed and applied to the tracer's
// breakpoint store.
#include "breakpoints/breakpoints.h"
#include "core/methods.h"
#include "core/tracer.h"
#include "support/diagnostic_log.h"

namespace vigil {

namespace {

// The condition argument of set_break: None gives NULL; a string (or unicode in the
// default encoding) gives its text; anything else raises. 0 with an exception set.
int cond_text(PyObject* cond, const char** text) {
  *text = nullptr;
  // None means no condition: the result is 1 with `*text` left NULL.
  if (cond == Py_None) return 1;
#if VIGIL_SUBTYPE_CHECKS
  // Builds with subtype checks also accept str and unicode subclasses; the other build accepts
  // exact types only.
  const bool textual = PyString_Check(cond) || PyUnicode_Check(cond);
#else
  const bool textual = PyString_CheckExact(cond) || PyUnicode_CheckExact(cond);
#endif
  if (!textual) {
    PyErr_SetString(PyExc_TypeError, "tracer_set_break: cond must be a string or None");
    return 0;
  }
  char* s = nullptr;
  // For unicode, the text is that of its default-encoded form, so a character outside that
  // encoding fails here rather than later.
  if (PyString_AsStringAndSize(cond, &s, nullptr) < 0) return 0;  // embedded NUL, encoding error
  *text = s;
  return 1;
}

}  // namespace

// Parses filename, line, enabled, temporary, condition and ignore count, and answers the id that
// set_break gives as a Python int.
VIGIL_METHOD(method_set_break) {
  // Like every method here, it returns NULL at once when require_init fails, before any argument
  // is parsed.
  if (!require_init()) return nullptr;
  log_printf(kLogCore, "SETTING BREAK\n");
  const char* filename = nullptr;
  int lineno = 0, enabled = 0, temporary = 0, ignore_count = 0;
  PyObject* cond = nullptr;
  // In "siiiOi" the condition is taken as any object ("O") so that cond_text can accept None,
  // which an "s" code would reject.
  if (!PyArg_ParseTuple(args, "siiiOi:tracer_set_break", &filename, &lineno, &enabled, &temporary, &cond,
                        &ignore_count))
    return nullptr;
  log_printf(kLogCore, "  line = %d, filename = %s\n", lineno, check_str(filename));
  // The condition's text is borrowed from `cond`, which the argument tuple keeps alive.
  const char* cond_str = nullptr;
  if (!cond_text(cond, &cond_str)) return nullptr;
  int id = set_break(&tracer.breakpoints, filename, lineno, enabled, temporary, cond_str, ignore_count);
  // An id of -1 is reported as out of memory; any other value, zero included, is handed back as
  // the id.
  if (id == -1) {
    set_out_of_memory();
    return nullptr;
  }
  return PyInt_FromLong(id);
}

VIGIL_METHOD(method_clear_breaks) {
  if (!require_init()) return nullptr;
  const char* filename = nullptr;
  int lineno = 0;
  if (!PyArg_ParseTuple(args, "si:tracer_clear_breaks", &filename, &lineno)) return nullptr;
  clear_breaks(&tracer.breakpoints, filename, lineno);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_enable_breaks) {
  if (!require_init()) return nullptr;
  const char* filename = nullptr;
  int lineno = 0, enabled = 0;
  if (!PyArg_ParseTuple(args, "sii:tracer_enable_breaks", &filename, &lineno, &enabled)) return nullptr;
  enable_breaks(&tracer.breakpoints, filename, lineno, enabled);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_ignore_breaks) {
  if (!require_init()) return nullptr;
  const char* filename = nullptr;
  int lineno = 0, ignore_count = 0;
  if (!PyArg_ParseTuple(args, "sii:tracer_ignore_breaks", &filename, &lineno, &ignore_count)) return nullptr;
  ignore_breaks(&tracer.breakpoints, filename, lineno, ignore_count);
  Py_RETURN_NONE;
}

// Unlike set_break, the condition here is parsed with "s", so None is rejected with a TypeError
// and the text may hold no NUL.
VIGIL_METHOD(method_set_breaks_cond) {
  if (!require_init()) return nullptr;
  const char* filename = nullptr;
  const char* cond = nullptr;
  int lineno = 0;
  if (!PyArg_ParseTuple(args, "sis:tracer_set_breaks_cond", &filename, &lineno, &cond)) return nullptr;
  set_breaks_cond(&tracer.breakpoints, filename, lineno, cond);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_clear_all_breaks) {
  if (!require_init()) return nullptr;
  clear_all_breaks(&tracer.breakpoints);
  Py_RETURN_NONE;
}

VIGIL_METHOD(method_get_breaks) {
  if (!require_init()) return nullptr;
  const char* filename = nullptr;
  int lineno = 0;
  if (!PyArg_ParseTuple(args, "si:tracer_get_breaks", &filename, &lineno)) return nullptr;
  // The result of get_breaks is returned as it stands, so a NULL from it passes its exception to
  // the caller.
  return get_breaks(&tracer.breakpoints, filename, lineno);
}

VIGIL_METHOD(method_get_file_breaks) {
  if (!require_init()) return nullptr;
  const char* filename = nullptr;
  if (!PyArg_ParseTuple(args, "s:tracer_get_file_breaks", &filename)) return nullptr;
  return get_file_breaks(&tracer.breakpoints, filename);
}

VIGIL_METHOD(method_break_here) {
  if (!require_init()) return nullptr;
  PyObject* frame = nullptr;
  // "O!" with PyFrame_Type rejects anything but a frame with a TypeError before break_here sees
  // it.
  if (!PyArg_ParseTuple(args, "O!:break_here", &PyFrame_Type, &frame)) return nullptr;
  // The third argument is 0 here, whereas the trace path passes 1 where its comment says the hit
  // is counted.
  PyObject* answer = break_here(&tracer.breakpoints, frame, 0) ? Py_True : Py_False;
  // True and False are shared objects; the caller gets a reference of its own, so one is added.
  Py_INCREF(answer);
  return answer;
}

}  // namespace vigil
