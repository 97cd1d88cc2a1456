// Candidates for breakpoint file resolution, found by what a match needs.
//
// Two names denote the same file only when they are equal ignoring letter case, or when
// both exist and their canonical forms (symbolic links resolved, ".pyc" counting as
// ".py") are equal ignoring case. Either way the last components agree, compared
// loosely: the match key of a name is its last component with ASCII letters folded,
// every other byte above 127 treated as one (a locale may pair such bytes as letters),
// and a ".pyc"/".pyo" ending cut to ".py". A name is filed under its own key and, when
// the file exists, under the key of its canonical form, so an import looks only at the
// loaded modules and unresolved breakpoints that could match, and the same-file test
// keeps the last word.
#ifndef VIGIL_BREAKPOINTS_FILE_INDEX_H
#define VIGIL_BREAKPOINTS_FILE_INDEX_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vigil {

struct Breakpoint;
struct FileIdentity;

// The loose key of a name: its last component, folded as described above.
std::string file_match_key(const char* name);

// The keys a name is filed under: its own, and the key of its canonical form when the
// file exists and that key differs (one or two keys).
std::vector<std::string> file_match_keys(FileIdentity* file_ops, const char* name);

class BreakpointFileIndex {
 public:
  // Loaded module names (owned by the loaded-module table), in the order they came.
  void add_module(const char* module_name, const std::vector<std::string>& keys);
  // Module names filed under any of `keys`, each once, oldest first.
  std::vector<const char*> modules_for(const std::vector<std::string>& keys) const;
  void clear_modules();

  // Breakpoints without a module file name. Adding one already there does nothing.
  void add_unresolved(Breakpoint* bp, const std::vector<std::string>& keys);
  void remove_unresolved(Breakpoint* bp);
  bool is_unresolved(Breakpoint* bp) const { return keys_of_.count(bp) != 0; }
  // Unresolved breakpoints filed under any of `keys`, each once.
  std::vector<Breakpoint*> unresolved_for(const std::vector<std::string>& keys) const;
  size_t unresolved_count() const { return keys_of_.size(); }

  // Breakpoints that have a module file name, by line: only those can match a file, so
  // a line whose breakpoints are all unresolved needs no walk.
  void count_resolved(int lineno, int delta);
  bool any_resolved_on(int lineno) const { return resolved_by_line_.count(lineno) != 0; }

 private:
  struct Module {
    uint64_t order;
    const char* name;
  };
  std::unordered_map<std::string, std::vector<Module>> modules_;
  uint64_t next_order_ = 0;
  std::unordered_map<std::string, std::unordered_set<Breakpoint*>> unresolved_;
  std::unordered_map<Breakpoint*, std::vector<std::string>> keys_of_;
  std::unordered_map<int, int> resolved_by_line_;
};

}  // namespace vigil

#endif
