// Breakpoint store, breakpoint file resolution and the break-here decision.
#ifndef BPOPS_H
#define BPOPS_H

#include "vigil_config.h"
#include "dbgcommon.h"
#include "dbgtracerhash.h"
#include "conames.h"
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
  tBp* next_changed;
};

struct tBpOpsData {
  CUt_HashTable userbps;          // 4-byte line number -> list of tBp (next_user)
  tBp* changed_bps;               // changed list (next_changed)
  int32_t next_bp_id;
  CUt_HashTable loaded_modules;   // string keys: module names and their synonyms
  tCOPathnameTable* co_pathname_table;  // not owned
  int32_t unique_import_count;
  char resolve_bp_tmpfile[kPathBufSize];
  PyObject* filestring;           // "__file__"
};

// Store.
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

// File resolution.
const char* __tracer_find_module(tBpOpsData* data, const char* user_filename);
void __tracer_resolve_bp_filenames(tBpOpsData* data, const char* module_filename);
int __tracer_find_bp_filename_synonyms(tBpOpsData* data, tBp* bp);
void __tracer_xfer_module_bps(tBpOpsData* data, PyObject* mod);
void __tracer_clear_loaded_modules(tBpOpsData* data);

// Break-here decision.
unsigned char __tracer_break_here(tBpOpsData* data, PyObject* f, int update_bps);

#endif
