// Breakpoint file resolution: the table of loaded module files and the other
// spellings found to denote them, and the matching of each breakpoint's file name
// to a loaded module name. The break-here decision then compares two names taken
// from this table byte for byte.
#include "breakpoints/breakpoints.h"

#include "support/diagnostic_log.h"
#include "files/file_identity.h"

#include <cstdlib>
#include <cstring>
#include <string>

uint64_t gLoadedModuleLookups = 0;

namespace {

constexpr char kCaretLine[] = "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n";
static_assert(sizeof(kCaretLine) == 63 + 2, "63 carets and a line end");

tFileOpsData* file_ops(tBpOpsData* data) {
  return data->co_pathname_table != nullptr ? data->co_pathname_table->file_ops_data : nullptr;
}

bool fits_path_buffer(const char* name) { return strnlen(name, kPathBufSize) < kPathBufSize; }

// Creates the entry `key` -> copy of `value`; NULL (table unchanged) on failure or
// when the key exists already.
const char* add_module_entry(tBpOpsData* data, const char* key, const char* value) {
  int is_new = 0;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->loaded_modules, key, &is_new);
  if (entry == nullptr || !is_new) return nullptr;
  data->match_generation = next_generation();
  char* copy = strdup(value);
  if (copy == nullptr) {
    CU_DeleteHashEntry(entry);
    return nullptr;
  }
  entry->clientData = copy;
  return copy;
}

}  // namespace

// Module names are folded to lower case only where the file system ignores case.
// Here it does not: a folded name may denote no file at all, and the same-file test
// (which resolves names on disk) could then never match another spelling, such as
// a relative name or a symbolic link, of a file in a directory with capitals.
// Names that differ only in case still match through samefile's case-blind equality.
constexpr bool kFoldModuleNameCase = false;

void __tracer_normalise_module_name(char* name) {
  prune_py_c_or_o(name);
  if (!kFoldModuleNameCase) return;
  // ASCII only: the answer must not depend on the process locale.
  for (char* p = name; *p != '\0'; p++)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

const char* __tracer_find_module(tBpOpsData* data, const char* user_filename) {
  gLoadedModuleLookups++;
  if (user_filename == nullptr || data->loaded_modules.findProc == nullptr) return nullptr;
  do_dprintf(kDPrintfBreakpoints, "Finding module for %s\n", user_filename);
  CUt_HashEntry* hit = CU_FindHashEntry(&data->loaded_modules, user_filename);
  if (hit != nullptr) return static_cast<const char*>(hit->clientData);

  do_dprintf(kDPrintfBreakpoints, "Nothing found... searching for synonyms\n");
  tFileOpsData* fod = file_ops(data);
  const char* found = nullptr;
  if (fod != nullptr && fits_path_buffer(user_filename)) {
    // No Python code runs during this walk: samefile only touches the file system.
    CUt_HashSearch search;
    for (CUt_HashEntry* e = CU_FirstHashEntry(&data->loaded_modules, &search); e != nullptr;
         e = CU_NextHashEntry(&search)) {
      const char* module = static_cast<const char*>(e->clientData);
      if (samefile(fod, user_filename, module)) {
        found = module;
        break;
      }
    }
  }
  if (found == nullptr) {
    do_dprintf(kDPrintfBreakpoints, "No synonyms found\n");
    return nullptr;
  }
  const char* synonym = add_module_entry(data, user_filename, found);
  if (synonym != nullptr) do_dprintf(kDPrintfBreakpoints, "Found synonym %s\n", synonym);
  return synonym;
}

void __tracer_resolve_bp_filenames(tBpOpsData* data, const char* module_filename) {
  do_dprintf(kDPrintfBreakpoints, "__tracer_resolve_bp_filenames(module_filename = %s)\n",
             check_str(module_filename));
  if (module_filename == nullptr || !fits_path_buffer(module_filename)) return;

  // A local copy: logging may run Python code that imports and resolves again.
  std::string name(module_filename);
  __tracer_normalise_module_name(&name[0]);
  name.resize(strlen(name.c_str()));
  if (__tracer_find_module(data, name.c_str()) != nullptr) return;
  if (add_module_entry(data, name.c_str(), name.c_str()) == nullptr) return;
  data->unique_import_count++;

  // Resolution fails only for want of memory; here that ends it silently and leaves
  // the caller's pending exception as it was.
  PendingExcGuard keep_pending;
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&data->userbps, &search); e != nullptr; e = CU_NextHashEntry(&search)) {
    for (tBp* bp = static_cast<tBp*>(e->clientData); bp != nullptr; bp = bp->next_user) {
      do_dprintf(kDPrintfBreakpoints, "lineno = %d, user_filename = %s, module_filename = %s\n", bp->lineno,
                 check_str(bp->user_filename), check_str(bp->module_filename));
      if (bp->module_filename == nullptr && !__tracer_find_bp_filename_synonyms(data, bp)) return;
    }
  }
  do_dprintf(kDPrintfBreakpoints, "Done resolving\n");
}

int __tracer_find_bp_filename_synonyms(tBpOpsData* data, tBp* bp) {
  do_dprintf(kDPrintfBreakpoints, "FINDING BP FILENAME SYNONYMS\n");
  if (bp->module_filename != nullptr) {
    do_dprintf(kDPrintfBreakpoints, "Not adding:  Already added before\n");
    return 1;
  }
  const char* modfile = __tracer_find_module(data, bp->user_filename);
  do_dprintf(kDPrintfBreakpoints, "  modfile = %s\n", check_str(modfile));
  if (modfile == nullptr) {
    do_dprintf(kDPrintfBreakpoints, "No loaded module for the bp... exiting find_bp_filename_synonyms\n");
    return 1;
  }
  bp->module_filename = strdup(modfile);
  data->match_generation = next_generation();
  do_dprintf(kDPrintfBreakpoints, "bp->module_filename = %s\n", check_str(bp->module_filename));
  if (bp->module_filename == nullptr) {
    PyErr_SetString(PyExc_MemoryError, "Out of memory");
    return 0;
  }
  do_dprintf(kDPrintfBreakpoints, kCaretLine);
  do_dprintf(kDPrintfBreakpoints, "Added bp %s, %i\n", bp->module_filename, bp->lineno);
  return 1;
}

void __tracer_xfer_module_bps(tBpOpsData* data, PyObject* mod) {
  if (mod == nullptr || !VIGIL_MODULE_CHECK(mod)) return;
  PyObject* dict = PyModule_GetDict(mod);  // borrowed; never fails for a module
  if (dprintf_active(kDPrintfBreakpoints)) {
    PendingExcGuard keep_pending;  // a module without a name makes PyModule_GetName raise
    const char* modname = PyModule_GetName(mod);
    do_dprintf(kDPrintfBreakpoints, "MODNAME %s\n", check_str(modname));
    if (dict == nullptr) do_dprintf(kDPrintfBreakpoints, "MDICT IS NULL for %s\n", check_str(modname));
  }
  if (dict == nullptr) return;

  PyObject* file = data->filestring != nullptr ? PyDict_GetItem(dict, data->filestring)
                                               : PyDict_GetItemString(dict, "__file__");
  if (file == nullptr) {
    do_dprintf(kDPrintfBreakpoints, "********** NO FILE NAME ****************<P>");
    return;
  }
  if (!VIGIL_STRING_CHECK(file)) return;  // no text to resolve
  PyRef keep = PyRef::borrow(file);       // the module may rebind __file__ while we log
  const char* text = PyString_AS_STRING(file);
  do_dprintf(kDPrintfBreakpoints, "XFER %s\n", text);
  __tracer_resolve_bp_filenames(data, text);
}

void __tracer_clear_loaded_modules(tBpOpsData* data) {
  data->match_generation = next_generation();
  CU_DeallocHashTable(&data->loaded_modules);  // the values are malloc'd copies
  CU_InitHashTable(&data->loaded_modules, kCUStringKeys);
}
