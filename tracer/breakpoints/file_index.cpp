// Candidates for breakpoint file resolution (see file_index.h).
#include "breakpoints/file_index.h"

#include "files/file_identity.h"

#include <algorithm>
#include <cstring>

namespace vigil {

namespace {

// Bytes above 127 fold to this one: whatever a locale makes of them, equal names stay equal.
constexpr char kHighByte = '\x80';

// ASCII capitals become lower case and every byte from 0x80 up becomes the same byte; for example
// 'M' becomes 'm'.
char fold(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c >= 0x80 ? kHighByte : static_cast<char>(c);
}

}  // namespace

// A NULL name gives the empty key. For example, "/src/Pkg/Mod.PYC" keeps "Mod.PYC", folds to
// "mod.pyc", then loses its last byte to give "mod.py".
std::string file_match_key(const char* name) {
  if (name == nullptr) return std::string();
  const char* slash = strrchr(name, '/');
  const char* last = slash != nullptr ? slash + 1 : name;
  std::string key;
  key.reserve(strlen(last));
  for (const char* p = last; *p != '\0'; p++) key += fold(static_cast<unsigned char>(*p));
  const size_t n = key.size();
  // The three bytes before the last must read ".py", so a bare ".pyc" (n = 4) becomes ".py".
  if (n >= 4 && key.compare(n - 4, 3, ".py") == 0 && (key[n - 1] == 'c' || key[n - 1] == 'o')) key.pop_back();
  return key;
}

std::vector<std::string> file_match_keys(FileIdentity* file_ops, const char* name) {
  std::vector<std::string> keys{file_match_key(name)};
  std::string canonical;
  // The second key is tried only when a canonical form is obtained, and it is added only when it
  // differs, so the result has one or two keys.
  if (file_ops != nullptr && canonical_file_name(file_ops, name, &canonical)) {
    std::string other = file_match_key(canonical.c_str());
    if (other != keys[0]) keys.push_back(std::move(other));
  }
  return keys;
}

void BreakpointFileIndex::add_module(const char* module_name, const std::vector<std::string>& keys) {
  // Every key of one module gets the same order number, so modules_for can drop the copy found
  // under a second key.
  const uint64_t order = next_order_++;
  for (const std::string& key : keys) modules_[key].push_back(Module{order, module_name});
}

std::vector<const char*> BreakpointFileIndex::modules_for(const std::vector<std::string>& keys) const {
  std::vector<Module> found;
  for (const std::string& key : keys) {
    auto it = modules_.find(key);
    if (it != modules_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  }
  // One key's list is already in order of arrival with no repeats, because each call takes a new
  // order number.
  if (keys.size() > 1) {  // a module filed under both keys comes once, in its place
    std::sort(found.begin(), found.end(), [](const Module& a, const Module& b) { return a.order < b.order; });
    found.erase(
        std::unique(found.begin(), found.end(), [](const Module& a, const Module& b) { return a.order == b.order; }),
        found.end());
  }
  std::vector<const char*> names;
  names.reserve(found.size());
  for (const Module& m : found) names.push_back(m.name);
  return names;
}

void BreakpointFileIndex::clear_modules() {
  modules_.clear();
  // The numbering can restart because no module is left to compare with.
  next_order_ = 0;
}

void BreakpointFileIndex::add_unresolved(Breakpoint* bp, const std::vector<std::string>& keys) {
  if (bp == nullptr || is_unresolved(bp)) return;
  for (const std::string& key : keys) unresolved_[key].insert(bp);
  // The keys are kept so that remove_unresolved reaches every bucket that holds the breakpoint.
  keys_of_.emplace(bp, keys);
}

void BreakpointFileIndex::remove_unresolved(Breakpoint* bp) {
  auto it = keys_of_.find(bp);
  if (it == keys_of_.end()) return;
  for (const std::string& key : it->second) {
    auto bucket = unresolved_.find(key);
    if (bucket == unresolved_.end()) continue;
    bucket->second.erase(bp);
    // Empty buckets are erased so that a later look-up finds nothing under that key.
    if (bucket->second.empty()) unresolved_.erase(bucket);
  }
  keys_of_.erase(it);
}

void BreakpointFileIndex::count_resolved(int lineno, int delta) {
  // A missing line starts at zero, and a count at or below zero is erased, so any_resolved_on
  // needs only to test presence.
  auto it = resolved_by_line_.emplace(lineno, 0).first;
  it->second += delta;
  if (it->second <= 0) resolved_by_line_.erase(it);
}

std::vector<Breakpoint*> BreakpointFileIndex::unresolved_for(const std::vector<std::string>& keys) const {
  std::vector<Breakpoint*> found;
  for (const std::string& key : keys) {
    auto it = unresolved_.find(key);
    if (it != unresolved_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  }
  if (keys.size() > 1) {
    // With several keys the merged result is sorted by address and each breakpoint is kept once,
    // so it is not in the order the breakpoints came.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
  }
  return found;
}

}  // namespace vigil
