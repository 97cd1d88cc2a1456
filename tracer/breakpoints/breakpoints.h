// Breakpoint store, breakpoint file resolution and the break-here decision.
#ifndef BPOPS_H
#define BPOPS_H

#include "build_config.h"
#include "support/python_helpers.h"
#include "support/hash_table.h"
#include "files/code_paths.h"
#include <cstdint>

struct tBp {
  int32_t id;
  char* user_filename;    // as the server gave it
  char* module_filename;  // loaded-module name it resolved to, or NULL
  int32_t lineno;
  uint8_t enabled;
  uint8_t temporary;
  char* cond;             // condition source, or NULL
  int32_t ignore_count;
  int32_t hit_count;
  int32_t deleted;
  int32_t changed;
  tBp* next_user;
  tBp* next_changed;    // changed list; for a released record: the deferred-free list
  int32_t released;     // the store has let go of it; freed when no walk stands on it
  PyObject* cond_code;  // `cond` compiled, owned; NULL until first evaluated
};

struct tBpOpsData {
  CUt_HashTable userbps;          // 4-byte line number -> list of tBp (next_user)
  tBp* changed_bps;               // changed list (next_changed)
  int32_t next_bp_id;
  CUt_HashTable loaded_modules;   // string keys: module names and their synonyms
  tCOPathnameTable* co_pathname_table;  // not owned
  int32_t unique_import_count;
  PyObject* filestring;           // "__file__"
  // Break-here walks in progress (conditions run Python code, which may nest walks
  // or clear breakpoints); records released meanwhile wait on released_bps.
  int32_t walk_depth;
  tBp* released_bps;
  // Renewed (next_generation) by every change that can make a breakpoint match a file at a
  // line where none did: a breakpoint added or enabled, a file name resolved, the
  // loaded-module names changed. The break-here test caches "nothing matches" under it.
  uint32_t match_generation;
};

// Store. The record must be zero-filled before its first initialisation (gSelf is).
void __tracer_init_bp_ops_data(tBpOpsData* data, tCOPathnameTable* co_pathname_table);
void __tracer_clear_bp_ops_data(tBpOpsData* data, tCOPathnameTable* co_pathname_table);
int __tracer_set_break(tBpOpsData* data, const char* filename, int lineno, int enabled, int temporary,
                       const char* cond, int ignore_count);
void __tracer_clear_breaks(tBpOpsData* data, const char* filename, int lineno);
void __tracer_enable_breaks(tBpOpsData* data, const char* filename, int lineno, int enabled);
void __tracer_ignore_breaks(tBpOpsData* data, const char* filename, int lineno, int ignore_count);
void __tracer_set_breaks_cond(tBpOpsData* data, const char* filename, int lineno, const char* cond);
void __tracer_clear_all_breaks(tBpOpsData* data);
PyObject* __tracer_get_breaks(tBpOpsData* data, const char* filename, int lineno);
PyObject* __tracer_get_file_breaks(tBpOpsData* data, const char* filename);
PyObject* __tracer_get_changed_bps_lists(tBpOpsData* data);
PyObject* __tracer_python_bp_data(tBp* bp);

// Records and lists.
tBp* __tracer_create_bp(tBpOpsData* data, const char* user_filename, int lineno, int enabled, int temporary,
                        const char* cond, int ignore_count);
void __tracer_free_bp(tBp* bp);
int __tracer_add_userbp(tBpOpsData* data, tBp* bp);
void __tracer_del_userbp(tBpOpsData* data, tBp* bp);
void __tracer_add_changed_bp(tBpOpsData* data, tBp* bp);
void __tracer_remove_bp_from_changed(tBpOpsData* data, tBp* bp);
void __tracer_clear_changed_bps(tBpOpsData* data);
// Head of the list of breakpoints on `lineno` (most recently set first), or NULL.
tBp* __tracer_line_bps(tBpOpsData* data, int lineno);
// Gives up a record that is already unlinked from the line table and the changed
// list: freed at once, or when the last break-here walk in progress ends.
void __tracer_release_bp(tBpOpsData* data, tBp* bp);
void __tracer_begin_bp_walk(tBpOpsData* data);
void __tracer_end_bp_walk(tBpOpsData* data);

// File resolution.
const char* __tracer_find_module(tBpOpsData* data, const char* user_filename);
void __tracer_resolve_bp_filenames(tBpOpsData* data, const char* module_filename);
int __tracer_find_bp_filename_synonyms(tBpOpsData* data, tBp* bp);
void __tracer_xfer_module_bps(tBpOpsData* data, PyObject* mod);
void __tracer_clear_loaded_modules(tBpOpsData* data);
// In place: `.pyc`/`.pyo` cut to `.py` (letter case is kept on this platform). The one
// rule by which module file names are normalised.
void __tracer_normalise_module_name(char* name);
// Calls of __tracer_find_module (look-ups in loaded_modules) since the process started
// (never reset): tests check with it that a decision did not look a file name up.
extern uint64_t gLoadedModuleLookups;

// Break-here decision.
unsigned char __tracer_break_here(tBpOpsData* data, PyObject* f, int update_bps);
// True when a break-here test at `lineno` in code `co` is known to match no breakpoint
// and to change nothing (no log written): its answer is 0. False when unknown.
bool __tracer_break_here_known_nothing(const tBpOpsData* data, const PyCodeObject* co, int lineno);

#endif
