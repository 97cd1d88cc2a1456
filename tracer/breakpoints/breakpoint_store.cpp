// Breakpoint store: the records, the per-line table, the changed list reported to
// the server at every stop, the breakpoint commands and their module methods.
//
// Records are reachable from their line's list in `userbps` (while not deleted) and
// possibly from the changed list. A break-here walk may run Python code (conditions)
// while it stands on a record, so records are never freed while a walk is in
// progress: `__tracer_release_bp` parks them on `released_bps` until the outermost
// walk ends.
#include "breakpoints/breakpoints.h"

#include "support/diagnostic_log.h"
#include "core/tracer.h"
#include "core/methods.h"

#include <cstdlib>
#include <cstring>

namespace {

void set_out_of_memory() { PyErr_SetString(PyExc_MemoryError, "Out of memory"); }

CUt_HashEntry* line_entry(tBpOpsData* data, int lineno) {
  if (data->userbps.findProc == nullptr) return nullptr;  // never initialised
  int32_t key = lineno;
  return CU_FindHashEntry(&data->userbps, &key);
}

bool same_file(const tBp* bp, const char* filename) { return strcmp(bp->user_filename, filename) == 0; }

// Unlinks and releases every record on the line whose file name is `filename`
// (every record when `filename` is NULL); deletes the entry when its list empties.
void clear_line_entry(tBpOpsData* data, CUt_HashEntry* entry, const char* filename) {
  tBp** link = reinterpret_cast<tBp**>(&entry->clientData);
  while (*link != nullptr) {
    tBp* bp = *link;
    if (filename == nullptr || same_file(bp, filename)) {
      *link = bp->next_user;  // bp->next_user stays: a walk standing on bp goes on from it
      __tracer_remove_bp_from_changed(data, bp);
      __tracer_release_bp(data, bp);
    } else {
      link = &bp->next_user;
    }
  }
  if (entry->clientData == nullptr) CU_DeleteHashEntry(entry);
}

// Frees what the store holds; the tables are left empty (and usable), `filestring`
// released. Running it twice is harmless.
void release_store(tBpOpsData* data) {
  __tracer_clear_all_breaks(data);
  // What is left on the changed list are deleted temporary breakpoints, reachable
  // from nowhere else: free them rather than drop them.
  __tracer_clear_changed_bps(data);
  __tracer_clear_loaded_modules(data);
  clear_ref(&data->filestring);
}

bool store_initialised(const tBpOpsData* data) { return data->userbps.findProc != nullptr; }

// Appends `item` (a new reference, may be NULL) to `list`; false when either failed.
bool append_new(PyObject* list, PyObject* item) {
  PyRef owned(item);
  return owned && PyList_Append(list, owned.get()) == 0;
}

}  // namespace

// ---- records and lists ----

tBp* __tracer_create_bp(tBpOpsData* data, const char* user_filename, int lineno, int enabled, int temporary,
                        const char* cond, int ignore_count) {
  // The id is used up even when creation fails.
  int32_t id = data->next_bp_id;
  data->next_bp_id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);

  tBp* bp = static_cast<tBp*>(calloc(1, sizeof(tBp)));
  if (bp == nullptr) return nullptr;
  bp->id = id;
  bp->lineno = lineno;
  // A flag is a truth value: 256 must not read as "off" through its low byte.
  bp->enabled = enabled != 0;
  bp->temporary = temporary != 0;
  bp->ignore_count = ignore_count;
  bp->user_filename = strdup(user_filename);
  if (cond != nullptr) bp->cond = strdup(cond);
  if (bp->user_filename == nullptr || (cond != nullptr && bp->cond == nullptr)) {
    __tracer_free_bp(bp);
    return nullptr;
  }
  return bp;
}

void __tracer_free_bp(tBp* bp) {
  if (bp == nullptr) return;
  free(bp->user_filename);
  free(bp->module_filename);
  free(bp->cond);
  Py_XDECREF(bp->cond_code);  // a code object: releasing it runs no Python code
  free(bp);
}

int __tracer_add_userbp(tBpOpsData* data, tBp* bp) {
  int32_t key = bp->lineno;
  int is_new = 0;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->userbps, &key, &is_new);
  if (entry == nullptr) return 0;
  data->match_generation = next_generation();
  bp->next_user = static_cast<tBp*>(entry->clientData);
  entry->clientData = bp;
  return 1;
}

void __tracer_del_userbp(tBpOpsData* data, tBp* bp) {
  CUt_HashEntry* entry = line_entry(data, bp->lineno);
  if (entry == nullptr) return;
  for (tBp** link = reinterpret_cast<tBp**>(&entry->clientData); *link != nullptr; link = &(*link)->next_user) {
    if (*link == bp) {
      *link = bp->next_user;  // bp->next_user stays for a walk standing on bp
      if (entry->clientData == nullptr) CU_DeleteHashEntry(entry);
      return;
    }
  }
}

tBp* __tracer_line_bps(tBpOpsData* data, int lineno) {
  CUt_HashEntry* entry = line_entry(data, lineno);
  return entry != nullptr ? static_cast<tBp*>(entry->clientData) : nullptr;
}

void __tracer_add_changed_bp(tBpOpsData* data, tBp* bp) {
  if (bp->changed || bp->released) return;
  bp->changed = 1;
  bp->next_changed = data->changed_bps;
  data->changed_bps = bp;
}

void __tracer_remove_bp_from_changed(tBpOpsData* data, tBp* bp) {
  if (!bp->changed) return;
  for (tBp** link = &data->changed_bps; *link != nullptr; link = &(*link)->next_changed) {
    if (*link == bp) {
      *link = bp->next_changed;
      break;
    }
  }
  bp->next_changed = nullptr;
  bp->changed = 0;
}

void __tracer_clear_changed_bps(tBpOpsData* data) {
  tBp* bp = data->changed_bps;
  data->changed_bps = nullptr;
  while (bp != nullptr) {
    tBp* next = bp->next_changed;
    bp->next_changed = nullptr;
    bp->changed = 0;
    if (bp->deleted) __tracer_release_bp(data, bp);
    bp = next;
  }
}

void __tracer_release_bp(tBpOpsData* data, tBp* bp) {
  if (bp == nullptr || bp->released) return;
  if (data->walk_depth <= 0) {
    __tracer_free_bp(bp);
    return;
  }
  bp->released = 1;
  bp->changed = 0;
  bp->next_changed = data->released_bps;
  data->released_bps = bp;
}

void __tracer_begin_bp_walk(tBpOpsData* data) { data->walk_depth++; }

void __tracer_end_bp_walk(tBpOpsData* data) {
  if (--data->walk_depth > 0) return;
  data->walk_depth = 0;
  tBp* bp = data->released_bps;
  data->released_bps = nullptr;
  while (bp != nullptr) {
    tBp* next = bp->next_changed;
    __tracer_free_bp(bp);
    bp = next;
  }
}

PyObject* __tracer_python_bp_data(tBp* bp) {
  PyObject* t = Py_BuildValue("(siiiizii)", bp->user_filename, bp->lineno, bp->id, bp->enabled != 0,
                              bp->temporary != 0, bp->cond, bp->ignore_count, bp->hit_count);
  if (t == nullptr) set_out_of_memory();
  return t;
}

PyObject* __tracer_get_changed_bps_lists(tBpOpsData* data) {
  PyRef deleted(PyList_New(0));
  PyRef changed(PyList_New(0));
  bool ok = deleted && changed;
  for (tBp* bp = data->changed_bps; ok && bp != nullptr; bp = bp->next_changed) {
    ok = bp->deleted ? append_new(deleted.get(), PyInt_FromLong(bp->id))
                     : append_new(changed.get(), __tracer_python_bp_data(bp));
  }
  PyObject* result = ok ? PyTuple_Pack(2, deleted.get(), changed.get()) : nullptr;
  if (result == nullptr) {
    set_out_of_memory();  // the changed list stays for the next stop
    return nullptr;
  }
  __tracer_clear_changed_bps(data);
  return result;
}

// ---- lifecycle ----

void __tracer_init_bp_ops_data(tBpOpsData* data, tCOPathnameTable* co_pathname_table) {
  if (store_initialised(data)) release_store(data);  // a second init must not leak the first
  data->match_generation = next_generation();
  CU_InitHashTable(&data->userbps, kCUIntKeys);
  data->changed_bps = nullptr;
  data->next_bp_id = 1;
  CU_InitHashTable(&data->loaded_modules, kCUStringKeys);
  data->co_pathname_table = co_pathname_table;
  data->filestring = PyString_InternFromString("__file__");
  if (data->filestring == nullptr) PyErr_Clear();  // module transfer then looks the key up by text
}

// Ids start again at 1; the changed list is dropped unreported (its deleted records freed).
void __tracer_clear_bp_ops_data(tBpOpsData* data, tCOPathnameTable* co_pathname_table) {
  __tracer_init_bp_ops_data(data, co_pathname_table);
}

// ---- commands ----

int __tracer_set_break(tBpOpsData* data, const char* filename, int lineno, int enabled, int temporary,
                       const char* cond, int ignore_count) {
  tBp* bp = __tracer_create_bp(data, filename, lineno, enabled, temporary, cond, ignore_count);
  if (bp == nullptr) return -1;
  if (!__tracer_add_userbp(data, bp)) {
    __tracer_free_bp(bp);
    return -1;
  }
  if (!__tracer_find_bp_filename_synonyms(data, bp)) {
    __tracer_del_userbp(data, bp);
    __tracer_release_bp(data, bp);
    return -1;
  }
  return bp->id;
}

void __tracer_clear_breaks(tBpOpsData* data, const char* filename, int lineno) {
  CUt_HashEntry* entry = line_entry(data, lineno);
  if (entry != nullptr) clear_line_entry(data, entry, filename);
}

void __tracer_enable_breaks(tBpOpsData* data, const char* filename, int lineno, int enabled) {
  data->match_generation = next_generation();
  for (tBp* bp = __tracer_line_bps(data, lineno); bp != nullptr; bp = bp->next_user)
    if (same_file(bp, filename)) bp->enabled = enabled != 0;
}

void __tracer_ignore_breaks(tBpOpsData* data, const char* filename, int lineno, int ignore_count) {
  for (tBp* bp = __tracer_line_bps(data, lineno); bp != nullptr; bp = bp->next_user)
    if (same_file(bp, filename)) bp->ignore_count = ignore_count;
}

void __tracer_set_breaks_cond(tBpOpsData* data, const char* filename, int lineno, const char* cond) {
  for (tBp* bp = __tracer_line_bps(data, lineno); bp != nullptr; bp = bp->next_user) {
    if (!same_file(bp, filename)) continue;
    free(bp->cond);
    // A failed copy leaves the breakpoint without a condition.
    bp->cond = (cond != nullptr && cond[0] != '\0') ? strdup(cond) : nullptr;
    clear_ref(&bp->cond_code);
  }
}

void __tracer_clear_all_breaks(tBpOpsData* data) {
  CUt_HashSearch search;
  for (CUt_HashEntry* entry = CU_FirstHashEntry(&data->userbps, &search); entry != nullptr;
       entry = CU_NextHashEntry(&search)) {
    clear_line_entry(data, entry, nullptr);  // deletes the entry just returned: allowed
  }
  CU_DeleteHashTable(&data->userbps);
  CU_InitHashTable(&data->userbps, kCUIntKeys);
}

PyObject* __tracer_get_breaks(tBpOpsData* data, const char* filename, int lineno) {
  PyRef list(PyList_New(0));
  if (!list) {
    set_out_of_memory();
    return nullptr;
  }
  for (tBp* bp = __tracer_line_bps(data, lineno); bp != nullptr; bp = bp->next_user) {
    if (!same_file(bp, filename)) continue;
    if (!append_new(list.get(), Py_BuildValue("(iiizii)", bp->id, bp->enabled != 0, bp->temporary != 0,
                                              bp->cond, bp->ignore_count, bp->hit_count))) {
      set_out_of_memory();
      return nullptr;
    }
  }
  return list.release();
}

PyObject* __tracer_get_file_breaks(tBpOpsData* data, const char* filename) {
  PyRef list(PyList_New(0));
  if (!list) {
    set_out_of_memory();
    return nullptr;
  }
  CUt_HashSearch search;
  for (CUt_HashEntry* entry = CU_FirstHashEntry(&data->userbps, &search); entry != nullptr;
       entry = CU_NextHashEntry(&search)) {
    for (tBp* bp = static_cast<tBp*>(entry->clientData); bp != nullptr; bp = bp->next_user) {
      if (!same_file(bp, filename)) continue;
      if (!append_new(list.get(), Py_BuildValue("(iiiizii)", bp->lineno, bp->id, bp->enabled != 0,
                                                bp->temporary != 0, bp->cond, bp->ignore_count,
                                                bp->hit_count))) {
        set_out_of_memory();
        return nullptr;
      }
    }
  }
  return list.release();
}

// ---- module methods ----

namespace {

// The condition argument of set_break: None gives NULL; a string (or unicode in the
// default encoding) gives its text; anything else raises. 0 with an exception set.
int cond_text(PyObject* cond, const char** text) {
  *text = nullptr;
  if (cond == Py_None) return 1;
#if VIGIL_SUBTYPE_CHECKS
  const bool textual = PyString_Check(cond) || PyUnicode_Check(cond);
#else
  const bool textual = PyString_CheckExact(cond) || PyUnicode_CheckExact(cond);
#endif
  if (!textual) {
    PyErr_SetString(PyExc_TypeError, "tracer_set_break: cond must be a string or None");
    return 0;
  }
  char* s = nullptr;
  if (PyString_AsStringAndSize(cond, &s, nullptr) < 0) return 0;  // embedded NUL, encoding error
  *text = s;
  return 1;
}

}  // namespace

VIGIL_METHOD(_tracer_set_break) {
  if (!__tracer_require_init()) return nullptr;
  do_dprintf(kDPrintfCore, "SETTING BREAK\n");
  const char* filename = nullptr;
  int lineno = 0, enabled = 0, temporary = 0, ignore_count = 0;
  PyObject* cond = nullptr;
  if (!PyArg_ParseTuple(args, "siiiOi:tracer_set_break", &filename, &lineno, &enabled, &temporary, &cond,
                        &ignore_count))
    return nullptr;
  do_dprintf(kDPrintfCore, "  line = %d, filename = %s\n", lineno, check_str(filename));
  // The condition's text is borrowed from `cond`, which the argument tuple keeps alive.
  const char* cond_str = nullptr;
  if (!cond_text(cond, &cond_str)) return nullptr;
  int id = __tracer_set_break(&gSelf.bp_ops_data, filename, lineno, enabled, temporary, cond_str, ignore_count);
  if (id == -1) {
    set_out_of_memory();
    return nullptr;
  }
  return PyInt_FromLong(id);
}

VIGIL_METHOD(_tracer_clear_breaks) {
  if (!__tracer_require_init()) return nullptr;
  const char* filename = nullptr;
  int lineno = 0;
  if (!PyArg_ParseTuple(args, "si:tracer_clear_breaks", &filename, &lineno)) return nullptr;
  __tracer_clear_breaks(&gSelf.bp_ops_data, filename, lineno);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_enable_breaks) {
  if (!__tracer_require_init()) return nullptr;
  const char* filename = nullptr;
  int lineno = 0, enabled = 0;
  if (!PyArg_ParseTuple(args, "sii:tracer_enable_breaks", &filename, &lineno, &enabled)) return nullptr;
  __tracer_enable_breaks(&gSelf.bp_ops_data, filename, lineno, enabled);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_ignore_breaks) {
  if (!__tracer_require_init()) return nullptr;
  const char* filename = nullptr;
  int lineno = 0, ignore_count = 0;
  if (!PyArg_ParseTuple(args, "sii:tracer_ignore_breaks", &filename, &lineno, &ignore_count)) return nullptr;
  __tracer_ignore_breaks(&gSelf.bp_ops_data, filename, lineno, ignore_count);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_set_breaks_cond) {
  if (!__tracer_require_init()) return nullptr;
  const char* filename = nullptr;
  const char* cond = nullptr;
  int lineno = 0;
  if (!PyArg_ParseTuple(args, "sis:tracer_set_breaks_cond", &filename, &lineno, &cond)) return nullptr;
  __tracer_set_breaks_cond(&gSelf.bp_ops_data, filename, lineno, cond);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_clear_all_breaks) {
  if (!__tracer_require_init()) return nullptr;
  __tracer_clear_all_breaks(&gSelf.bp_ops_data);
  Py_RETURN_NONE;
}

VIGIL_METHOD(_tracer_get_breaks) {
  if (!__tracer_require_init()) return nullptr;
  const char* filename = nullptr;
  int lineno = 0;
  if (!PyArg_ParseTuple(args, "si:tracer_get_breaks", &filename, &lineno)) return nullptr;
  return __tracer_get_breaks(&gSelf.bp_ops_data, filename, lineno);
}

VIGIL_METHOD(_tracer_get_file_breaks) {
  if (!__tracer_require_init()) return nullptr;
  const char* filename = nullptr;
  if (!PyArg_ParseTuple(args, "s:tracer_get_file_breaks", &filename)) return nullptr;
  return __tracer_get_file_breaks(&gSelf.bp_ops_data, filename);
}

VIGIL_METHOD(wrap_break_here) {
  if (!__tracer_require_init()) return nullptr;
  PyObject* frame = nullptr;
  if (!PyArg_ParseTuple(args, "O!:break_here", &PyFrame_Type, &frame)) return nullptr;
  PyObject* answer = __tracer_break_here(&gSelf.bp_ops_data, frame, 0) ? Py_True : Py_False;
  Py_INCREF(answer);
  return answer;
}
