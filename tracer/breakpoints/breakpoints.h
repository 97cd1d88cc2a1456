// Breakpoint store, breakpoint file resolution and the break-here decision.
#ifndef VIGIL_BREAKPOINTS_BREAKPOINTS_H
#define VIGIL_BREAKPOINTS_BREAKPOINTS_H

#include "build_config.h"
#include "support/python_helpers.h"
#include "support/hash_table.h"
#include "files/code_paths.h"
#include <cstdint>

namespace vigil {

class BreakpointFileIndex;

struct Breakpoint {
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
  Breakpoint* next_user;
  Breakpoint* next_changed;  // changed list; for a released record: the deferred-free list
  int32_t released;     // the store has let go of it; freed when no walk stands on it
  PyObject* cond_code;  // `cond` compiled, owned; NULL until first evaluated
};

struct BreakpointStore {
  HashTable userbps;        // 4-byte line number -> list of Breakpoint (next_user)
  Breakpoint* changed_bps;  // changed list (next_changed)
  int32_t next_bp_id;
  HashTable loaded_modules;   // string keys: module names and their synonyms
  CodePathTable* code_paths;  // not owned
  int32_t unique_import_count;
  PyObject* filestring;           // "__file__"
  // Break-here walks in progress (conditions run Python code, which may nest walks
  // or clear breakpoints); records released meanwhile wait on released_bps.
  int32_t walk_depth;
  Breakpoint* released_bps;
  // Renewed (next_generation) by every change that can make a breakpoint match a file at a
  // line where none did: a breakpoint added or enabled, a file name resolved, the
  // loaded-module names changed. The break-here test caches "nothing matches" under it.
  uint32_t match_generation;
  // Loaded modules and unresolved breakpoints by file-name key (file_index.h); owned,
  // made by the first initialisation. Without it every name is compared with every other.
  BreakpointFileIndex* file_index;
};

// Store. The record must be zero-filled before its first initialisation (tracer is).
void init_breakpoint_store(BreakpointStore* data, CodePathTable* code_paths);
void clear_breakpoint_store(BreakpointStore* data, CodePathTable* code_paths);
int set_break(BreakpointStore* data, const char* filename, int lineno, int enabled, int temporary, const char* cond,
              int ignore_count);
void clear_breaks(BreakpointStore* data, const char* filename, int lineno);
void enable_breaks(BreakpointStore* data, const char* filename, int lineno, int enabled);
void ignore_breaks(BreakpointStore* data, const char* filename, int lineno, int ignore_count);
void set_breaks_cond(BreakpointStore* data, const char* filename, int lineno, const char* cond);
void clear_all_breaks(BreakpointStore* data);
PyObject* get_breaks(BreakpointStore* data, const char* filename, int lineno);
PyObject* get_file_breaks(BreakpointStore* data, const char* filename);
PyObject* take_changed_breakpoints(BreakpointStore* data);
PyObject* breakpoint_tuple(Breakpoint* bp);

// Records and lists.
Breakpoint* create_breakpoint(BreakpointStore* data, const char* user_filename, int lineno, int enabled, int temporary,
                              const char* cond, int ignore_count);
void free_breakpoint(Breakpoint* bp);
int add_to_line(BreakpointStore* data, Breakpoint* bp);
void remove_from_line(BreakpointStore* data, Breakpoint* bp);
void mark_changed(BreakpointStore* data, Breakpoint* bp);
void unmark_changed(BreakpointStore* data, Breakpoint* bp);
void clear_changed(BreakpointStore* data);
// Head of the list of breakpoints on `lineno` (most recently set first), or NULL.
Breakpoint* line_breakpoints(BreakpointStore* data, int lineno);
// Whether a breakpoint entry exists for the line (in any file): the first test of the
// break-here decision, inline for the plain-event test of the dispatch.
inline bool line_has_breakpoints(BreakpointStore* data, int lineno) {
  HashTable* userbps = &data->userbps;
  if (userbps->find_proc == nullptr) return false;  // never initialised
  const HashEntry* entry = find_int_key(userbps, lineno);
  return entry != nullptr && entry->value != nullptr;
}
// Gives up a record that is already unlinked from the line table and the changed
// list: freed at once, or when the last break-here walk in progress ends.
void release_breakpoint(BreakpointStore* data, Breakpoint* bp);
void begin_walk(BreakpointStore* data);
void end_walk(BreakpointStore* data);

// File resolution.
const char* find_module(BreakpointStore* data, const char* user_filename);
void resolve_breakpoint_files(BreakpointStore* data, const char* module_filename);
int find_breakpoint_module(BreakpointStore* data, Breakpoint* bp);
void transfer_module_breakpoints(BreakpointStore* data, PyObject* mod);
void clear_loaded_modules(BreakpointStore* data);
// In place: `.pyc`/`.pyo` cut to `.py` (letter case is kept on this platform). The one
// rule by which module file names are normalised.
void normalise_module_name(char* name);
// Calls of find_module (look-ups in loaded_modules) since the process started
// (never reset): tests check with it that a decision did not look a file name up.
extern uint64_t loaded_module_lookups;

// Break-here decision.
unsigned char break_here(BreakpointStore* data, PyObject* f, int update_bps);
// True when a break-here test at `lineno` in code `co` is known to match no breakpoint
// and to change nothing (no log written): its answer is 0. False when unknown.
bool break_here_known_nothing(const BreakpointStore* data, const PyCodeObject* co, int lineno);

}  // namespace vigil

#endif
