// Chained hash tables with string keys or fixed-length byte keys.
//
// Hand-written because of the trace path: the plain-event test looks up the line's
// breakpoint entry inline (find_int_key), with no call and one integer compare per
// chain link. A library map (std::unordered_map, abseil's flat_hash_map) may replace a
// table only where the instruction-count check (tests/perf) shows it at least as fast.
#ifndef VIGIL_SUPPORT_HASH_TABLE_H
#define VIGIL_SUPPORT_HASH_TABLE_H

#include <cstdint>

namespace vigil {

struct HashTable;

struct HashEntry {
  HashEntry* next;
  HashTable* table;
  HashEntry** bucket;
  void* value;
  union {
    char bytes[4];
    char string[4];
  } key;  // the whole key follows inline
};

constexpr int kSmallHashTable = 4;

struct HashTable {
  HashEntry** buckets;
  HashEntry* static_buckets[kSmallHashTable];
  uint32_t num_buckets;
  uint32_t num_entries;
  uint32_t rebuild_size;
  int32_t down_shift;
  int32_t mask;
  uint32_t key_type;  // 0: NUL-terminated strings; n > 0: keys of exactly n bytes
  HashEntry* (*find_proc)(HashTable* table, const void* key);
  HashEntry* (*create_proc)(HashTable* table, const void* key, int* is_new);
};

struct HashSearch {
  HashTable* table;
  uint32_t next_index;
  HashEntry* next_entry;
};

// Key kinds used by the tracer. Thread states and thread idents are 8 bytes wide.
constexpr uint32_t kStringKeys = 0;
constexpr uint32_t kIntKeys = 4;
constexpr uint32_t kPointerKeys = sizeof(void*);

void init_hash_table(HashTable* table, uint32_t key_type);
void delete_hash_entry(HashEntry* entry);
void dealloc_hash_entry(HashEntry* entry);
void delete_hash_table(HashTable* table);
void dealloc_hash_table(HashTable* table);
HashEntry* first_hash_entry(HashTable* table, HashSearch* search);
HashEntry* next_hash_entry(HashSearch* search);
char* hash_stats(HashTable* table);

HashEntry* string_find(HashTable* table, const void* key);
HashEntry* string_create(HashTable* table, const void* key, int* is_new);
HashEntry* array_find(HashTable* table, const void* key);
HashEntry* array_create(HashTable* table, const void* key, int* is_new);
HashEntry* deleted_find(HashTable* table, const void* key);
HashEntry* deleted_create(HashTable* table, const void* key, int* is_new);
int32_t hash_string(const char* string);

// The bucket of a fixed-length key: `product` is a 32-bit scramble of the key whose
// top bits select the bucket (shifted arithmetically, then masked).
inline uint32_t fixed_key_index(const HashTable* table, uint32_t product) {
  return static_cast<uint32_t>(static_cast<int32_t>(product) >> table->down_shift) & static_cast<uint32_t>(table->mask);
}

constexpr uint32_t kByteSumMultiplier = 1103515245u;

// Four-byte keys (line numbers): the byte sum of the key as signed chars, taken from
// one load, multiplied. Keys that are permutations of the same bytes share a bucket.
inline uint32_t int_key_index(const HashTable* table, uint32_t v) {
  const int32_t sum = static_cast<int8_t>(v) + static_cast<int8_t>(v >> 8) + static_cast<int8_t>(v >> 16) +
                      static_cast<int8_t>(v >> 24);
  return fixed_key_index(table, static_cast<uint32_t>(sum) * kByteSumMultiplier);
}

// Find in a table of 4-byte keys, inline for the trace dispatch: the answer of the
// table's find_proc (which it calls for a deleted table).
inline HashEntry* find_int_key(HashTable* t, int32_t key) {
  if (t->find_proc != array_find || t->key_type != sizeof(int32_t)) return t->find_proc(t, &key);
  for (HashEntry* e = t->buckets[int_key_index(t, static_cast<uint32_t>(key))]; e != nullptr; e = e->next) {
    int32_t stored;
    __builtin_memcpy(&stored, e->key.bytes, sizeof stored);
    if (stored == key) return e;
  }
  return nullptr;
}

// Convenience accessors.
inline HashEntry* find_hash_entry(HashTable* t, const void* key) { return t->find_proc(t, key); }
inline HashEntry* create_hash_entry(HashTable* t, const void* key, int* is_new) {
  return t->create_proc(t, key, is_new);
}
inline const char* hash_key_string(const HashEntry* e) { return e->key.string; }

}  // namespace vigil

#endif
