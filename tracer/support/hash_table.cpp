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

namespace {

constexpr int32_t kInitialDownShift = 28;
constexpr uint32_t kRebuildMultiplier = 3;
constexpr size_t kStatsBufSize = 900;

// Bytes of an entry whose inline key needs `keyBytes` bytes (the declared key array
// already provides four of them; small keys still use the whole record).
size_t entry_size(size_t keyBytes) {
  size_t size = offsetof(CUt_HashEntry, key) + keyBytes;
  return size < sizeof(CUt_HashEntry) ? sizeof(CUt_HashEntry) : size;
}

uint32_t string_index(const CUt_HashTable* table, const char* key) {
  return static_cast<uint32_t>(CU_HashString(key)) & static_cast<uint32_t>(table->mask);
}

inline uint32_t fixed_index(const CUt_HashTable* table, uint32_t product) { return CU_FixedKeyIndex(table, product); }

// Any key length: the sum of the key bytes as signed chars, multiplied. Arithmetic is
// on unsigned values so that wrapping is defined.
uint32_t byte_sum_index(const CUt_HashTable* table, const void* key) {
  const signed char* bytes = static_cast<const signed char*>(key);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < table->keyType; i++) sum += static_cast<uint32_t>(static_cast<int32_t>(bytes[i]));
  return fixed_index(table, sum * kCUByteSumMultiplier);
}

inline uint32_t int_key_index(const CUt_HashTable* table, uint32_t v) { return CU_IntKeyIndex(table, v); }

// Eight-byte keys (thread-state addresses, thread idents): a byte sum would put
// addresses that differ by a multiple of 256 in one chain, so the whole key is
// scrambled by a 64-bit multiplicative hash whose top half plays the product's part.
constexpr uint64_t kPointerMultiplier = 0x9E3779B97F4A7C15ull;
inline uint32_t pointer_key_index(const CUt_HashTable* table, uint64_t v) {
  return fixed_index(table, static_cast<uint32_t>((v * kPointerMultiplier) >> 32));
}

template <typename T>
inline T load_key(const void* p) {
  T v;
  memcpy(&v, p, sizeof v);  // one unaligned-safe load
  return v;
}

uint32_t array_index(const CUt_HashTable* table, const void* key) {
  switch (table->keyType) {
    case sizeof(uint32_t): return int_key_index(table, load_key<uint32_t>(key));
    case sizeof(uint64_t): return pointer_key_index(table, load_key<uint64_t>(key));
    default: return byte_sum_index(table, key);
  }
}

// The chain walk of a fixed-key table whose keys are one integer of type T.
template <typename T>
inline CUt_HashEntry* find_in_chain(CUt_HashEntry* e, T key) {
  for (; e != nullptr; e = e->nextPtr)
    if (load_key<T>(e->key.bytes) == key) return e;
  return nullptr;
}

// Find for fixed keys; `*index` receives the bucket index (for create).
inline CUt_HashEntry* array_find(CUt_HashTable* table, const void* key, uint32_t* index) {
  switch (table->keyType) {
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
      for (CUt_HashEntry* e = table->buckets[*index]; e != nullptr; e = e->nextPtr)
        if (memcmp(e->key.bytes, key, table->keyType) == 0) return e;
      return nullptr;
    }
  }
}

uint32_t entry_index(const CUt_HashTable* table, const CUt_HashEntry* entry) {
  return table->keyType == 0 ? string_index(table, entry->key.string) : array_index(table, entry->key.bytes);
}

void rebuild_table(CUt_HashTable* table) {
  const uint32_t oldSize = table->numBuckets;
  if (oldSize > (UINT32_MAX / 4) / kRebuildMultiplier) return;  // sizes would overflow
  CUt_HashEntry** oldBuckets = table->buckets;
  auto* newBuckets = static_cast<CUt_HashEntry**>(calloc(static_cast<size_t>(oldSize) * 4, sizeof(CUt_HashEntry*)));
  if (newBuckets == nullptr) return;  // keep the current size; the next insert tries again

  table->buckets = newBuckets;
  table->numBuckets = oldSize * 4;
  table->rebuildSize *= 4;
  table->downShift -= 2;
  table->mask = (table->mask << 2) + 3;

  for (uint32_t i = 0; i < oldSize; i++) {
    CUt_HashEntry* entry = oldBuckets[i];
    while (entry != nullptr) {
      CUt_HashEntry* next = entry->nextPtr;
      CUt_HashEntry** slot = &table->buckets[entry_index(table, entry)];
      entry->bucketPtr = slot;
      entry->nextPtr = *slot;
      *slot = entry;
      entry = next;
    }
  }
  if (oldBuckets != table->staticBuckets) free(oldBuckets);
}

// Links a freshly allocated entry in front of its chain and grows the table when due.
CUt_HashEntry* link_new_entry(CUt_HashTable* table, CUt_HashEntry* entry, uint32_t index) {
  CUt_HashEntry** slot = &table->buckets[index];
  entry->tablePtr = table;
  entry->bucketPtr = slot;
  entry->nextPtr = *slot;
  entry->clientData = nullptr;
  *slot = entry;
  table->numEntries++;
  if (table->numEntries >= table->rebuildSize) rebuild_table(table);
  return entry;
}

void free_entries(CUt_HashTable* table, bool freeClientData) {
  for (uint32_t i = 0; i < table->numBuckets; i++) {
    CUt_HashEntry* entry = table->buckets[i];
    while (entry != nullptr) {
      CUt_HashEntry* next = entry->nextPtr;
      if (freeClientData && entry->clientData != nullptr) free(entry->clientData);
      free(entry);
      entry = next;
    }
    table->buckets[i] = nullptr;
  }
  if (table->buckets != table->staticBuckets) free(table->buckets);
  // Leave an empty shell on the built-in buckets (never a dangling bucket array),
  // whose find and create answer NULL until the table is initialised again.
  CU_InitHashTable(table, table->keyType);
  table->findProc = CU_BogusFind;
  table->createProc = CU_BogusCreate;
}

}  // namespace

int32_t CU_HashString(const char* string) {
  uint32_t result = 0;
  for (const signed char* p = reinterpret_cast<const signed char*>(string); *p != 0; p++) {
    result = result * 9 + static_cast<uint32_t>(static_cast<int32_t>(*p));
  }
  return static_cast<int32_t>(result);
}

void CU_InitHashTable(CUt_HashTable* table, uint32_t keyType) {
  table->buckets = table->staticBuckets;
  for (auto& slot : table->staticBuckets) slot = nullptr;
  table->numBuckets = kCUSmallHashTable;
  table->numEntries = 0;
  table->rebuildSize = kCUSmallHashTable * kRebuildMultiplier;
  table->downShift = kInitialDownShift;
  table->mask = kCUSmallHashTable - 1;
  table->keyType = keyType;
  if (keyType == kCUStringKeys) {
    table->findProc = CU_StringFind;
    table->createProc = CU_StringCreate;
  } else {
    table->findProc = CU_ArrayFind;
    table->createProc = CU_ArrayCreate;
  }
}

CUt_HashEntry* CU_StringFind(CUt_HashTable* table, const void* key) {
  const char* string = static_cast<const char*>(key);
  for (CUt_HashEntry* e = table->buckets[string_index(table, string)]; e != nullptr; e = e->nextPtr) {
    if (strcmp(e->key.string, string) == 0) return e;
  }
  return nullptr;
}

CUt_HashEntry* CU_StringCreate(CUt_HashTable* table, const void* key, int* newPtr) {
  const char* string = static_cast<const char*>(key);
  const uint32_t index = string_index(table, string);
  for (CUt_HashEntry* e = table->buckets[index]; e != nullptr; e = e->nextPtr) {
    if (strcmp(e->key.string, string) == 0) {
      *newPtr = 0;
      return e;
    }
  }
  *newPtr = 1;
  const size_t len = strlen(string) + 1;
  auto* entry = static_cast<CUt_HashEntry*>(malloc(entry_size(len)));
  if (entry == nullptr) return nullptr;
  memcpy(entry->key.string, string, len);
  return link_new_entry(table, entry, index);
}

CUt_HashEntry* CU_ArrayFind(CUt_HashTable* table, const void* key) {
  uint32_t index;
  return array_find(table, key, &index);
}

CUt_HashEntry* CU_ArrayCreate(CUt_HashTable* table, const void* key, int* newPtr) {
  uint32_t index;
  if (CUt_HashEntry* e = array_find(table, key, &index)) {
    *newPtr = 0;
    return e;
  }
  *newPtr = 1;
  auto* entry = static_cast<CUt_HashEntry*>(malloc(entry_size(table->keyType)));
  if (entry == nullptr) return nullptr;
  memcpy(entry->key.bytes, key, table->keyType);
  return link_new_entry(table, entry, index);
}

CUt_HashEntry* CU_BogusFind(CUt_HashTable*, const void*) { return nullptr; }

CUt_HashEntry* CU_BogusCreate(CUt_HashTable*, const void*, int*) { return nullptr; }

void CU_DeleteHashEntry(CUt_HashEntry* entry) {
  CUt_HashEntry** link = entry->bucketPtr;
  while (*link != entry) link = &(*link)->nextPtr;
  *link = entry->nextPtr;
  entry->tablePtr->numEntries--;
  free(entry);
}

void CU_DeallocHashEntry(CUt_HashEntry* entry) {
  if (entry->clientData != nullptr) free(entry->clientData);
  CU_DeleteHashEntry(entry);
}

void CU_DeleteHashTable(CUt_HashTable* table) { free_entries(table, false); }

void CU_DeallocHashTable(CUt_HashTable* table) { free_entries(table, true); }

CUt_HashEntry* CU_FirstHashEntry(CUt_HashTable* table, CUt_HashSearch* search) {
  search->tablePtr = table;
  search->nextIndex = 0;
  search->nextEntryPtr = nullptr;
  return CU_NextHashEntry(search);
}

CUt_HashEntry* CU_NextHashEntry(CUt_HashSearch* search) {
  while (search->nextEntryPtr == nullptr) {
    if (search->nextIndex >= search->tablePtr->numBuckets) return nullptr;
    search->nextEntryPtr = search->tablePtr->buckets[search->nextIndex];
    search->nextIndex++;
  }
  CUt_HashEntry* entry = search->nextEntryPtr;
  search->nextEntryPtr = entry->nextPtr;
  return entry;
}

char* CU_HashStats(CUt_HashTable* table) {
  constexpr int kNumCounters = 10;
  int count[kNumCounters] = {};
  int overflow = 0;
  double average = 0.0;
  for (uint32_t i = 0; i < table->numBuckets; i++) {
    int j = 0;
    for (CUt_HashEntry* e = table->buckets[i]; e != nullptr; e = e->nextPtr) j++;
    if (j < kNumCounters) {
      count[j]++;
    } else {
      overflow++;
    }
    // An empty table has no chains to search: its average stays 0.0.
    if (table->numEntries != 0) average += (j + 1.0) * (static_cast<double>(j) / table->numEntries) / 2.0;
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
  append("%d entries in table, %d buckets\n", static_cast<int>(table->numEntries),
         static_cast<int>(table->numBuckets));
  for (int i = 0; i < kNumCounters; i++) append("number of buckets with %d entries: %d\n", i, count[i]);
  append("number of buckets with %d or more entries: %d\n", kNumCounters, overflow);
  append("average search distance for entry: %.1f", average);
  return result;
}
