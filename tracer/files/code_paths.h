// Code object -> full path table, and the containing-class lookup.
#ifndef VIGIL_FILES_CODE_PATHS_H
#define VIGIL_FILES_CODE_PATHS_H

#include "build_config.h"
#include "support/python_helpers.h"
#include "files/file_identity.h"
#include <cstdint>

namespace vigil {

struct CodePathTable {
  PyObject* filename_for_co;   // dict: long(code address) -> (full path, None); NULL until first use
  int32_t collect_count;
  FileIdentity* file_identity;  // not owned
  char codefile[kPathBufSize];  // last relative path computed
  PyObject* filestring;         // "__file__"
  // Renewed (next_generation) whenever an entry is removed or given another path: an
  // answer derived from a registered code object's path stays right while it holds.
  uint32_t generation;
};

void init_code_paths(CodePathTable* table, FileIdentity* file_identity);
const char* lookup_code_path(CodePathTable* table, PyCodeObject* co);
int register_code_path(CodePathTable* table, PyCodeObject* co, const char* pathname, int force);
int register_matching_code(CodePathTable* table, const char* pathname, PyObject* globals, int force);
const char* find_codefile(CodePathTable* table, PyObject* globals, PyObject* co_filename);
char* relative_path(CodePathTable* table, PyObject* globals, PyObject* co_filename);
const char* frame_full_path(CodePathTable* table, PyObject* f);
const char* resolve_module_path(CodePathTable* table, PyObject* globals, PyObject* co_filename, PyCodeObject* co);

// Calls of lookup_code_path and of frame_full_path since the process started
// (never reset): tests check with them that a decision did not look a path up.
extern uint64_t code_path_lookups;
extern uint64_t full_path_requests;

// Containing-class lookup and log helpers.
PyObject* containing_class(PyCodeObject* co, PyObject* module_globals);
const char* python_class_name(PyObject* class_obj);
const char* check_pystr(PyObject* s);

}  // namespace vigil

#endif
