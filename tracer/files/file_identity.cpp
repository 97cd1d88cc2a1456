// File identity: canonical absolute names, same-file tests, and their caches.
//
// The IDE names files as the user sees them; the interpreter reports the names the
// import system produced. A name is made absolute and spelled as stored on disk by
// get_absname; samefile compares the canonical forms (symbolic links resolved) of
// two names. Every distinct spelling costs file-system calls once; a name found
// missing is not looked for again for kNotFoundSeconds.
//
// Every path that would need kPathBufSize bytes or more is refused (no answer, no
// cache entry) rather than cut short, so that a long name never turns into the name
// of another file.
#include "support/python_helpers.h"  // Python.h first: it sets the feature macros of the system headers
#include "files/file_identity.h"
#include "support/diagnostic_log.h"
#include "platform/file_system.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr long kNotFoundSeconds = 3;

// Small enough for the fixed path buffers of the tracer (terminator included).
bool fits_path_buffer(const char* s) { return strnlen(s, kPathBufSize) < kPathBufSize; }

long get_seconds() { return vplat_seconds(); }

// Remembers that `name` names no existing file, as of now.
void mark_not_found(tFileOpsData* data, const char* name) {
  int is_new = 0;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->not_found_table, name, &is_new);
  if (entry != nullptr) entry->clientData = reinterpret_cast<void*>(static_cast<intptr_t>(get_seconds()));
}

// True when `name` was found missing less than kNotFoundSeconds ago (either way,
// so that a clock set back does not pin an entry); an older entry is dropped.
bool is_not_found(tFileOpsData* data, const char* name) {
  CUt_HashEntry* entry = CU_FindHashEntry(&data->not_found_table, name);
  if (entry == nullptr) return false;
  const long age = get_seconds() - static_cast<long>(reinterpret_cast<intptr_t>(entry->clientData));
  if (age > -kNotFoundSeconds && age < kNotFoundSeconds) return true;
  CU_DeleteHashEntry(entry);
  return false;
}

// The spelling on disk of the existing prefix `path` appended to `result`.
bool Win32AppendLongFile(const char* path, std::string* result) {
  std::string name(kPathBufSize, '\0');
  if (vplat_disk_name(path, &name[0], name.size()) != 0) return false;
  *result += '/';
  *result += name.c_str();
  return result->size() < kPathBufSize;
}

// Long form of an absolute path: every component looked up, left to right, and
// spelled as stored on disk ("/" is the root). Fails when a component is missing.
bool Win32GetLongPathName(const char* path, std::string* result) {
  result->clear();
  if (!fits_path_buffer(path)) return false;
  std::string work = path;
  while (!work.empty() && work.back() == '/') work.pop_back();
  do_dprintf(kDPrintfPathnames, "CANONICAL %s\n", work.c_str());
  if (path[0] != '/') return false;  // only absolute names have a long form
  size_t pos = 1;
  while (pos < work.size()) {
    size_t end = work.find('/', pos);
    if (end == std::string::npos) end = work.size();
    if (end > pos) {
      const std::string prefix = work.substr(0, end);
      do_dprintf(kDPrintfPathnames, "Long part: %s\n", prefix.c_str());
      if (!Win32AppendLongFile(prefix.c_str(), result)) return false;
      do_dprintf(kDPrintfPathnames, "Current result: %s\n", result->c_str());
    }
    pos = end + 1;
  }
  if (result->empty()) *result = "/";
  return true;
}

// Canonical form of an existing file: every spelling of it maps to this one string.
bool Win32GetShortPathName(const char* path, std::string* result) {
  std::string buffer(kPathBufSize, '\0');
  do_dprintf(kDPrintfPathnames, "CHECK1 %s\n", path);
  const size_t len = vplat_canonical_path(path, &buffer[0], buffer.size());
  do_dprintf(kDPrintfPathnames, "CHECK2 %ld %s\n", static_cast<long>(len), buffer.c_str());
  if (len == 0) return false;
  result->assign(buffer, 0, len);
  return true;
}

// Canonical form of `path`, cached by the spelling given; missing files are
// remembered for a few seconds, under both the given and the absolute spelling.
int _win32_canonical_path(tFileOpsData* data, const char* path, std::string* canonical) {
  if (CUt_HashEntry* hit = CU_FindHashEntry(&data->short_name_cache, path)) {
    *canonical = static_cast<const char*>(hit->clientData);
    return 1;
  }
  if (!fits_path_buffer(path) || is_not_found(data, path)) return 0;
  char* full_path = vplat_fullpath(path, kPathBufSize);
  if (full_path == nullptr) {
    mark_not_found(data, path);
    return 0;
  }
  int found = 0;
  if (is_not_found(data, full_path)) {
    mark_not_found(data, path);
  } else if (!Win32GetShortPathName(full_path, canonical)) {
    mark_not_found(data, path);
    mark_not_found(data, full_path);
  } else {
    found = 1;
    int is_new = 0;
    char* copy = strdup(canonical->c_str());
    CUt_HashEntry* entry = copy != nullptr ? CU_CreateHashEntry(&data->short_name_cache, path, &is_new) : nullptr;
    if (entry != nullptr && is_new) entry->clientData = copy;
    else free(copy);  // caching lost, the answer stands
  }
  free(full_path);
  return found;
}

// Cuts one trailing compiled-file letter of ".pyc" (any case) off a canonical name.
void strip_pyc(std::string* name) {
  const size_t n = name->size();
  if (n > 4 && strcasecmp(name->c_str() + n - 4, ".pyc") == 0) name->pop_back();
}

}  // namespace

tFileOpsData* create_file_ops_data() {
  auto* data = static_cast<tFileOpsData*>(calloc(1, sizeof(tFileOpsData)));
  if (data == nullptr) return nullptr;
  CU_InitHashTable(&data->absname_cache, kCUStringKeys);
  CU_InitHashTable(&data->not_found_table, kCUStringKeys);
  CU_InitHashTable(&data->short_name_cache, kCUStringKeys);
  return data;
}

void destroy_file_ops_data(tFileOpsData* data) {
  if (data == nullptr) return;
  CU_DeallocHashTable(&data->absname_cache);
  CU_DeleteHashTable(&data->not_found_table);  // values are times, not allocations
  CU_DeallocHashTable(&data->short_name_cache);
  free(data);
}

const char* get_absname(tFileOpsData* data, const char* path) {
  if (data == nullptr || path == nullptr) return nullptr;
  do_dprintf(kDPrintfPathnames, "_win32_fullpath(path = %s)\n", path);
  if (CUt_HashEntry* hit = CU_FindHashEntry(&data->absname_cache, path)) {
    do_dprintf(kDPrintfPathnames, "Found hash for %s -> %s\n", path, static_cast<const char*>(hit->clientData));
    return static_cast<const char*>(hit->clientData);
  }
  if (!fits_path_buffer(path)) return nullptr;
  char* full_path = vplat_fullpath(path, kPathBufSize);
  if (full_path == nullptr) return nullptr;
  do_dprintf(kDPrintfPathnames, "full_path = %s\n", full_path);

  std::string long_form;
  char* result = Win32GetLongPathName(full_path, &long_form) ? strdup(long_form.c_str()) : strdup(full_path);
  free(full_path);
  if (result == nullptr) return nullptr;
  int is_new = 0;
  CUt_HashEntry* entry = CU_CreateHashEntry(&data->absname_cache, path, &is_new);
  if (entry == nullptr) {  // nothing may own the answer: give none
    free(result);
    return nullptr;
  }
  if (!is_new) {  // cached meanwhile (the log ran Python code): keep earlier answers valid
    free(result);
    return static_cast<const char*>(entry->clientData);
  }
  entry->clientData = result;
  return result;
}

unsigned char samefile(tFileOpsData* data, const char* user_file, const char* mod_file) {
  if (data == nullptr || user_file == nullptr || mod_file == nullptr) return 0;
  do_dprintf(kDPrintfPathnames, "**** SAMEFILE %s %s\n", user_file, mod_file);
  if (strcasecmp(user_file, mod_file) == 0) {
    do_dprintf(kDPrintfPathnames, "%%%%%%%%%%%%%%%%%%%%%% RETURNING TRUE!!!!!!!!!!!!!!!!!!!!!\n");
    return 1;
  }
  std::string user_full, mod_full;
  if (!_win32_canonical_path(data, user_file, &user_full)) return 0;
  if (!_win32_canonical_path(data, mod_file, &mod_full)) return 0;
  do_dprintf(kDPrintfPathnames, "Full names %s %s\n", user_full.c_str(), mod_full.c_str());
  strip_pyc(&user_full);
  strip_pyc(&mod_full);
  const unsigned char same = user_full.size() == mod_full.size() && strcasecmp(user_full.c_str(), mod_full.c_str()) == 0;
  do_dprintf(kDPrintfPathnames, "  returning %d\n", static_cast<int>(same));
  return same;
}

void prune_py_c_or_o(char* s) {
  if (s == nullptr) return;
  const size_t n = strlen(s);
  if (n < 4 || s[n - 4] != '.') return;
  if (tolower(static_cast<unsigned char>(s[n - 3])) != 'p' || tolower(static_cast<unsigned char>(s[n - 2])) != 'y')
    return;
  const int last = tolower(static_cast<unsigned char>(s[n - 1]));
  if (last == 'c' || last == 'o') s[n - 1] = '\0';
}
