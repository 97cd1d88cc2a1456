// Breakpoint store: the records, the per-line table, the changed list reported to
// the server at every stop and the breakpoint commands.
//
// Records are reachable from their line's list in `userbps` (while not deleted) and
// possibly from the changed list. A break-here walk may run Python code (conditions)
// while it stands on a record, so records are never freed while a walk is in
// progress: `release_breakpoint` parks them on `released_bps` until the outermost
// walk ends.
#include "breakpoints/breakpoints.h"

#include "breakpoints/file_index.h"
#include "support/diagnostic_log.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vigil {

namespace {

HashEntry* line_entry(BreakpointStore* data, int lineno) {
  if (data->userbps.find_proc == nullptr) return nullptr;  // never initialised
  int32_t key = lineno;
  return find_hash_entry(&data->userbps, &key);
}

bool same_file(const Breakpoint* bp, const char* filename) { return strcmp(bp->user_filename, filename) == 0; }

// Unlinks and releases every record on the line whose file name is `filename`
// (every record when `filename` is NULL); deletes the entry when its list empties.
void clear_line_entry(BreakpointStore* data, HashEntry* entry, const char* filename) {
  Breakpoint** link = reinterpret_cast<Breakpoint**>(&entry->value);
  while (*link != nullptr) {
    Breakpoint* bp = *link;
    if (filename == nullptr || same_file(bp, filename)) {
      *link = bp->next_user;  // bp->next_user stays: a walk standing on bp goes on from it
      unmark_changed(data, bp);
      release_breakpoint(data, bp);
    } else {
      link = &bp->next_user;
    }
  }
  if (entry->value == nullptr) delete_hash_entry(entry);
}

// Frees what the store holds; the tables are left empty (and usable), `filestring`
// released. Running it twice is harmless.
void release_store(BreakpointStore* data) {
  clear_all_breaks(data);
  // What is left on the changed list are deleted temporary breakpoints, reachable
  // from nowhere else: free them rather than drop them.
  clear_changed(data);
  clear_loaded_modules(data);
  clear_ref(&data->filestring);
}

bool store_initialised(const BreakpointStore* data) { return data->userbps.find_proc != nullptr; }

// Appends `item` (a new reference, may be NULL) to `list`; false when either failed.
bool append_new(PyObject* list, PyObject* item) {
  PyRef owned(item);
  return owned && PyList_Append(list, owned.get()) == 0;
}

}  // namespace

// ---- records and lists ----

Breakpoint* create_breakpoint(BreakpointStore* data, const char* user_filename, int lineno, int enabled, int temporary,
                              const char* cond, int ignore_count) {
  // The id is used up even when creation fails.
  int32_t id = data->next_bp_id;
  data->next_bp_id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);

  Breakpoint* bp = static_cast<Breakpoint*>(calloc(1, sizeof(Breakpoint)));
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
    free_breakpoint(bp);
    return nullptr;
  }
  return bp;
}

void free_breakpoint(Breakpoint* bp) {
  if (bp == nullptr) return;
  free(bp->user_filename);
  free(bp->module_filename);
  free(bp->cond);
  Py_XDECREF(bp->cond_code);  // a code object: releasing it runs no Python code
  free(bp);
}

int add_to_line(BreakpointStore* data, Breakpoint* bp) {
  int32_t key = bp->lineno;
  int is_new = 0;
  HashEntry* entry = create_hash_entry(&data->userbps, &key, &is_new);
  if (entry == nullptr) return 0;
  data->match_generation = next_generation();
  bp->next_user = static_cast<Breakpoint*>(entry->value);
  entry->value = bp;
  return 1;
}

void remove_from_line(BreakpointStore* data, Breakpoint* bp) {
  HashEntry* entry = line_entry(data, bp->lineno);
  if (entry == nullptr) return;
  for (Breakpoint** link = reinterpret_cast<Breakpoint**>(&entry->value); *link != nullptr;
       link = &(*link)->next_user) {
    if (*link == bp) {
      *link = bp->next_user;  // bp->next_user stays for a walk standing on bp
      if (entry->value == nullptr) delete_hash_entry(entry);
      return;
    }
  }
}

Breakpoint* line_breakpoints(BreakpointStore* data, int lineno) {
  HashEntry* entry = line_entry(data, lineno);
  return entry != nullptr ? static_cast<Breakpoint*>(entry->value) : nullptr;
}

void mark_changed(BreakpointStore* data, Breakpoint* bp) {
  if (bp->changed || bp->released) return;
  bp->changed = 1;
  bp->next_changed = data->changed_bps;
  data->changed_bps = bp;
}

void unmark_changed(BreakpointStore* data, Breakpoint* bp) {
  if (!bp->changed) return;
  for (Breakpoint** link = &data->changed_bps; *link != nullptr; link = &(*link)->next_changed) {
    if (*link == bp) {
      *link = bp->next_changed;
      break;
    }
  }
  bp->next_changed = nullptr;
  bp->changed = 0;
}

void clear_changed(BreakpointStore* data) {
  Breakpoint* bp = data->changed_bps;
  data->changed_bps = nullptr;
  while (bp != nullptr) {
    Breakpoint* next = bp->next_changed;
    bp->next_changed = nullptr;
    bp->changed = 0;
    if (bp->deleted) release_breakpoint(data, bp);
    bp = next;
  }
}

void release_breakpoint(BreakpointStore* data, Breakpoint* bp) {
  if (bp == nullptr || bp->released) return;
  if (data->file_index != nullptr) {
    data->file_index->remove_unresolved(bp);
    if (bp->module_filename != nullptr) data->file_index->count_resolved(bp->lineno, -1);
  }
  if (data->walk_depth <= 0) {
    free_breakpoint(bp);
    return;
  }
  bp->released = 1;
  bp->changed = 0;
  bp->next_changed = data->released_bps;
  data->released_bps = bp;
}

void begin_walk(BreakpointStore* data) { data->walk_depth++; }

void end_walk(BreakpointStore* data) {
  if (--data->walk_depth > 0) return;
  data->walk_depth = 0;
  Breakpoint* bp = data->released_bps;
  data->released_bps = nullptr;
  while (bp != nullptr) {
    Breakpoint* next = bp->next_changed;
    free_breakpoint(bp);
    bp = next;
  }
}

PyObject* breakpoint_tuple(Breakpoint* bp) {
  PyObject* t = Py_BuildValue("(siiiizii)", bp->user_filename, bp->lineno, bp->id, bp->enabled != 0,
                              bp->temporary != 0, bp->cond, bp->ignore_count, bp->hit_count);
  if (t == nullptr) set_out_of_memory();
  return t;
}

PyObject* take_changed_breakpoints(BreakpointStore* data) {
  PyRef deleted(PyList_New(0));
  PyRef changed(PyList_New(0));
  bool ok = deleted && changed;
  for (Breakpoint* bp = data->changed_bps; ok && bp != nullptr; bp = bp->next_changed) {
    ok = bp->deleted ? append_new(deleted.get(), PyInt_FromLong(bp->id))
                     : append_new(changed.get(), breakpoint_tuple(bp));
  }
  PyObject* result = ok ? PyTuple_Pack(2, deleted.get(), changed.get()) : nullptr;
  if (result == nullptr) {
    set_out_of_memory();  // the changed list stays for the next stop
    return nullptr;
  }
  clear_changed(data);
  return result;
}

// ---- lifecycle ----

void init_breakpoint_store(BreakpointStore* data, CodePathTable* code_paths) {
  if (store_initialised(data)) release_store(data);  // a second init must not leak the first
  data->match_generation = next_generation();
  if (data->file_index == nullptr) data->file_index = new (std::nothrow) BreakpointFileIndex();
  init_hash_table(&data->userbps, kIntKeys);
  data->changed_bps = nullptr;
  data->next_bp_id = 1;
  init_hash_table(&data->loaded_modules, kStringKeys);
  data->code_paths = code_paths;
  data->filestring = PyString_InternFromString("__file__");
  if (data->filestring == nullptr) PyErr_Clear();  // module transfer then looks the key up by text
}

// Ids start again at 1; the changed list is dropped unreported (its deleted records freed).
void clear_breakpoint_store(BreakpointStore* data, CodePathTable* code_paths) {
  init_breakpoint_store(data, code_paths);
}

// ---- commands ----

int set_break(BreakpointStore* data, const char* filename, int lineno, int enabled, int temporary, const char* cond,
              int ignore_count) {
  Breakpoint* bp = create_breakpoint(data, filename, lineno, enabled, temporary, cond, ignore_count);
  if (bp == nullptr) return -1;
  if (!add_to_line(data, bp)) {
    free_breakpoint(bp);
    return -1;
  }
  if (!find_breakpoint_module(data, bp)) {
    remove_from_line(data, bp);
    release_breakpoint(data, bp);
    return -1;
  }
  return bp->id;
}

void clear_breaks(BreakpointStore* data, const char* filename, int lineno) {
  HashEntry* entry = line_entry(data, lineno);
  if (entry != nullptr) clear_line_entry(data, entry, filename);
}

void enable_breaks(BreakpointStore* data, const char* filename, int lineno, int enabled) {
  data->match_generation = next_generation();
  for (Breakpoint* bp = line_breakpoints(data, lineno); bp != nullptr; bp = bp->next_user)
    if (same_file(bp, filename)) bp->enabled = enabled != 0;
}

void ignore_breaks(BreakpointStore* data, const char* filename, int lineno, int ignore_count) {
  for (Breakpoint* bp = line_breakpoints(data, lineno); bp != nullptr; bp = bp->next_user)
    if (same_file(bp, filename)) bp->ignore_count = ignore_count;
}

void set_breaks_cond(BreakpointStore* data, const char* filename, int lineno, const char* cond) {
  for (Breakpoint* bp = line_breakpoints(data, lineno); bp != nullptr; bp = bp->next_user) {
    if (!same_file(bp, filename)) continue;
    free(bp->cond);
    // A failed copy leaves the breakpoint without a condition.
    bp->cond = (cond != nullptr && cond[0] != '\0') ? strdup(cond) : nullptr;
    clear_ref(&bp->cond_code);
  }
}

void clear_all_breaks(BreakpointStore* data) {
  HashSearch search;
  for (HashEntry* entry = first_hash_entry(&data->userbps, &search); entry != nullptr;
       entry = next_hash_entry(&search)) {
    clear_line_entry(data, entry, nullptr);  // deletes the entry just returned: allowed
  }
  delete_hash_table(&data->userbps);
  init_hash_table(&data->userbps, kIntKeys);
}

PyObject* get_breaks(BreakpointStore* data, const char* filename, int lineno) {
  PyRef list(PyList_New(0));
  if (!list) {
    set_out_of_memory();
    return nullptr;
  }
  for (Breakpoint* bp = line_breakpoints(data, lineno); bp != nullptr; bp = bp->next_user) {
    if (!same_file(bp, filename)) continue;
    if (!append_new(list.get(), Py_BuildValue("(iiizii)", bp->id, bp->enabled != 0, bp->temporary != 0,
                                              bp->cond, bp->ignore_count, bp->hit_count))) {
      set_out_of_memory();
      return nullptr;
    }
  }
  return list.release();
}

PyObject* get_file_breaks(BreakpointStore* data, const char* filename) {
  PyRef list(PyList_New(0));
  if (!list) {
    set_out_of_memory();
    return nullptr;
  }
  HashSearch search;
  for (HashEntry* entry = first_hash_entry(&data->userbps, &search); entry != nullptr;
       entry = next_hash_entry(&search)) {
    for (Breakpoint* bp = static_cast<Breakpoint*>(entry->value); bp != nullptr; bp = bp->next_user) {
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

}  // namespace vigil
