// Chained hash tables with string keys or fixed-length byte keys.
#ifndef DBGTRACERHASH_H
#define DBGTRACERHASH_H

#include <cstdint>

// Declared ahead so that each entry can point back to the table that holds it.
struct CUt_HashTable;

struct CUt_HashEntry {
  // The next entry in the same bucket's chain.
  CUt_HashEntry* nextPtr;
  CUt_HashTable* tablePtr;
  CUt_HashEntry** bucketPtr;
  void* clientData;
  union {
    // The 4 declared bytes cover only short keys: with kCUPointerKeys of 8 on a 64-bit build, the
    // key runs past sizeof(CUt_HashEntry).
    char bytes[4];
    char string[4];
  } key;  // the whole key follows inline
};

// The number of bucket heads kept inside the table itself, in staticBuckets.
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
  // These two are picked from keyType, and CU_FindHashEntry and CU_CreateHashEntry call through
  // them, so callers never choose between string and array lookup.
  CUt_HashEntry* (*findProc)(CUt_HashTable* table, const void* key);
  CUt_HashEntry* (*createProc)(CUt_HashTable* table, const void* key, int* newPtr);
};

// Holds the walk's position between CU_FirstHashEntry and each later CU_NextHashEntry.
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

// Convenience accessors.
inline CUt_HashEntry* CU_FindHashEntry(CUt_HashTable* t, const void* key) { return t->findProc(t, key); }
inline CUt_HashEntry* CU_CreateHashEntry(CUt_HashTable* t, const void* key, int* newPtr) {
  return t->createProc(t, key, newPtr);
}
// Meaningful only for tables with keyType 0; byte keys carry no terminating NUL.
inline const char* CU_GetHashKeyString(const CUt_HashEntry* e) { return e->key.string; }

#endif
