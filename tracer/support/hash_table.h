// Chained hash tables with string keys or fixed-length byte keys.
#ifndef DBGTRACERHASH_H
#define DBGTRACERHASH_H

#include <cstdint>

struct CUt_HashTable;

struct CUt_HashEntry {
  CUt_HashEntry* nextPtr;
  CUt_HashTable* tablePtr;
  CUt_HashEntry** bucketPtr;
  void* clientData;
  union {
    char bytes[4];
    char string[4];
  } key;  // the whole key follows inline
};

constexpr int kCUSmallHashTable = 4;

struct CUt_HashTable {
  CUt_HashEntry** buckets;
  CUt_HashEntry* staticBuckets[kCUSmallHashTable];
  uint32_t numBuckets;
  uint32_t numEntries;
  uint32_t rebuildSize;
  int32_t downShift;
  int32_t mask;
  uint32_t keyType;  // 0: NUL-terminated strings; n > 0: keys of exactly n bytes
  CUt_HashEntry* (*findProc)(CUt_HashTable* table, const void* key);
  CUt_HashEntry* (*createProc)(CUt_HashTable* table, const void* key, int* newPtr);
};

struct CUt_HashSearch {
  CUt_HashTable* tablePtr;
  uint32_t nextIndex;
  CUt_HashEntry* nextEntryPtr;
};

// Key kinds used by the tracer. Thread states and thread idents are 8 bytes wide.
constexpr uint32_t kCUStringKeys = 0;
constexpr uint32_t kCUIntKeys = 4;
constexpr uint32_t kCUPointerKeys = sizeof(void*);

void CU_InitHashTable(CUt_HashTable* table, uint32_t keyType);
void CU_DeleteHashEntry(CUt_HashEntry* entry);
void CU_DeallocHashEntry(CUt_HashEntry* entry);
void CU_DeleteHashTable(CUt_HashTable* table);
void CU_DeallocHashTable(CUt_HashTable* table);
CUt_HashEntry* CU_FirstHashEntry(CUt_HashTable* table, CUt_HashSearch* search);
CUt_HashEntry* CU_NextHashEntry(CUt_HashSearch* search);
char* CU_HashStats(CUt_HashTable* table);

CUt_HashEntry* CU_StringFind(CUt_HashTable* table, const void* key);
CUt_HashEntry* CU_StringCreate(CUt_HashTable* table, const void* key, int* newPtr);
CUt_HashEntry* CU_ArrayFind(CUt_HashTable* table, const void* key);
CUt_HashEntry* CU_ArrayCreate(CUt_HashTable* table, const void* key, int* newPtr);
CUt_HashEntry* CU_BogusFind(CUt_HashTable* table, const void* key);
CUt_HashEntry* CU_BogusCreate(CUt_HashTable* table, const void* key, int* newPtr);
int32_t CU_HashString(const char* string);

// The bucket of a fixed-length key: `product` is a 32-bit scramble of the key whose
// top bits select the bucket (shifted arithmetically, then masked).
inline uint32_t CU_FixedKeyIndex(const CUt_HashTable* table, uint32_t product) {
  return static_cast<uint32_t>(static_cast<int32_t>(product) >> table->downShift) &
         static_cast<uint32_t>(table->mask);
}

constexpr uint32_t kCUByteSumMultiplier = 1103515245u;

// Four-byte keys (line numbers): the byte sum of the key as signed chars, taken from
// one load, multiplied. Keys that are permutations of the same bytes share a bucket.
inline uint32_t CU_IntKeyIndex(const CUt_HashTable* table, uint32_t v) {
  const int32_t sum = static_cast<int8_t>(v) + static_cast<int8_t>(v >> 8) + static_cast<int8_t>(v >> 16) +
                      static_cast<int8_t>(v >> 24);
  return CU_FixedKeyIndex(table, static_cast<uint32_t>(sum) * kCUByteSumMultiplier);
}

// Find in a table of 4-byte keys, inline for the trace dispatch: the answer of the
// table's findProc (which it calls for a deleted table).
inline CUt_HashEntry* CU_FindIntKey(CUt_HashTable* t, int32_t key) {
  if (t->findProc != CU_ArrayFind || t->keyType != sizeof(int32_t)) return t->findProc(t, &key);
  for (CUt_HashEntry* e = t->buckets[CU_IntKeyIndex(t, static_cast<uint32_t>(key))]; e != nullptr; e = e->nextPtr) {
    int32_t stored;
    __builtin_memcpy(&stored, e->key.bytes, sizeof stored);
    if (stored == key) return e;
  }
  return nullptr;
}

// Convenience accessors.
inline CUt_HashEntry* CU_FindHashEntry(CUt_HashTable* t, const void* key) { return t->findProc(t, key); }
inline CUt_HashEntry* CU_CreateHashEntry(CUt_HashTable* t, const void* key, int* newPtr) {
  return t->createProc(t, key, newPtr);
}
inline const char* CU_GetHashKeyString(const CUt_HashEntry* e) { return e->key.string; }

#endif
