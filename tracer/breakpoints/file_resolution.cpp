// Breakpoint file resolution: the table of loaded module files and the other
// spellings found to denote them, and the matching of each breakpoint's file name
// to a loaded module name. The break-here decision then compares two names taken
// from this table byte for byte.
#include "breakpoints/breakpoints.h"

#include "breakpoints/file_index.h"
#include "support/diagnostic_log.h"
#include "files/file_identity.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vigil {

uint64_t loaded_module_lookups = 0;

namespace {

constexpr char kCaretLine[] = "^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n";
static_assert(sizeof(kCaretLine) == 63 + 2, "63 carets and a line end");

FileIdentity* file_ops(BreakpointStore* data) {
  return data->code_paths != nullptr ? data->code_paths->file_identity : nullptr;
}

// Creates the entry `key` -> copy of `value`; NULL (table unchanged) on failure or
// when the key exists already.
const char* add_module_entry(BreakpointStore* data, const char* key, const char* value) {
  int is_new = 0;
  HashEntry* entry = create_hash_entry(&data->loaded_modules, key, &is_new);
  if (entry == nullptr || !is_new) return nullptr;
  data->match_generation = next_generation();
  char* copy = strdup(value);
  if (copy == nullptr) {
    delete_hash_entry(entry);
    return nullptr;
  }
  entry->value = copy;
  return copy;
}

// ---- candidates (file_index.h): only names that could denote the same file are compared ----

// The match keys of one name, computed (file system included) at most once per operation.
class NameKeys {
 public:
  NameKeys(BreakpointStore* data, const char* name) : data_(data), name_(name) {}
  const std::vector<std::string>& get() {
    if (!done_) keys_ = file_match_keys(file_ops(data_), name_);
    done_ = true;
    return keys_;
  }

 private:
  BreakpointStore* data_;
  const char* name_;
  std::vector<std::string> keys_;
  bool done_ = false;
};

// The loaded module names that `name` could denote; every one when there is no index.
std::vector<const char*> candidate_modules(BreakpointStore* data, NameKeys* keys) {
  if (data->file_index != nullptr) return data->file_index->modules_for(keys->get());
  std::vector<const char*> all;
  HashSearch search;
  for (HashEntry* e = first_hash_entry(&data->loaded_modules, &search); e != nullptr; e = next_hash_entry(&search))
    all.push_back(static_cast<const char*>(e->value));
  return all;
}

// Files the breakpoint under its name while it has no module, takes it out once it has.
void track_resolution(BreakpointStore* data, Breakpoint* bp, NameKeys* keys) {
  BreakpointFileIndex* index = data->file_index;
  if (index == nullptr) return;
  if (bp->module_filename != nullptr) {
    index->remove_unresolved(bp);
    index->count_resolved(bp->lineno, 1);  // a breakpoint is resolved once, and stays so
  } else if (!index->is_unresolved(bp))
    index->add_unresolved(bp, keys->get());
}

// Every breakpoint without a module is offered the modules again; the log names them all.
bool resolve_every_breakpoint(BreakpointStore* data) {
  HashSearch search;
  for (HashEntry* e = first_hash_entry(&data->userbps, &search); e != nullptr; e = next_hash_entry(&search)) {
    for (Breakpoint* bp = static_cast<Breakpoint*>(e->value); bp != nullptr; bp = bp->next_user) {
      log_printf(kLogBreakpoints, "lineno = %d, user_filename = %s, module_filename = %s\n", bp->lineno,
                 check_str(bp->user_filename), check_str(bp->module_filename));
      if (bp->module_filename == nullptr && !find_breakpoint_module(data, bp)) return false;
    }
  }
  return true;
}

// Only the breakpoints whose names could denote the module just entered are offered it.
bool resolve_candidates(BreakpointStore* data, NameKeys* module_keys) {
  BreakpointFileIndex* index = data->file_index;
  for (Breakpoint* bp : index->unresolved_for(module_keys->get())) {
    if (!index->is_unresolved(bp)) continue;  // resolved or released meanwhile
    if (!find_breakpoint_module(data, bp)) return false;
  }
  return true;
}

const char* find_module_with_keys(BreakpointStore* data, const char* user_filename, NameKeys* keys);
int resolve_breakpoint_with_keys(BreakpointStore* data, Breakpoint* bp, NameKeys* keys);

}  // namespace

// Module names are folded to lower case only where the file system ignores case.
// Here it does not: a folded name may denote no file at all, and the same-file test
// (which resolves names on disk) could then never match another spelling, such as
// a relative name or a symbolic link, of a file in a directory with capitals.
// Names that differ only in case still match through is_same_file's case-blind equality.
constexpr bool kFoldModuleNameCase = false;

void normalise_module_name(char* name) {
  prune_compiled_suffix(name);
  if (!kFoldModuleNameCase) return;
  // ASCII only: the answer must not depend on the process locale.
  for (char* p = name; *p != '\0'; p++)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

const char* find_module(BreakpointStore* data, const char* user_filename) {
  NameKeys keys(data, user_filename);
  return find_module_with_keys(data, user_filename, &keys);
}

namespace {

const char* find_module_with_keys(BreakpointStore* data, const char* user_filename, NameKeys* keys) {
  loaded_module_lookups++;
  if (user_filename == nullptr || data->loaded_modules.find_proc == nullptr) return nullptr;
  log_printf(kLogBreakpoints, "Finding module for %s\n", user_filename);
  HashEntry* hit = find_hash_entry(&data->loaded_modules, user_filename);
  if (hit != nullptr) return static_cast<const char*>(hit->value);

  log_printf(kLogBreakpoints, "Nothing found... searching for synonyms\n");
  FileIdentity* fod = file_ops(data);
  const char* found = nullptr;
  if (fod != nullptr && fits_path_buffer(user_filename)) {
    // No Python code runs during this walk: is_same_file only touches the file system.
    for (const char* module : candidate_modules(data, keys)) {
      if (is_same_file(fod, user_filename, module)) {
        found = module;
        break;
      }
    }
  }
  if (found == nullptr) {
    log_printf(kLogBreakpoints, "No synonyms found\n");
    return nullptr;
  }
  const char* synonym = add_module_entry(data, user_filename, found);
  if (synonym != nullptr) log_printf(kLogBreakpoints, "Found synonym %s\n", synonym);
  return synonym;
}

}  // namespace

void resolve_breakpoint_files(BreakpointStore* data, const char* module_filename) {
  log_printf(kLogBreakpoints, "__tracer_resolve_bp_filenames(module_filename = %s)\n", check_str(module_filename));
  if (module_filename == nullptr || !fits_path_buffer(module_filename)) return;

  // A local copy: logging may run Python code that imports and resolves again.
  std::string name(module_filename);
  normalise_module_name(&name[0]);
  name.resize(strlen(name.c_str()));
  NameKeys keys(data, name.c_str());
  if (find_module_with_keys(data, name.c_str(), &keys) != nullptr) return;
  const char* module = add_module_entry(data, name.c_str(), name.c_str());
  if (module == nullptr) return;
  data->unique_import_count++;
  if (data->file_index != nullptr) data->file_index->add_module(module, keys.get());

  // Resolution fails only for want of memory; here that ends it silently and leaves
  // the caller's pending exception as it was.
  PendingExcGuard keep_pending;
  const bool whole_walk = data->file_index == nullptr || log_active(kLogBreakpoints);
  if (!(whole_walk ? resolve_every_breakpoint(data) : resolve_candidates(data, &keys))) return;
  log_printf(kLogBreakpoints, "Done resolving\n");
}

int find_breakpoint_module(BreakpointStore* data, Breakpoint* bp) {
  NameKeys keys(data, bp->user_filename);
  return resolve_breakpoint_with_keys(data, bp, &keys);
}

namespace {

int resolve_breakpoint_with_keys(BreakpointStore* data, Breakpoint* bp, NameKeys* keys) {
  log_printf(kLogBreakpoints, "FINDING BP FILENAME SYNONYMS\n");
  if (bp->module_filename != nullptr) {
    log_printf(kLogBreakpoints, "Not adding:  Already added before\n");
    return 1;
  }
  const char* modfile = find_module_with_keys(data, bp->user_filename, keys);
  log_printf(kLogBreakpoints, "  modfile = %s\n", check_str(modfile));
  if (modfile == nullptr) {
    log_printf(kLogBreakpoints, "No loaded module for the bp... exiting find_bp_filename_synonyms\n");
    track_resolution(data, bp, keys);
    return 1;
  }
  bp->module_filename = strdup(modfile);
  track_resolution(data, bp, keys);
  data->match_generation = next_generation();
  log_printf(kLogBreakpoints, "bp->module_filename = %s\n", check_str(bp->module_filename));
  if (bp->module_filename == nullptr) {
    set_out_of_memory();
    return 0;
  }
  log_printf(kLogBreakpoints, kCaretLine);
  log_printf(kLogBreakpoints, "Added bp %s, %i\n", bp->module_filename, bp->lineno);
  return 1;
}

}  // namespace

void transfer_module_breakpoints(BreakpointStore* data, PyObject* mod) {
  if (mod == nullptr || !VIGIL_MODULE_CHECK(mod)) return;
  PyObject* dict = PyModule_GetDict(mod);  // borrowed; never fails for a module
  if (log_active(kLogBreakpoints)) {
    PendingExcGuard keep_pending;  // a module without a name makes PyModule_GetName raise
    const char* modname = PyModule_GetName(mod);
    log_printf(kLogBreakpoints, "MODNAME %s\n", check_str(modname));
    if (dict == nullptr) log_printf(kLogBreakpoints, "MDICT IS NULL for %s\n", check_str(modname));
  }
  if (dict == nullptr) return;

  PyObject* file =
      data->filestring != nullptr ? PyDict_GetItem(dict, data->filestring) : PyDict_GetItemString(dict, "__file__");
  if (file == nullptr) {
    log_printf(kLogBreakpoints, "********** NO FILE NAME ****************<P>");
    return;
  }
  if (!VIGIL_STRING_CHECK(file)) return;  // no text to resolve
  PyRef keep = PyRef::borrow(file);       // the module may rebind __file__ while we log
  const char* text = PyString_AS_STRING(file);
  log_printf(kLogBreakpoints, "XFER %s\n", text);
  resolve_breakpoint_files(data, text);
}

void clear_loaded_modules(BreakpointStore* data) {
  data->match_generation = next_generation();
  if (data->file_index != nullptr) data->file_index->clear_modules();
  dealloc_hash_table(&data->loaded_modules);  // the values are malloc'd copies
  init_hash_table(&data->loaded_modules, kStringKeys);
}

}  // namespace vigil
