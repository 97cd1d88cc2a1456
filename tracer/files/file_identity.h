// File identity: canonical absolute names and same-file tests, with their caches.
#ifndef VIGIL_FILES_FILE_IDENTITY_H
#define VIGIL_FILES_FILE_IDENTITY_H

#include "support/hash_table.h"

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

}  // namespace vigil

#endif
