// Chained hash tables with string keys or fixed-length byte keys.
//
// A table starts on its four built-in buckets and allocates a bucket array only
// when it grows (by four, at an average chain length of three). An entry and its
// key are one allocation; the key is copied into the entry. The tables are on the
// path of every trace event: keys of four and eight bytes are hashed and compared
// as one integer each.
#include "support/hash_table.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vigil {

namespace {

constexpr int32_t kInitialDownShift = 28;
constexpr uint32_t kRebuildMultiplier = 3;
constexpr size_t kStatsBufSize = 900;

// Bytes of an entry whose inline key needs `key_bytes` bytes (the declared key array
// already provides four of them; small keys still use the whole record).
size_t entry_size(size_t key_bytes) {
  size_t size = offsetof(HashEntry, key) + key_bytes;
  return size < sizeof(HashEntry) ? sizeof(HashEntry) : size;
}

uint32_t string_index(const HashTable* table, const char* key) {
  return static_cast<uint32_t>(hash_string(key)) & static_cast<uint32_t>(table->mask);
}

// Any key length: the sum of the key bytes as signed chars, multiplied. Arithmetic is
// on unsigned values so that wrapping is defined.
uint32_t byte_sum_index(const HashTable* table, const void* key) {
  const signed char* bytes = static_cast<const signed char*>(key);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < table->key_type; i++) sum += static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
  return fixed_key_index(table, sum * kByteSumMultiplier);
}

// Eight-byte keys (thread-state addresses, thread idents): a byte sum would put
// addresses that differ by a multiple of 256 in one chain, so the whole key is
// scrambled by a 64-bit multiplicative hash whose top half plays the product's part.
constexpr uint64_t kPointerMultiplier = 0x9E3779B97F4A7C15ull;
inline uint32_t pointer_key_index(const HashTable* table, uint64_t v) {
  return fixed_key_index(table, static_cast<uint32_t>((v * kPointerMultiplier) >> 32));
}

template <typename T>
inline T load_key(const void* p) {
  T v;
  memcpy(&v, p, sizeof v);  // one unaligned-safe load
  return v;
}

uint32_t array_index(const HashTable* table, const void* key) {
  switch (table->key_type) {
    case sizeof(uint32_t): return int_key_index(table, load_key<uint32_t>(key));
    case sizeof(uint64_t): return pointer_key_index(table, load_key<uint64_t>(key));
    default: return byte_sum_index(table, key);
  }
}

// The chain walk of a fixed-key table whose keys are one integer of type T.
template <typename T>
inline HashEntry* find_in_chain(HashEntry* e, T key) {
  for (; e != nullptr; e = e->next)
    if (load_key<T>(e->key.bytes) == key) return e;
  return nullptr;
}

// Find for fixed keys; `*index` receives the bucket index (for create).
inline HashEntry* find_fixed_key(HashTable* table, const void* key, uint32_t* index) {
  switch (table->key_type) {
    case sizeof(uint32_t): {
      const uint32_t k = load_key<uint32_t>(key);
      *index = int_key_index(table, k);
      return find_in_chain(table->buckets[*index], k);
    }
    case sizeof(uint64_t): {
      const uint64_t k = load_key<uint64_t>(key);
      *index = pointer_key_index(table, k);
      return find_in_chain(table->buckets[*index], k);
    }
    default: {
      *index = byte_sum_index(table, key);
      for (HashEntry* e = table->buckets[*index]; e != nullptr; e = e->next)
        if (memcmp(e->key.bytes, key, table->key_type) == 0) return e;
      return nullptr;
    }
  }
}

uint32_t entry_index(const HashTable* table, const HashEntry* entry) {
  return table->key_type == 0 ? string_index(table, entry->key.string) : array_index(table, entry->key.bytes);
}

void rebuild_table(HashTable* table) {
  const uint32_t old_size = table->num_buckets;
  if (old_size > (UINT32_MAX / 4) / kRebuildMultiplier) return;  // sizes would overflow
  HashEntry** old_buckets = table->buckets;
  auto* new_buckets = static_cast<HashEntry**>(calloc(static_cast<size_t>(old_size) * 4, sizeof(HashEntry*)));
  if (new_buckets == nullptr) return;  // keep the current size; the next insert tries again

  table->buckets = new_buckets;
  table->num_buckets = old_size * 4;
  table->rebuild_size *= 4;
  table->down_shift -= 2;
  table->mask = (table->mask << 2) + 3;

  for (uint32_t i = 0; i < old_size; i++) {
    HashEntry* entry = old_buckets[i];
    while (entry != nullptr) {
      HashEntry* next = entry->next;
      HashEntry** slot = &table->buckets[entry_index(table, entry)];
      entry->bucket = slot;
      entry->next = *slot;
      *slot = entry;
      entry = next;
    }
  }
  if (old_buckets != table->static_buckets) free(old_buckets);
}

// Links a freshly allocated entry in front of its chain and grows the table when due.
HashEntry* link_new_entry(HashTable* table, HashEntry* entry, uint32_t index) {
  HashEntry** slot = &table->buckets[index];
  entry->table = table;
  entry->bucket = slot;
  entry->next = *slot;
  entry->value = nullptr;
  *slot = entry;
  table->num_entries++;
  if (table->num_entries >= table->rebuild_size) rebuild_table(table);
  return entry;
}

void free_entries(HashTable* table, bool free_values) {
  for (uint32_t i = 0; i < table->num_buckets; i++) {
    HashEntry* entry = table->buckets[i];
    while (entry != nullptr) {
      HashEntry* next = entry->next;
      if (free_values && entry->value != nullptr) free(entry->value);
      free(entry);
      entry = next;
    }
    table->buckets[i] = nullptr;
  }
  if (table->buckets != table->static_buckets) free(table->buckets);
  // Leave an empty shell on the built-in buckets (never a dangling bucket array),
  // whose find and create answer NULL until the table is initialised again.
  init_hash_table(table, table->key_type);
  table->find_proc = deleted_find;
  table->create_proc = deleted_create;
}

}  // namespace

int32_t hash_string(const char* string) {
  uint32_t result = 0;
  for (const signed char* p = reinterpret_cast<const signed char*>(string); *p != 0; p++) {
    result = result * 9 + static_cast<uint32_t>(static_cast<int32_t>(*p));
  }
  return static_cast<int32_t>(result);
}

void init_hash_table(HashTable* table, uint32_t key_type) {
  table->buckets = table->static_buckets;
  for (auto& slot : table->static_buckets) slot = nullptr;
  table->num_buckets = kSmallHashTable;
  table->num_entries = 0;
  table->rebuild_size = kSmallHashTable * kRebuildMultiplier;
  table->down_shift = kInitialDownShift;
  table->mask = kSmallHashTable - 1;
  table->key_type = key_type;
  if (key_type == kStringKeys) {
    table->find_proc = string_find;
    table->create_proc = string_create;
  } else {
    table->find_proc = array_find;
    table->create_proc = array_create;
  }
}

HashEntry* string_find(HashTable* table, const void* key) {
  const char* string = static_cast<const char*>(key);
  for (HashEntry* e = table->buckets[string_index(table, string)]; e != nullptr; e = e->next) {
    if (strcmp(e->key.string, string) == 0) return e;
  }
  return nullptr;
}

HashEntry* string_create(HashTable* table, const void* key, int* is_new) {
  const char* string = static_cast<const char*>(key);
  const uint32_t index = string_index(table, string);
  for (HashEntry* e = table->buckets[index]; e != nullptr; e = e->next) {
    if (strcmp(e->key.string, string) == 0) {
      *is_new = 0;
      return e;
    }
  }
  *is_new = 1;
  const size_t len = strlen(string) + 1;
  auto* entry = static_cast<HashEntry*>(malloc(entry_size(len)));
  if (entry == nullptr) return nullptr;
  memcpy(entry->key.string, string, len);
  return link_new_entry(table, entry, index);
}

HashEntry* array_find(HashTable* table, const void* key) {
  uint32_t index;
  return find_fixed_key(table, key, &index);
}

HashEntry* array_create(HashTable* table, const void* key, int* is_new) {
  uint32_t index;
  if (HashEntry* e = find_fixed_key(table, key, &index)) {
    *is_new = 0;
    return e;
  }
  *is_new = 1;
  auto* entry = static_cast<HashEntry*>(malloc(entry_size(table->key_type)));
  if (entry == nullptr) return nullptr;
  memcpy(entry->key.bytes, key, table->key_type);
  return link_new_entry(table, entry, index);
}

HashEntry* deleted_find(HashTable*, const void*) { return nullptr; }

HashEntry* deleted_create(HashTable*, const void*, int*) { return nullptr; }

void delete_hash_entry(HashEntry* entry) {
  HashEntry** link = entry->bucket;
  while (*link != entry) link = &(*link)->next;
  *link = entry->next;
  entry->table->num_entries--;
  free(entry);
}

void dealloc_hash_entry(HashEntry* entry) {
  if (entry->value != nullptr) free(entry->value);
  delete_hash_entry(entry);
}

void delete_hash_table(HashTable* table) { free_entries(table, false); }

void dealloc_hash_table(HashTable* table) { free_entries(table, true); }

HashEntry* first_hash_entry(HashTable* table, HashSearch* search) {
  search->table = table;
  search->next_index = 0;
  search->next_entry = nullptr;
  return next_hash_entry(search);
}

HashEntry* next_hash_entry(HashSearch* search) {
  while (search->next_entry == nullptr) {
    if (search->next_index >= search->table->num_buckets) return nullptr;
    search->next_entry = search->table->buckets[search->next_index];
    search->next_index++;
  }
  HashEntry* entry = search->next_entry;
  search->next_entry = entry->next;
  return entry;
}

char* hash_stats(HashTable* table) {
  constexpr int kNumCounters = 10;
  int count[kNumCounters] = {};
  int overflow = 0;
  double average = 0.0;
  for (uint32_t i = 0; i < table->num_buckets; i++) {
    int j = 0;
    for (HashEntry* e = table->buckets[i]; e != nullptr; e = e->next) j++;
    if (j < kNumCounters) {
      count[j]++;
    } else {
      overflow++;
    }
    // An empty table has no chains to search: its average stays 0.0.
    if (table->num_entries != 0) average += (j + 1.0) * (static_cast<double>(j) / table->num_entries) / 2.0;
  }

  auto* result = static_cast<char*>(malloc(kStatsBufSize));
  if (result == nullptr) return nullptr;
  size_t used = 0;
  auto append = [&](const char* format, auto... args) {
    if (used < kStatsBufSize) {
      int n = snprintf(result + used, kStatsBufSize - used, format, args...);
      if (n > 0) used += static_cast<size_t>(n);
    }
  };
  append("%d entries in table, %d buckets\n", static_cast<int>(table->num_entries),
         static_cast<int>(table->num_buckets));
  for (int i = 0; i < kNumCounters; i++) append("number of buckets with %d entries: %d\n", i, count[i]);
  append("number of buckets with %d or more entries: %d\n", kNumCounters, overflow);
  append("average search distance for entry: %.1f", average);
  return result;
}

}  // namespace vigil
