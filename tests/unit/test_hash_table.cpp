// Hash tables: growth, key kinds, walks with deletion, deleted tables, statistics.
#include "support/hash_table.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

struct Table {
  CUt_HashTable t;
  explicit Table(uint32_t keyType) { CU_InitHashTable(&t, keyType); }
  ~Table() { CU_DeleteHashTable(&t); }
  CUt_HashEntry* create(const void* key, int* isNew = nullptr) {
    int dummy = -1;
    return CU_CreateHashEntry(&t, key, isNew ? isNew : &dummy);
  }
  CUt_HashEntry* find(const void* key) { return CU_FindHashEntry(&t, key); }
};

uint32_t bucket_of(const CUt_HashTable& t, const CUt_HashEntry* e) {
  return static_cast<uint32_t>(e->bucketPtr - t.buckets);
}

TEST(HashTable, FreshTableUsesBuiltInBuckets) {
  Table tab(kCUIntKeys);
  EXPECT_EQ(tab.t.buckets, tab.t.staticBuckets);
  EXPECT_EQ(tab.t.numBuckets, 4u);
  EXPECT_EQ(tab.t.numEntries, 0u);
  EXPECT_EQ(tab.t.rebuildSize, 12u);
  EXPECT_EQ(tab.t.downShift, 28);
  EXPECT_EQ(tab.t.mask, 3);
  int key = 7;
  EXPECT_EQ(tab.find(&key), nullptr);
}

TEST(HashTable, GrowsByFourAndKeepsEveryKey) {
  Table tab(kCUIntKeys);
  for (int i = 1; i <= 200; i++) {
    int isNew = -1;
    CUt_HashEntry* e = tab.create(&i, &isNew);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(isNew, 1);
    e->clientData = reinterpret_cast<void*>(static_cast<intptr_t>(i * 10));
    if (i == 11) {
      EXPECT_EQ(tab.t.numBuckets, 4u);
    } else if (i == 12 || i == 47) {
      EXPECT_EQ(tab.t.numBuckets, 16u);
    }
    if (i == 48) {
      EXPECT_EQ(tab.t.numBuckets, 64u);
      EXPECT_EQ(tab.t.mask, 63);
      EXPECT_EQ(tab.t.downShift, 24);
      EXPECT_EQ(tab.t.rebuildSize, 192u);
    }
  }
  EXPECT_EQ(tab.t.numBuckets, 256u);
  EXPECT_EQ(tab.t.numEntries, 200u);
  for (int i = 1; i <= 200; i++) {
    CUt_HashEntry* e = tab.find(&i);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<intptr_t>(e->clientData), i * 10);
    EXPECT_EQ(bucket_of(tab.t, e) < tab.t.numBuckets, true);
    EXPECT_EQ(*e->bucketPtr != nullptr, true);
  }
  int missing = 201;
  EXPECT_EQ(tab.find(&missing), nullptr);
}

TEST(HashTable, StringTableGrowsAndFindsAll) {
  Table tab(kCUStringKeys);
  std::vector<std::string> keys;
  for (int i = 0; i < 60; i++) keys.push_back("/some/path/module_" + std::to_string(i) + ".py");
  for (auto& k : keys) ASSERT_NE(tab.create(k.c_str()), nullptr);
  EXPECT_EQ(tab.t.numBuckets, 64u);
  for (auto& k : keys) {
    CUt_HashEntry* e = tab.find(k.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(CU_GetHashKeyString(e), k.c_str());
  }
  EXPECT_EQ(tab.find("/some/path/module_60.py"), nullptr);
}

TEST(HashTable, CreateExistingKeepsEntryAndValue) {
  Table tab(kCUIntKeys);
  int key = 42;
  int isNew = -1;
  CUt_HashEntry* e = tab.create(&key, &isNew);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(isNew, 1);
  EXPECT_EQ(e->clientData, nullptr);
  e->clientData = &key;
  CUt_HashEntry* again = tab.create(&key, &isNew);
  EXPECT_EQ(again, e);
  EXPECT_EQ(isNew, 0);
  EXPECT_EQ(again->clientData, &key);
  EXPECT_EQ(tab.t.numEntries, 1u);
}

TEST(HashTable, KeyIsCopiedIntoTheEntry) {
  Table tab(kCUStringKeys);
  char buf[32];
  strcpy(buf, "first");
  ASSERT_NE(tab.create(buf), nullptr);
  strcpy(buf, "second");  // the caller's storage is reused
  EXPECT_NE(tab.find("first"), nullptr);
  EXPECT_EQ(tab.find("second"), nullptr);
}

TEST(HashTable, PermutedIntKeysShareBucketButStayDistinct) {
  Table tab(kCUIntKeys);
  const unsigned char a[4] = {1, 2, 0, 0};
  const unsigned char b[4] = {2, 1, 0, 0};
  CUt_HashEntry* ea = tab.create(a);
  CUt_HashEntry* eb = tab.create(b);
  ASSERT_NE(ea, nullptr);
  ASSERT_NE(eb, nullptr);
  EXPECT_NE(ea, eb);
  EXPECT_EQ(ea->bucketPtr, eb->bucketPtr);
  EXPECT_EQ(tab.find(a), ea);
  EXPECT_EQ(tab.find(b), eb);
}

// Thread-state addresses and thread idents are 8 bytes: keys that agree in their low
// four bytes must still be different entries.
TEST(HashTable, PointerKeysCompareAllEightBytes) {
  ASSERT_EQ(kCUPointerKeys, 8u);
  Table tab(kCUPointerKeys);
  std::vector<uintptr_t> keys;
  for (uintptr_t high = 0; high < 20; high++) keys.push_back((high << 32) | 0x1000u);
  for (auto& k : keys) {
    int isNew = -1;
    CUt_HashEntry* e = tab.create(&k, &isNew);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(isNew, 1);
    e->clientData = &k;
  }
  EXPECT_EQ(tab.t.numEntries, 20u);
  EXPECT_EQ(tab.t.numBuckets, 16u);
  for (auto& k : keys) {
    CUt_HashEntry* e = tab.find(&k);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->clientData, &k);
    uintptr_t stored;
    memcpy(&stored, e->key.bytes, sizeof stored);
    EXPECT_EQ(stored, k);
  }
  uintptr_t low_only = 0x1000u | (uintptr_t{99} << 32);
  EXPECT_EQ(tab.find(&low_only), nullptr);
}

TEST(HashTable, StringKeysStopAtNulAndHashSignedBytes) {
  Table tab(kCUStringKeys);
  const char one[] = {'a', 'b', 0, 'x', 'y', 0};
  const char two[] = {'a', 'b', 0, 'z', 0};
  CUt_HashEntry* e = tab.create(one);
  int isNew = -1;
  EXPECT_EQ(tab.create(two, &isNew), e);
  EXPECT_EQ(isNew, 0);

  EXPECT_EQ(CU_HashString(""), 0);
  EXPECT_EQ(CU_HashString("ab"), 'a' * 9 + 'b');
  EXPECT_EQ(CU_HashString("\x80"), -128);
  EXPECT_EQ(CU_HashString("a\xff"), 'a' * 9 - 1);

  const char high[] = "\xe9t\xe9";
  ASSERT_NE(tab.create(high), nullptr);
  EXPECT_NE(tab.find(high), nullptr);
  EXPECT_EQ(tab.find("et\xe9"), nullptr);
}

TEST(HashTable, WalkAndDeleteEachEntryEmptiesTable) {
  Table tab(kCUPointerKeys);
  for (uintptr_t k = 1; k <= 50; k++) tab.create(&k);
  ASSERT_EQ(tab.t.numBuckets, 64u);
  std::set<uintptr_t> seen;
  CUt_HashSearch search;
  for (CUt_HashEntry* e = CU_FirstHashEntry(&tab.t, &search); e != nullptr; e = CU_NextHashEntry(&search)) {
    uintptr_t k;
    memcpy(&k, e->key.bytes, sizeof k);
    EXPECT_TRUE(seen.insert(k).second) << "visited twice: " << k;
    CU_DeleteHashEntry(e);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(tab.t.numEntries, 0u);
  for (uint32_t i = 0; i < tab.t.numBuckets; i++) EXPECT_EQ(tab.t.buckets[i], nullptr);
  EXPECT_EQ(CU_FirstHashEntry(&tab.t, &search), nullptr);
}

TEST(HashTable, DeleteFromMiddleOfChainKeepsOthers) {
  Table tab(kCUIntKeys);
  // Same byte sum: all in one bucket; the chain is newest first: c, b, a.
  const unsigned char a[4] = {3, 0, 0, 0}, b[4] = {0, 3, 0, 0}, c[4] = {0, 0, 3, 0};
  CUt_HashEntry* ea = tab.create(a);
  CUt_HashEntry* eb = tab.create(b);
  CUt_HashEntry* ec = tab.create(c);
  ASSERT_EQ(*ea->bucketPtr, ec);
  CU_DeleteHashEntry(eb);
  EXPECT_EQ(tab.t.numEntries, 2u);
  EXPECT_EQ(tab.find(b), nullptr);
  EXPECT_EQ(tab.find(a), ea);
  EXPECT_EQ(tab.find(c), ec);
  CU_DeleteHashEntry(ec);  // the head
  EXPECT_EQ(*ea->bucketPtr, ea);
  EXPECT_EQ(tab.find(a), ea);
}

TEST(HashTable, DeletedTableAnswersNullUntilReinitialised) {
  Table tab(kCUIntKeys);
  for (int i = 0; i < 30; i++) tab.create(&i);
  CU_DeleteHashTable(&tab.t);
  int key = 5;
  EXPECT_EQ(tab.find(&key), nullptr);
  int isNew = 77;
  EXPECT_EQ(tab.create(&key, &isNew), nullptr);
  EXPECT_EQ(isNew, 77);  // not written
  CUt_HashSearch search;
  EXPECT_EQ(CU_FirstHashEntry(&tab.t, &search), nullptr);  // no dangling bucket array

  CU_InitHashTable(&tab.t, kCUIntKeys);
  EXPECT_EQ(tab.t.numEntries, 0u);
  EXPECT_EQ(tab.find(&key), nullptr);
  EXPECT_NE(tab.create(&key, &isNew), nullptr);
  EXPECT_EQ(isNew, 1);
  EXPECT_NE(tab.find(&key), nullptr);
}

namespace {
// Bytes in use on the heap; the sanitizers replace malloc, and mallinfo2 with it.
size_t heap_in_use() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}
}  // namespace

TEST(HashTable, DeallocFreesClientValuesAndSkipsNull) {
  constexpr size_t kBig = 64 * 1024;  // below the mmap threshold: counted in uordblks
  CUt_HashTable t;
  CU_InitHashTable(&t, kCUStringKeys);
  int isNew;
  CU_CreateHashEntry(&t, "null-value", &isNew);
  size_t before = heap_in_use();
  for (int i = 0; i < 4; i++) {
    std::string k = "key" + std::to_string(i);
    CU_CreateHashEntry(&t, k.c_str(), &isNew)->clientData = malloc(kBig);
  }
  size_t filled = heap_in_use();
  EXPECT_GE(filled - before, 4 * kBig);
  CU_DeallocHashTable(&t);
  size_t after = heap_in_use();
  EXPECT_LT(after, before + kBig);  // every value freed

  CU_InitHashTable(&t, kCUStringKeys);
  CUt_HashEntry* e = CU_CreateHashEntry(&t, "one", &isNew);
  e->clientData = malloc(kBig);
  size_t with_one = heap_in_use();
  CU_DeallocHashEntry(e);
  EXPECT_LE(heap_in_use() + kBig, with_one);
  EXPECT_EQ(t.numEntries, 0u);
  CU_DeleteHashTable(&t);
}

TEST(HashTable, StatsReportChainLengths) {
  Table tab(kCUIntKeys);
  const unsigned char keys[5][4] = {{5, 0, 0, 0}, {0, 5, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 5}, {1, 4, 0, 0}};
  for (auto& k : keys) ASSERT_NE(tab.create(k), nullptr);
  ASSERT_EQ(tab.t.numBuckets, 4u);
  char* stats = CU_HashStats(&tab.t);
  ASSERT_NE(stats, nullptr);
  std::string s(stats);
  free(stats);
  EXPECT_EQ(s.find("5 entries in table, 4 buckets\n"), 0u);
  EXPECT_NE(s.find("number of buckets with 0 entries: 3\n"), std::string::npos);
  EXPECT_NE(s.find("number of buckets with 5 entries: 1\n"), std::string::npos);
  EXPECT_NE(s.find("number of buckets with 10 or more entries: 0\n"), std::string::npos);
  EXPECT_EQ(s.substr(s.rfind('\n') + 1), "average search distance for entry: 3.0");
}

TEST(HashTable, StatsOfEmptyTableHaveZeroAverage) {
  Table tab(kCUStringKeys);
  char* stats = CU_HashStats(&tab.t);
  ASSERT_NE(stats, nullptr);
  std::string s(stats);
  free(stats);
  EXPECT_EQ(s.find("0 entries in table, 4 buckets\n"), 0u);
  EXPECT_NE(s.find("number of buckets with 0 entries: 4\n"), std::string::npos);
  EXPECT_NE(s.find("average search distance for entry: 0.0"), std::string::npos);
}

TEST(HashTable, StatsCountLongChainsAsOverflow) {
  Table tab(kCUIntKeys);
  // Eleven keys with one byte sum: one chain of 11 (growth moves them together).
  for (int i = 0; i < 11; i++) {
    unsigned char k[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>(20 - i), 0, 0};
    ASSERT_NE(tab.create(k), nullptr);
  }
  char* stats = CU_HashStats(&tab.t);
  ASSERT_NE(stats, nullptr);
  std::string s(stats);
  free(stats);
  EXPECT_NE(s.find("number of buckets with 10 or more entries: 1\n"), std::string::npos);
  EXPECT_NE(s.find("average search distance for entry: 6.0"), std::string::npos);
}

}  // namespace
