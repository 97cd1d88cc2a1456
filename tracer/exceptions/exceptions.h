// Exception policy: handler analysis by bytecode, ignored locations, print policy.
#ifndef VIGIL_EXCEPTIONS_EXCEPTIONS_H
#define VIGIL_EXCEPTIONS_EXCEPTIONS_H

#include "build_config.h"
#include "support/python_helpers.h"
#include "support/hash_table.h"
#include "files/file_identity.h"
#include <frameobject.h>

namespace vigil {

constexpr int kExcNeverStop = 0;
constexpr int kExcAlwaysStop = 1;
constexpr int kExcUnhandledStop = 2;
constexpr int kExcPrintedStop = 4;

struct IgnoredLocation {
  char* module_filename;  // as the server gave it
  int lineno;
  IgnoredLocation* next_exc;
};

struct CatchInfoNames {
  PyObject* co_name;
  PyObject* mod_name;
  PyObject* prints;
  PyObject* parent;
  PyObject* name_key;  // "__name__"
  PyObject* containing_class;
};

struct CatchInfoTable {
  PyObject* exc_info_for_frame;
  PyObject* catch_info_dict;  // co_name -> list of catch-info instances
  CatchInfoNames syms;
};

// The settings that decide whether an exception stops the program.
struct StopSettings {
  int mode;                    // kExcNeverStop, kExcAlwaysStop, kExcUnhandledStop or kExcPrintedStop
  PyObject* always_stop;       // tuple of types, or NULL
  PyObject* never_stop;        // tuple of types, or NULL
  PyObject* ignored_handlers;  // dict of frames and code objects, or NULL
};

// Handler analysis.
unsigned char exception_handled(PyFrameObject* f, PyObject* ignored_handlers, PyObject* exc_value, int explicit_only,
                                int leaf_only);

// Ignored locations.
void init_ignored_locations(HashTable* ignored_locations);
void clear_ignored_locations(HashTable* ignored_locations);
IgnoredLocation* add_ignored_location(HashTable* ignored_locations, FileIdentity* file_identity, const char* filename,
                                      int lineno);
void remove_ignored_location(HashTable* ignored_locations, const char* filename, int lineno);
void free_ignored_location(IgnoredLocation* exc);
IgnoredLocation* find_ignored_location(HashTable* ignored_locations, FileIdentity* file_identity, const char* filename,
                                       int lineno);
int is_sre_parse_index_error(const char* filename, int lineno);
int frame_handlers_ignored(PyFrameObject* f, PyObject* ignores);
PyObject* find_inner_frame(PyObject* traceback);
// The frame where the exception of `traceback` was raised (new reference; None for a
// None traceback; NULL when unreadable, possibly with an exception set) and, in *lineno,
// the line the traceback recorded for it.
PyObject* find_inner_frame_and_line(PyObject* traceback, int* lineno);
// The current line of any frame (f_lineno is exact only for the event frame).
int frame_current_line(PyFrameObject* f);

// Catch-info list and print policy.
void init_catch_info(CatchInfoTable* catch_info);
void reset_catch_info(CatchInfoTable* catch_info);
int set_catch_info_list(CatchInfoTable* catch_info, PyObject* list);
PyObject* find_catch_info(CatchInfoTable* catch_info, PyFrameObject* frame);
unsigned char frame_prints_exc(CatchInfoTable* catch_info, PyFrameObject* frame);
unsigned char parent_frame_prints_exc(CatchInfoTable* catch_info, PyFrameObject* frame);

}  // namespace vigil

#endif
