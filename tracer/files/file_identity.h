// File identity: canonical absolute names and same-file tests, with their caches.
#ifndef FILEOPS_H
#define FILEOPS_H

#include "support/hash_table.h"

struct tFileOpsData {
  CUt_HashTable absname_cache;     // path as given -> owned canonical absolute long path
  CUt_HashTable not_found_table;   // path -> time (seconds) it was last found missing
  CUt_HashTable short_name_cache;  // path as given -> owned canonical short path
};

tFileOpsData* create_file_ops_data();
void destroy_file_ops_data(tFileOpsData* data);
const char* get_absname(tFileOpsData* data, const char* path);
unsigned char samefile(tFileOpsData* data, const char* user_file, const char* mod_file);
void prune_py_c_or_o(char* s);

#endif
