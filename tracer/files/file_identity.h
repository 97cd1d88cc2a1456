// File identity: canonical absolute names and same-file tests, with their caches.
#ifndef VIGIL_FILES_FILE_IDENTITY_H
#define VIGIL_FILES_FILE_IDENTITY_H

#include "support/hash_table.h"

#include <string>

namespace vigil {

struct FileIdentity {
  HashTable absname_cache;    // path as given -> owned canonical absolute long path
  HashTable not_found_table;  // path -> time (seconds) it was last found missing
  HashTable canonical_cache;  // path as given -> owned canonical spelling
};

FileIdentity* create_file_identity();
void destroy_file_identity(FileIdentity* data);
const char* get_absname(FileIdentity* data, const char* path);
unsigned char is_same_file(FileIdentity* data, const char* user_file, const char* mod_file);
void prune_compiled_suffix(char* s);
// The canonical form of an existing file, as the same-file test compares it (cached
// like it, missing files remembered for a few seconds); false when there is none.
bool canonical_file_name(FileIdentity* data, const char* path, std::string* canonical);

}  // namespace vigil

#endif
