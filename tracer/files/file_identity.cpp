// File identity: canonical absolute names, same-file tests, and their caches.
//
// The IDE names files as the user sees them; the interpreter reports the names the
// import system produced. A name is made absolute and spelled as stored on disk by
// get_absname; is_same_file compares the canonical forms (symbolic links resolved) of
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
#include <memory>
#include <string>

namespace vigil {

namespace {

constexpr long kNotFoundSeconds = 3;

// A scratch buffer of kPathBufSize bytes, holding an empty string. Not zero-filled: a
// registration asks for one per path component, and filling 32000 bytes each time was
// most of an import's cost under the tracer.
class PathBuffer {
 public:
  PathBuffer() : bytes_(new char[kPathBufSize]) { bytes_[0] = '\0'; }
  char* get() { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

long get_seconds() { return platform_seconds(); }

// Remembers that `name` names no existing file, as of now.
void mark_not_found(FileIdentity* data, const char* name) {
  int is_new = 0;
  HashEntry* entry = create_hash_entry(&data->not_found_table, name, &is_new);
  if (entry != nullptr) entry->value = reinterpret_cast<void*>(static_cast<intptr_t>(get_seconds()));
}

// True when `name` was found missing less than kNotFoundSeconds ago (either way,
// so that a clock set back does not pin an entry); an older entry is dropped.
bool is_not_found(FileIdentity* data, const char* name) {
  HashEntry* entry = find_hash_entry(&data->not_found_table, name);
  if (entry == nullptr) return false;
  const long age = get_seconds() - static_cast<long>(reinterpret_cast<intptr_t>(entry->value));
  if (age > -kNotFoundSeconds && age < kNotFoundSeconds) return true;
  delete_hash_entry(entry);
  return false;
}

// The spelling on disk of the existing prefix `path` appended to `result`.
bool append_disk_name(const char* path, std::string* result) {
  PathBuffer name;
  if (platform_disk_name(path, name.get(), kPathBufSize) != 0) return false;
  *result += '/';
  *result += name.get();
  return result->size() < kPathBufSize;
}

// The disk spelling of an absolute path: every component looked up, left to right, and
// spelled as stored on disk ("/" is the root). Fails when a component is missing.
bool disk_spelling(const char* path, std::string* result) {
  result->clear();
  if (!fits_path_buffer(path)) return false;
  std::string work = path;
  while (!work.empty() && work.back() == '/') work.pop_back();
  log_printf(kLogPathnames, "CANONICAL %s\n", work.c_str());
  if (path[0] != '/') return false;  // only absolute names have a disk spelling
  size_t pos = 1;
  while (pos < work.size()) {
    size_t end = work.find('/', pos);
    if (end == std::string::npos) end = work.size();
    if (end > pos) {
      const std::string prefix = work.substr(0, end);
      log_printf(kLogPathnames, "Long part: %s\n", prefix.c_str());
      if (!append_disk_name(prefix.c_str(), result)) return false;
      log_printf(kLogPathnames, "Current result: %s\n", result->c_str());
    }
    pos = end + 1;
  }
  if (result->empty()) *result = "/";
  return true;
}

// Canonical form of an existing file: every spelling of it maps to this one string.
bool canonical_spelling(const char* path, std::string* result) {
  PathBuffer buffer;
  log_printf(kLogPathnames, "CHECK1 %s\n", path);
  const size_t len = platform_canonical_path(path, buffer.get(), kPathBufSize);
  log_printf(kLogPathnames, "CHECK2 %ld %s\n", static_cast<long>(len), buffer.get());
  if (len == 0) return false;
  result->assign(buffer.get(), len);
  return true;
}

// Canonical form of `path`, cached by the spelling given; missing files are
// remembered for a few seconds, under both the given and the absolute spelling.
int cached_canonical_spelling(FileIdentity* data, const char* path, std::string* canonical) {
  if (HashEntry* hit = find_hash_entry(&data->canonical_cache, path)) {
    *canonical = static_cast<const char*>(hit->value);
    return 1;
  }
  if (!fits_path_buffer(path) || is_not_found(data, path)) return 0;
  char* full_path = platform_full_path(path, kPathBufSize);
  if (full_path == nullptr) {
    mark_not_found(data, path);
    return 0;
  }
  int found = 0;
  if (is_not_found(data, full_path)) {
    mark_not_found(data, path);
  } else if (!canonical_spelling(full_path, canonical)) {
    mark_not_found(data, path);
    mark_not_found(data, full_path);
  } else {
    found = 1;
    int is_new = 0;
    char* copy = strdup(canonical->c_str());
    HashEntry* entry = copy != nullptr ? create_hash_entry(&data->canonical_cache, path, &is_new) : nullptr;
    if (entry != nullptr && is_new)
      entry->value = copy;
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

bool canonical_file_name(FileIdentity* data, const char* path, std::string* canonical) {
  return data != nullptr && path != nullptr && cached_canonical_spelling(data, path, canonical) != 0;
}

FileIdentity* create_file_identity() {
  auto* data = static_cast<FileIdentity*>(calloc(1, sizeof(FileIdentity)));
  if (data == nullptr) return nullptr;
  init_hash_table(&data->absname_cache, kStringKeys);
  init_hash_table(&data->not_found_table, kStringKeys);
  init_hash_table(&data->canonical_cache, kStringKeys);
  return data;
}

void destroy_file_identity(FileIdentity* data) {
  if (data == nullptr) return;
  dealloc_hash_table(&data->absname_cache);
  delete_hash_table(&data->not_found_table);  // values are times, not allocations
  dealloc_hash_table(&data->canonical_cache);
  free(data);
}

const char* get_absname(FileIdentity* data, const char* path) {
  if (data == nullptr || path == nullptr) return nullptr;
  log_printf(kLogPathnames, "_win32_fullpath(path = %s)\n", path);
  if (HashEntry* hit = find_hash_entry(&data->absname_cache, path)) {
    log_printf(kLogPathnames, "Found hash for %s -> %s\n", path, static_cast<const char*>(hit->value));
    return static_cast<const char*>(hit->value);
  }
  if (!fits_path_buffer(path)) return nullptr;
  char* full_path = platform_full_path(path, kPathBufSize);
  if (full_path == nullptr) return nullptr;
  log_printf(kLogPathnames, "full_path = %s\n", full_path);

  std::string long_form;
  char* result = disk_spelling(full_path, &long_form) ? strdup(long_form.c_str()) : strdup(full_path);
  free(full_path);
  if (result == nullptr) return nullptr;
  int is_new = 0;
  HashEntry* entry = create_hash_entry(&data->absname_cache, path, &is_new);
  if (entry == nullptr) {  // nothing may own the answer: give none
    free(result);
    return nullptr;
  }
  if (!is_new) {  // cached meanwhile (the log ran Python code): keep earlier answers valid
    free(result);
    return static_cast<const char*>(entry->value);
  }
  entry->value = result;
  return result;
}

unsigned char is_same_file(FileIdentity* data, const char* user_file, const char* mod_file) {
  if (data == nullptr || user_file == nullptr || mod_file == nullptr) return 0;
  log_printf(kLogPathnames, "**** SAMEFILE %s %s\n", user_file, mod_file);
  if (strcasecmp(user_file, mod_file) == 0) {
    log_printf(kLogPathnames, "%%%%%%%%%%%%%%%%%%%%%% RETURNING TRUE!!!!!!!!!!!!!!!!!!!!!\n");
    return 1;
  }
  std::string user_full, mod_full;
  if (!cached_canonical_spelling(data, user_file, &user_full)) return 0;
  if (!cached_canonical_spelling(data, mod_file, &mod_full)) return 0;
  log_printf(kLogPathnames, "Full names %s %s\n", user_full.c_str(), mod_full.c_str());
  strip_pyc(&user_full);
  strip_pyc(&mod_full);
  const unsigned char same = user_full.size() == mod_full.size() && strcasecmp(user_full.c_str(), mod_full.c_str()) == 0;
  log_printf(kLogPathnames, "  returning %d\n", static_cast<int>(same));
  return same;
}

void prune_compiled_suffix(char* s) {
  if (s == nullptr) return;
  const size_t n = strlen(s);
  if (n < 4 || s[n - 4] != '.') return;
  if (tolower(static_cast<unsigned char>(s[n - 3])) != 'p' || tolower(static_cast<unsigned char>(s[n - 2])) != 'y')
    return;
  const int last = tolower(static_cast<unsigned char>(s[n - 1]));
  if (last == 'c' || last == 'o') s[n - 1] = '\0';
}

}  // namespace vigil
