// Code object -> full path table, and the containing-class lookup.
#ifndef CONAMES_H
#define CONAMES_H

#include "build_config.h"
#include "support/python_helpers.h"
#include "files/file_identity.h"
#include <cstdint>

struct tCOPathnameTable {
  PyObject* filename_for_co;   // dict: long(code address) -> (full path, None); NULL until first use
  int32_t collect_count;
  tFileOpsData* file_ops_data;  // not owned
  char codefile[kPathBufSize];  // last relative path computed
  PyObject* filestring;         // "__file__"
  // Renewed (next_generation) whenever an entry is removed or given another path: an
  // answer derived from a registered code object's path stays right while it holds.
  uint32_t generation;
};

void InitCOPathnameTable(tCOPathnameTable* table, tFileOpsData* file_ops_data);
const char* LookupCOPathname(tCOPathnameTable* table, PyCodeObject* co);
int RegisterCOPathname(tCOPathnameTable* table, PyCodeObject* co, const char* pathname, int force);
int RegisterMatchingCodeValues(tCOPathnameTable* table, const char* pathname, PyObject* globals, int force);
const char* find_codefile(tCOPathnameTable* table, PyObject* globals, PyObject* co_filename);
char* __tracer_get_relative_path(tCOPathnameTable* table, PyObject* globals, PyObject* co_filename);
const char* __tracer_get_full_path(tCOPathnameTable* table, PyObject* f);
const char* __resolve_module_full_path(tCOPathnameTable* table, PyObject* globals, PyObject* co_filename,
                                       PyCodeObject* co);

// Calls of LookupCOPathname and of __tracer_get_full_path since the process started
// (never reset): tests check with them that a decision did not look a path up.
extern uint64_t gCOPathnameLookups;
extern uint64_t gFullPathRequests;

// Containing-class lookup and log helpers.
PyObject* GetContainingClass(PyCodeObject* co, PyObject* module_globals);
const char* GetPyClassName(PyObject* class_obj);
const char* check_pystr(PyObject* s);

#endif
