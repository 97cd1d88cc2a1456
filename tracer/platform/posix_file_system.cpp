// POSIX implementation of the file-identity platform operations.
//
// Every operation leaves errno as it found it: the tracer calls them on the threads
// of the debugged program, which must never see errno change.
#include "support/python_helpers.h"  // Python.h first: it sets the feature macros of the system headers
#include "platform/file_system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace vigil {

uint64_t file_system_calls = 0;

namespace {

long (*g_seconds_source)() = nullptr;

// Appends the components of `path` to `parts`, resolving "." and ".." lexically;
// ".." at the root stays at the root.
void push_components(const char* path, std::vector<std::string>* parts) {
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') p++;
    const char* start = p;
    while (*p != '\0' && *p != '/') p++;
    const size_t len = static_cast<size_t>(p - start);
    if (len == 0 || (len == 1 && start[0] == '.')) continue;
    if (len == 2 && start[0] == '.' && start[1] == '.') {
      if (!parts->empty()) parts->pop_back();
      continue;
    }
    parts->emplace_back(start, len);
  }
}

bool has_ascii_letter(const char* s) {
  for (; *s != '\0'; s++)
    if (isalpha(static_cast<unsigned char>(*s))) return true;
  return false;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool copy_fitting(const char* src, size_t len, char* out, size_t size) {
  if (len >= size) return false;
  memcpy(out, src, len);
  out[len] = '\0';
  return true;
}

// On a directory that ignores letter case, lstat succeeds for any spelling: the
// spelling on disk is found by reading the directory. `parent` is the directory,
// `given` the spelling asked for, `st` what lstat said of it.
std::string listed_spelling(const std::string& parent, const char* given, const struct stat& st) {
  std::string found = given;
  file_system_calls++;
  DIR* dir = opendir(parent.empty() ? "/" : parent.c_str());
  if (dir == nullptr) return found;
  bool have_match = false;
  while (struct dirent* ent = readdir(dir)) {
    if (strcmp(ent->d_name, given) == 0) {  // the given spelling itself is on disk
      found = given;
      break;
    }
    if (have_match || strcasecmp(ent->d_name, given) != 0) continue;
    struct stat other;
    const std::string candidate = parent + "/" + ent->d_name;
    file_system_calls++;
    if (lstat(candidate.c_str(), &other) == 0 && same_inode(other, st)) {
      found = ent->d_name;
      have_match = true;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

char* platform_full_path(const char* path, size_t limit) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  ErrnoGuard errno_guard;
  std::vector<std::string> parts;
  if (path[0] != '/') {
    file_system_calls++;
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return nullptr;
    push_components(cwd, &parts);
    free(cwd);
  }
  push_components(path, &parts);
  std::string result;
  for (const std::string& part : parts) {
    result += '/';
    result += part;
    if (result.size() >= limit) return nullptr;
  }
  if (result.empty()) result = "/";
  if (result.size() >= limit) return nullptr;
  return strdup(result.c_str());
}

int platform_disk_name(const char* path, char* name, size_t size) {
  if (path == nullptr) return -1;
  ErrnoGuard errno_guard;
  const char* slash = strrchr(path, '/');
  const char* last = slash != nullptr ? slash + 1 : path;
  if (*last == '\0') return -1;
  struct stat st;
  file_system_calls++;
  if (lstat(path, &st) != 0) return -1;
  const size_t len = strlen(last);
  if (!has_ascii_letter(last)) return copy_fitting(last, len, name, size) ? 0 : -1;

  // Ask for the same name in swapped letter case: when that is absent or another
  // file, the directory tells case apart and the given spelling is the one on disk.
  std::string swapped = path;
  for (size_t i = swapped.size() - len; i < swapped.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(swapped[i]);
    swapped[i] = static_cast<char>(isupper(c) ? tolower(c) : toupper(c));
  }
  struct stat other;
  file_system_calls++;
  if (lstat(swapped.c_str(), &other) != 0 || !same_inode(other, st))
    return copy_fitting(last, len, name, size) ? 0 : -1;

  const std::string parent(path, static_cast<size_t>(last - path) - (slash != nullptr ? 1 : 0));
  const std::string spelled = listed_spelling(slash != nullptr ? parent : std::string("."), last, st);
  return copy_fitting(spelled.c_str(), spelled.size(), name, size) ? 0 : -1;
}

size_t platform_canonical_path(const char* path, char* out, size_t size) {
  if (path == nullptr) return 0;
  ErrnoGuard errno_guard;
  file_system_calls++;
  char* real = realpath(path, nullptr);
  if (real == nullptr) return 0;
  const size_t len = strlen(real);
  const bool ok = copy_fitting(real, len, out, size);
  free(real);
  return ok ? len : 0;
}

bool platform_readable(const char* path) {
  if (path == nullptr) return false;
  ErrnoGuard errno_guard;
  file_system_calls++;
  return access(path, R_OK) == 0;
}

long platform_seconds() {
  if (g_seconds_source != nullptr) return g_seconds_source();
  return static_cast<long>(time(nullptr));
}

void platform_set_seconds_source(long (*source)()) { g_seconds_source = source; }

}  // namespace vigil
