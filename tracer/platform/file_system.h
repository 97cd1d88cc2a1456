// Platform operations behind file identity, implemented for POSIX in posix_file_system.cpp.
//
// The file-identity logic (files/file_identity.cpp, files/code_paths.cpp) keeps its caches, its .pyc rule
// and its case-insensitive comparisons itself; this layer answers only the questions
// it puts to the file system. Names are bytes and "/" is the only separator.
#ifndef VIGIL_PLATFORM_FILE_SYSTEM_H
#define VIGIL_PLATFORM_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>

namespace vigil {

// Absolute form of `path`: a relative name is joined to the current directory, and
// ".", ".." and repeated "/" are collapsed lexically (the file need not exist). The
// result is malloc'd. NULL for an empty or NULL path, when the current directory
// can't be had, or when the result would need `limit` bytes or more (with its NUL).
char* platform_full_path(const char* path, size_t limit);

// The spelling stored on disk of the last component of `path`, which must exist
// (it is not followed when it is a symbolic link). Written into `name` (`size`
// bytes, NUL included). 0 on success; -1 when the entry does not exist, the path
// has no last component, or the name does not fit.
int platform_disk_name(const char* path, char* name, size_t size);

// The one canonical spelling of an existing file: symbolic links, "." and ".."
// resolved. Written into `out` (`size` bytes, NUL included); returns its length,
// or 0 when the file does not exist or the result does not fit.
size_t platform_canonical_path(const char* path, char* out, size_t size);

// True when `path` names a file that this process may read.
bool platform_readable(const char* path);

// Whole seconds of the clock used to age the not-found cache.
long platform_seconds();

// Tests replace that clock with their own; NULL restores the system clock.
void platform_set_seconds_source(long (*source)());

// File-system calls made through this layer since the process started (never
// reset). Tests read it to check which decisions of the tracer stay off the disk.
extern uint64_t file_system_calls;

}  // namespace vigil

#endif
