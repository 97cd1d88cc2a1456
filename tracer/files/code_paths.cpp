// Code object -> full path table, and the lookup of a function's containing class.
//
// Frames carry only the name their code was compiled under: relative, ending in
// .pyc, stale after the file moved, or a pseudo name. The table remembers, per code
// object, the full path of the file it came from; it holds one reference to each
// code object it knows, so an address used as a key can't be reused while its entry
// lives. Code objects referenced by nothing but the table are dropped every
// kCollectPeriod calls.
#include "files/code_paths.h"

#include "support/diagnostic_log.h"
#include "platform/file_system.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace vigil {

uint64_t code_path_lookups = 0;
uint64_t full_path_requests = 0;

namespace {

constexpr int32_t kCollectPeriod = 5000;
constexpr int kCollectPassKeys = 100;
constexpr int kMaxRegisterDepth = 10;
constexpr const char kStringPseudoName[] = "<string>";

// Names under which code runs that came from no file.
bool is_pseudo_filename(const char* name) {
  static constexpr const char* kPseudoNames[] = {"<string>", "<freeze>", "<lambda>", "<stdin>"};
  if (name == nullptr || name[0] != '<') return false;
  for (const char* pseudo : kPseudoNames)
    if (strcmp(name, pseudo) == 0) return true;
  return false;
}

// A Python long holding the code object's address.
PyObject* co_key(PyCodeObject* co) {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(co)));
}

const char* entry_pathname(PyObject* entry) {
  if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1) return nullptr;
  PyObject* path = PyTuple_GET_ITEM(entry, 0);
  return PyString_Check(path) ? PyString_AS_STRING(path) : nullptr;
}

// Drops, in passes of at most kCollectPassKeys, the entries whose code object only
// the table references. The keys of a pass are gathered first and deleted after the
// walk over the dictionary has ended.
void collect_garbage(CodePathTable* table) {
  if (++table->collect_count < kCollectPeriod) return;
  table->collect_count = 0;
  bool full_pass = true;
  while (table->filename_for_co != nullptr && full_pass) {
    PyObject* dict = table->filename_for_co;
    PyObject* garbage[kCollectPassKeys];
    int count = 0;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (count < kCollectPassKeys && PyDict_Next(dict, &pos, &key, &value)) {
      auto* co = static_cast<PyObject*>(PyLong_AsVoidPtr(key));
      if (co == nullptr) {
        PyErr_Clear();
        continue;
      }
      if (Py_REFCNT(co) == 1) {
        Py_INCREF(key);
        garbage[count++] = key;
      }
    }
    full_pass = count == kCollectPassKeys;
    for (int i = 0; i < count; i++) {
      auto* co = static_cast<PyObject*>(PyLong_AsVoidPtr(garbage[i]));
      // The key goes first: an entry must never outlive the reference that keeps
      // its address from being reused.
      if (PyDict_DelItem(dict, garbage[i]) == 0) {
        table->generation = next_generation();
        Py_DECREF(co);
      } else {
        log_printf(kLogPathnames, "FATAL ERROR: UNEXPECTED EXCEPTION in conames, CollectGarbage (PyDict_DelItem)\n");
        PyErr_Clear();
      }
      Py_DECREF(garbage[i]);
    }
  }
}

// The context of one walk over a module's dictionary.
struct RegisterMatching {
  CodePathTable* table;
  const char* pathname;  // borrowed
  PyObject* globals;     // borrowed
  int force;
  // Each class dictionary met, with the smallest depth it was walked at: a walk
  // never repeats one at the same or a greater depth, so classes that refer to one
  // another cost linear time instead of growing with the depth limit's power.
  std::unordered_map<PyObject*, int> walked;
};

int register_matching_dict(RegisterMatching* ctx, PyObject* dict, int depth);

int register_matching_function(RegisterMatching* ctx, PyObject* obj, int depth) {
  if (obj == nullptr || Py_TYPE(obj) != &PyFunction_Type) {
    log_printf(kLogPathnames, "Non-function object passed to RegisterMatchingFunction\n");
    return -1;
  }
  auto* func = reinterpret_cast<PyFunctionObject*>(obj);
  log_printf(kLogPathnames, "RegisterMatchingFunction called on %s; depth = %i\n", check_pystr(func->func_name), depth);
  if (depth >= kMaxRegisterDepth) return 0;
  // Functions imported from other modules keep their own module's path.
  if (PyCode_Check(func->func_code) && func->func_globals == ctx->globals)
    return register_code_path(ctx->table, reinterpret_cast<PyCodeObject*>(func->func_code), ctx->pathname, ctx->force);
  return 0;
}

// The dictionary of a class whose methods are registered with its module.
PyObject* class_dict_to_walk(PyObject* value) {
  if (Py_TYPE(value) == &PyClass_Type) return reinterpret_cast<PyClassObject*>(value)->cl_dict;
#if VIGIL_NEWSTYLE_CLASSES
  // New-style classes defined in Python code; built-in types hold no functions.
  if (PyType_Check(value) && PyType_HasFeature(reinterpret_cast<PyTypeObject*>(value), Py_TPFLAGS_HEAPTYPE))
    return reinterpret_cast<PyTypeObject*>(value)->tp_dict;
#endif
  return nullptr;
}

int register_dict_value(RegisterMatching* ctx, PyObject* value, int depth) {
  if (Py_TYPE(value) == &PyFunction_Type) return register_matching_function(ctx, value, depth + 1);
  if (Py_TYPE(value) == &PyMethod_Type) {
    // A method bound around anything but a Python function has no code to register.
    PyObject* func = PyMethod_GET_FUNCTION(value);
    return Py_TYPE(func) == &PyFunction_Type ? register_matching_function(ctx, func, depth + 1) : 0;
  }
  if (PyObject* class_dict = class_dict_to_walk(value)) return register_matching_dict(ctx, class_dict, depth + 1);
  return 0;
}

int register_matching_dict(RegisterMatching* ctx, PyObject* dict, int depth) {
  log_printf(kLogPathnames, "RegisterMatchingDictValues: obj = %p; pathname = %s; globals = %p\n", dict,
             check_str(ctx->pathname), ctx->globals);
  if (depth >= kMaxRegisterDepth || dict == nullptr || !PyDict_Check(dict)) return 0;
  auto seen = ctx->walked.find(dict);
  if (seen != ctx->walked.end() && seen->second <= depth) return 0;
  ctx->walked[dict] = depth;

  // A snapshot: registering writes the log, which may run Python code.
  PyRef items(PyDict_Items(dict));
  if (!items) return -1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    log_printf(kLogPathnames, "Examining %s: type is %s\n", check_pystr(PyTuple_GET_ITEM(item, 0)),
               Py_TYPE(value)->tp_name);
    const int result = register_dict_value(ctx, value, depth);
    if (result != 0) {
      log_printf(kLogPathnames, "Returning %i from RegisterMatchingDictValues()\n", result);
      return result;
    }
  }
  return 0;
}

// Whether the module's `__file__` (`globals_name`) is the file to name code compiled
// as `code_name`: same base name, or it with a compiled-file letter after it, unless
// the compiled name is an absolute path of a readable file (then that file wins).
bool use_globals_name(const char* globals_name, const char* code_name) {
  const char* slash = strrchr(globals_name, '/');
  const char* globals_base = slash != nullptr ? slash + 1 : globals_name;
  slash = strrchr(code_name, '/');
  const char* code_base = slash != nullptr ? slash + 1 : code_name;
  const size_t n = strlen(code_base);
  if (strncasecmp(globals_base, code_base, n) != 0) return false;
  const char* rest = globals_base + n;
  if (rest[0] != '\0' && !(strchr("oOcC", rest[0]) != nullptr && rest[1] == '\0')) return false;
  return !(code_name[0] == '/' && platform_readable(code_name));
}

PyObject* find_in_class(PyObject* class_obj, PyCodeObject* co, int depth) {
  PyObject* dict = nullptr;
  if (PyClass_Check(class_obj)) dict = reinterpret_cast<PyClassObject*>(class_obj)->cl_dict;
#if VIGIL_NEWSTYLE_CLASSES
  else if (PyType_Check(class_obj)) dict = reinterpret_cast<PyTypeObject*>(class_obj)->tp_dict;
#endif
  if (dict != nullptr && PyDict_Check(dict)) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (Py_TYPE(value) == &PyFunction_Type &&
          reinterpret_cast<PyFunctionObject*>(value)->func_code == reinterpret_cast<PyObject*>(co)) {
        Py_INCREF(class_obj);
        return class_obj;
      }
    }
  }
  Py_RETURN_NONE;
}

bool is_class_like(PyObject* value) {
  if (Py_TYPE(value) == &PyClass_Type) return true;
#if VIGIL_NEWSTYLE_CLASSES
  if (PyType_Check(value)) return true;
#endif
  return false;
}

PyObject* scan_for_containing_class(PyObject* dict, PyCodeObject* co, int depth) {
  if (dict == nullptr || !VIGIL_DICT_CHECK(dict)) Py_RETURN_NONE;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!is_class_like(value)) continue;
    PyObject* found = find_in_class(value, co, depth + 1);
    if (found != Py_None) return found;  // the class, or NULL on error
    Py_DECREF(found);
  }
  Py_RETURN_NONE;
}

}  // namespace

void init_code_paths(CodePathTable* table, FileIdentity* file_identity) {
  table->generation = next_generation();
  // A table initialised before (a repeated init) gives back its code objects.
  if (PyObject* old = table->filename_for_co) {
    table->filename_for_co = nullptr;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(old, &pos, &key, &value)) {
      if (auto* co = static_cast<PyObject*>(PyLong_AsVoidPtr(key))) Py_DECREF(co);
      else PyErr_Clear();
    }
    Py_DECREF(old);
  }
  table->collect_count = 0;
  table->file_identity = file_identity;
  table->codefile[0] = '\0';
  PyObject* filestring = PyString_InternFromString("__file__");
  if (filestring == nullptr) PyErr_Clear();  // find_codefile then looks the name up by text
  PyObject* old_filestring = table->filestring;
  table->filestring = filestring;
  Py_XDECREF(old_filestring);
}

const char* lookup_code_path(CodePathTable* table, PyCodeObject* co) {
  code_path_lookups++;
  PendingExcGuard exc_guard;  // errors here are answers, and the caller's stay pending
  collect_garbage(table);
  if (co == nullptr || table->filename_for_co == nullptr) return nullptr;
  PyRef key(co_key(co));
  if (!key) return nullptr;
  return entry_pathname(PyDict_GetItem(table->filename_for_co, key.get()));
}

int register_code_path(CodePathTable* table, PyCodeObject* co, const char* pathname, int force) {
  if (log_active(kLogPathnames))
    log_printf(kLogPathnames, "Registering %s as pathname for code object %p (%s)\n", check_str(pathname), co,
               co != nullptr ? check_pystr(co->co_name) : check_str(nullptr));
  PendingExcGuard exc_guard;
  collect_garbage(table);
  if (co == nullptr || pathname == nullptr) return -1;
  if (table->filename_for_co == nullptr) {
    table->filename_for_co = PyDict_New();
    if (table->filename_for_co == nullptr) return -1;
  }
  PyObject* dict = table->filename_for_co;
  PyRef key(co_key(co));
  if (!key) return -1;
  if (!force && entry_pathname(PyDict_GetItem(dict, key.get())) != nullptr) return 0;

  PyRef entry(Py_BuildValue("(sO)", pathname, Py_None));
  if (!entry) return -1;
  // Looked up again after the allocations above, which may have run Python code.
  PyObject* previous = PyDict_GetItem(dict, key.get());
  const bool had_entry = previous != nullptr;
  const char* old_path = entry_pathname(previous);
  if (had_entry && (old_path == nullptr || strcmp(old_path, pathname) != 0))
    table->generation = next_generation();
  if (PyDict_SetItem(dict, key.get(), entry.get()) != 0) return -1;
  if (!had_entry) Py_INCREF(co);  // the table's one reference to each code object

  PyObject* consts = co->co_consts;
  if (consts != nullptr && PyTuple_Check(consts)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); i++) {
      PyObject* item = PyTuple_GET_ITEM(consts, i);
      if (PyCode_Check(item) && register_code_path(table, reinterpret_cast<PyCodeObject*>(item), pathname, force) != 0)
        return -1;
    }
  }
  return 0;
}

int register_matching_code(CodePathTable* table, const char* pathname, PyObject* globals, int force) {
  log_printf(kLogPathnames, "RegisterMatchingCodeValues: globals = %p\n", globals);
  if (globals == nullptr || !VIGIL_DICT_CHECK(globals) || pathname == nullptr) return 0;
  PendingExcGuard exc_guard;
  RegisterMatching ctx{table, pathname, globals, force, {}};
  return register_matching_dict(&ctx, globals, 0);
}

const char* find_codefile(CodePathTable* table, PyObject* globals, PyObject* co_filename) {
  const char* globals_name = nullptr;
  if (globals != nullptr && VIGIL_DICT_CHECK(globals)) {
    PyObject* file = table->filestring != nullptr ? PyDict_GetItem(globals, table->filestring)
                                                  : PyDict_GetItemString(globals, "__file__");
    if (file != nullptr && PyString_CheckExact(file)) globals_name = PyString_AS_STRING(file);
  }
  const char* code_name =
      co_filename != nullptr && PyString_CheckExact(co_filename) ? PyString_AS_STRING(co_filename) : nullptr;
  if (is_pseudo_filename(code_name)) return code_name;
  if (globals_name != nullptr && (code_name == nullptr || use_globals_name(globals_name, code_name)))
    return globals_name;
  return code_name != nullptr ? code_name : kStringPseudoName;
}

char* relative_path(CodePathTable* table, PyObject* globals, PyObject* co_filename) {
  if (log_active(kLogPathnames))
    log_printf(kLogPathnames, "get_relative_path(globals = %p, co_filename = %s)\n", globals, check_pystr(co_filename));
  const char* name = find_codefile(table, globals, co_filename);
  const size_t len = strnlen(name, kPathBufSize);
  if (len >= kPathBufSize) {  // refused whole: a cut name could be another file's
    memcpy(table->codefile, kStringPseudoName, sizeof kStringPseudoName);
  } else {
    memcpy(table->codefile, name, len);
    table->codefile[len] = '\0';
  }
  prune_compiled_suffix(table->codefile);
  return table->codefile;
}

const char* frame_full_path(CodePathTable* table, PyObject* f) {
  full_path_requests++;
  if (!is_frame(f)) return "<cframe>";
  auto* frame = reinterpret_cast<PyFrameObject*>(f);
  PyCodeObject* co = frame->f_code;
  const char* found = lookup_code_path(table, co);
  if (log_active(kLogPathnames))
    log_printf(kLogPathnames, "LookupCOPathname(%s) => %s\n", check_pystr(co->co_name), check_str(found));
  if (found != nullptr) return found;
  char* relative = relative_path(table, frame->f_globals, co->co_filename);
  // A pseudo name is no file: made absolute it would name one in the current directory.
  if (is_pseudo_filename(relative)) return relative;
  if (const char* full = get_absname(table->file_identity, relative)) return full;
  log_printf(kLogPathnames, "No full name found for relative name %s\n", relative);
  return relative;
}

const char* resolve_module_path(CodePathTable* table, PyObject* globals, PyObject* co_filename, PyCodeObject* co) {
  const char* relative = relative_path(table, globals, co_filename);
  log_printf(kLogPathnames, "resolving %s\n", relative);
  if (is_pseudo_filename(relative)) return nullptr;
  const char* fullname = get_absname(table->file_identity, relative);
  log_printf(kLogPathnames, "fullname = %s\n", check_str(fullname));
  if (fullname == nullptr) return nullptr;
  if (co != nullptr)
    register_code_path(table, co, fullname, 1);
  else
    register_matching_code(table, fullname, globals, 0);
  return fullname;
}

PyObject* containing_class(PyCodeObject* co, PyObject* module_globals) {
  return scan_for_containing_class(module_globals, co, 0);
}

const char* python_class_name(PyObject* class_obj) {
  if (class_obj == nullptr) return nullptr;
  if (PyClass_Check(class_obj)) {
    PyObject* name = reinterpret_cast<PyClassObject*>(class_obj)->cl_name;
    return name != nullptr && VIGIL_STRING_CHECK(name) ? PyString_AS_STRING(name) : nullptr;
  }
  if (PyType_Check(class_obj)) return reinterpret_cast<PyTypeObject*>(class_obj)->tp_name;
  return nullptr;
}

const char* check_pystr(PyObject* s) {
  if (s == nullptr) return "(NULL PyObject*)";
  if (VIGIL_STRING_CHECK(s)) return check_str(PyString_AS_STRING(s));
  return "(non-PyString PyObject*)";
}

}  // namespace vigil
