// Exception policy: handler analysis by bytecode, ignored locations, print policy.
#ifndef EXCEPTOPS_H
#define EXCEPTOPS_H

#include "build_config.h"
#include "support/python_helpers.h"
#include "support/hash_table.h"
#include "files/file_identity.h"
#include <frameobject.h>

constexpr int kExcNeverStop = 0;
constexpr int kExcAlwaysStop = 1;
constexpr int kExcUnhandledStop = 2;
constexpr int kExcPrintedStop = 4;

struct tExcFilter {
  char* module_filename;  // as the server gave it
  int lineno;
  tExcFilter* next_exc;
};

struct tExcSyms {
  PyObject* co_name;
  PyObject* mod_name;
  PyObject* prints;
  PyObject* parent;
  PyObject* __name__;
  PyObject* containing_class;
};

struct tExcData {
  PyObject* exc_info_for_frame;
  PyObject* catch_info_dict;  // co_name -> list of catch-info instances
  tExcSyms syms;
};

// Handler analysis.
unsigned char __tracer_exc_handled(PyFrameObject* f, PyObject* ignored_handlers, PyObject* exc_value,
                                   int explicit_only, int leaf_only);

// Ignored locations.
void __tracer_init_exception_filters(CUt_HashTable* exception_filters);
void __tracer_clear_exception_filters(CUt_HashTable* exception_filters);
tExcFilter* __tracer_add_exc_filter(CUt_HashTable* exception_filters, tFileOpsData* file_ops_data,
                                    const char* filename, int lineno);
void __tracer_del_exc_filter(CUt_HashTable* exception_filters, const char* filename, int lineno);
void __tracer_free_exc_filter(tExcFilter* exc);
tExcFilter* __tracer_exc_filtered(CUt_HashTable* exception_filters, tFileOpsData* file_ops_data,
                                  const char* filename, int lineno);
int __tracer_exc_filtered_hack(const char* filename, int lineno);
int frame_handlers_ignored(PyFrameObject* f, PyObject* ignores);
PyObject* __find_inner_frame(PyObject* traceback);
// The frame where the exception of `traceback` was raised (new reference; None for a
// None traceback; NULL when unreadable, possibly with an exception set) and, in *lineno,
// the line the traceback recorded for it.
PyObject* __find_inner_frame_and_line(PyObject* traceback, int* lineno);
// The current line of any frame (f_lineno is exact only for the event frame).
int __tracer_frame_line(PyFrameObject* f);

// Catch-info list and print policy.
void init_exc_data(tExcData* exc_data);
void reset_exc_data(tExcData* exc_data);
int set_catch_info_list(tExcData* exc_data, PyObject* list);
PyObject* find_catch_info(tExcData* exc_data, PyFrameObject* frame);
unsigned char frame_prints_exc(tExcData* exc_data, PyFrameObject* frame);
unsigned char parent_frame_prints_exc(tExcData* exc_data, PyFrameObject* frame);

#endif
