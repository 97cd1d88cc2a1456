// Hash tables: growth, key kinds, walks with deletion, deleted tables, statistics.
#include "support/hash_table.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace vigil;
#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Owns one HashTable for a test. The constructor initialises it with the given key type and the
// destructor deletes it, so a test that deletes or reinitialises the table itself must leave it in
// a state delete_hash_table accepts again.
struct Table {
  HashTable t;
  explicit Table(uint32_t key_type) { init_hash_table(&t, key_type); }
  ~Table() { delete_hash_table(&t); }
  // create_hash_entry always needs somewhere to write its new-or-existing flag, so a local dummy
  // takes it when the caller passes none.
  HashEntry* create(const void* key, int* is_new = nullptr) {
    int dummy = -1;
    return create_hash_entry(&t, key, is_new ? is_new : &dummy);
  }
  HashEntry* find(const void* key) { return find_hash_entry(&t, key); }
};

// Finds the slot index by subtracting the start of the bucket array from the entry's back pointer;
// an entry hanging from the third slot gives 2.
uint32_t bucket_of(const HashTable& t, const HashEntry* e) { return static_cast<uint32_t>(e->bucket - t.buckets); }

// A new table starts on its built-in array of 4 buckets. Its mask is 3 (buckets minus one) and its
// rebuild size is 12, three entries per bucket.
TEST(HashTable, FreshTableUsesBuiltInBuckets) {
  Table tab(kIntKeys);
  EXPECT_EQ(tab.t.buckets, tab.t.static_buckets);
  EXPECT_EQ(tab.t.num_buckets, 4u);
  EXPECT_EQ(tab.t.num_entries, 0u);
  EXPECT_EQ(tab.t.rebuild_size, 12u);
  EXPECT_EQ(tab.t.down_shift, 28);
  EXPECT_EQ(tab.t.mask, 3);
  int key = 7;
  EXPECT_EQ(tab.find(&key), nullptr);
}

// Growth is checked at its edges. With 4 buckets the 12th key (4 × 3) makes the table grow to 16
// buckets, at 16 the 48th key makes 64, and at 64 the 192nd makes 256, so 200 keys end in 256
// buckets. Each step multiplies the buckets by four and lowers down_shift by two.
TEST(HashTable, GrowsByFourAndKeepsEveryKey) {
  Table tab(kIntKeys);
  for (int i = 1; i <= 200; i++) {
    int is_new = -1;
    HashEntry* e = tab.create(&i, &is_new);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(is_new, 1);
    // The value is derived from the key so the lookups below can tell each entry's own value
    // apart; key 7 holds 70.
    e->value = reinterpret_cast<void*>(static_cast<intptr_t>(i * 10));
    if (i == 11) {
      EXPECT_EQ(tab.t.num_buckets, 4u);
    } else if (i == 12 || i == 47) {
      EXPECT_EQ(tab.t.num_buckets, 16u);
    }
    if (i == 48) {
      EXPECT_EQ(tab.t.num_buckets, 64u);
      EXPECT_EQ(tab.t.mask, 63);
      EXPECT_EQ(tab.t.down_shift, 24);
      EXPECT_EQ(tab.t.rebuild_size, 192u);
    }
  }
  EXPECT_EQ(tab.t.num_buckets, 256u);
  EXPECT_EQ(tab.t.num_entries, 200u);
  for (int i = 1; i <= 200; i++) {
    HashEntry* e = tab.find(&i);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<intptr_t>(e->value), i * 10);
    // After three rehashes, each entry's back pointer must still fall inside the current bucket
    // array, and its slot must hold a chain.
    EXPECT_EQ(bucket_of(tab.t, e) < tab.t.num_buckets, true);
    EXPECT_EQ(*e->bucket != nullptr, true);
  }
  int missing = 201;
  EXPECT_EQ(tab.find(&missing), nullptr);
}

// Sixty string keys pass the 48-entry threshold of 16 buckets but stay below 192, so the table
// ends with 64 buckets.
TEST(HashTable, StringTableGrowsAndFindsAll) {
  Table tab(kStringKeys);
  std::vector<std::string> keys;
  for (int i = 0; i < 60; i++) keys.push_back("/some/path/module_" + std::to_string(i) + ".py");
  for (auto& k : keys) ASSERT_NE(tab.create(k.c_str()), nullptr);
  EXPECT_EQ(tab.t.num_buckets, 64u);
  for (auto& k : keys) {
    HashEntry* e = tab.find(k.c_str());
    ASSERT_NE(e, nullptr);
    // hash_key_string returns the copy stored in the entry, which must match the original text.
    EXPECT_STREQ(hash_key_string(e), k.c_str());
  }
  EXPECT_EQ(tab.find("/some/path/module_60.py"), nullptr);
}

TEST(HashTable, CreateExistingKeepsEntryAndValue) {
  Table tab(kIntKeys);
  int key = 42;
  int is_new = -1;
  HashEntry* e = tab.create(&key, &is_new);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(is_new, 1);
  EXPECT_EQ(e->value, nullptr);
  e->value = &key;
  HashEntry* again = tab.create(&key, &is_new);
  EXPECT_EQ(again, e);
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(again->value, &key);
  EXPECT_EQ(tab.t.num_entries, 1u);
}

// Creating an entry copies a string key, so writing over the caller's buffer later changes neither
// the stored key nor what find matches.
TEST(HashTable, KeyIsCopiedIntoTheEntry) {
  Table tab(kStringKeys);
  char buf[32];
  strcpy(buf, "first");
  ASSERT_NE(tab.create(buf), nullptr);
  strcpy(buf, "second");  // the caller's storage is reused
  EXPECT_NE(tab.find("first"), nullptr);
  EXPECT_EQ(tab.find("second"), nullptr);
}

// Integer keys whose bytes are a permutation of each other land in one bucket. The comparison
// still uses every byte, so they become two distinct entries on one chain.
TEST(HashTable, PermutedIntKeysShareBucketButStayDistinct) {
  Table tab(kIntKeys);
  const unsigned char a[4] = {1, 2, 0, 0};
  const unsigned char b[4] = {2, 1, 0, 0};
  HashEntry* ea = tab.create(a);
  HashEntry* eb = tab.create(b);
  ASSERT_NE(ea, nullptr);
  ASSERT_NE(eb, nullptr);
  EXPECT_NE(ea, eb);
  EXPECT_EQ(ea->bucket, eb->bucket);
  EXPECT_EQ(tab.find(a), ea);
  EXPECT_EQ(tab.find(b), eb);
}

// Thread-state addresses and thread idents are 8 bytes: keys that agree in their low
// four bytes must still be different entries.
TEST(HashTable, PointerKeysCompareAllEightBytes) {
  // The rest of the test relies on the key size being 8 bytes, with all of them hashed and
  // compared.
  ASSERT_EQ(kPointerKeys, 8u);
  Table tab(kPointerKeys);
  std::vector<uintptr_t> keys;
  // The twenty keys share their low four bytes and differ only in the upper four. Twenty entries
  // pass the 12-entry threshold but not 48, hence 16 buckets.
  for (uintptr_t high = 0; high < 20; high++) keys.push_back((high << 32) | 0x1000u);
  for (auto& k : keys) {
    int is_new = -1;
    HashEntry* e = tab.create(&k, &is_new);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(is_new, 1);
    e->value = &k;
  }
  EXPECT_EQ(tab.t.num_entries, 20u);
  EXPECT_EQ(tab.t.num_buckets, 16u);
  for (auto& k : keys) {
    HashEntry* e = tab.find(&k);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, &k);
    uintptr_t stored;
    // The stored key sits in the entry's byte array, so it is copied out to compare all 8 bytes
    // with the original.
    memcpy(&stored, e->key.bytes, sizeof stored);
    EXPECT_EQ(stored, k);
  }
  // This key has the same low bytes as every stored key, but 99 in the upper bytes, which none
  // has, so it must miss.
  uintptr_t low_only = 0x1000u | (uintptr_t{99} << 32);
  EXPECT_EQ(tab.find(&low_only), nullptr);
}

// A string key ends at its first NUL, so the bytes after it never count and the second create
// finds the first entry.
TEST(HashTable, StringKeysStopAtNulAndHashSignedBytes) {
  Table tab(kStringKeys);
  const char one[] = {'a', 'b', 0, 'x', 'y', 0};
  const char two[] = {'a', 'b', 0, 'z', 0};
  HashEntry* e = tab.create(one);
  int is_new = -1;
  EXPECT_EQ(tab.create(two, &is_new), e);
  EXPECT_EQ(is_new, 0);

  // hash_string multiplies the running value by 9 and adds each character as a signed char. "ab"
  // gives 97 × 9 + 98 = 971, a lone 0x80 byte gives -128, and 0xff after 'a' adds -1.
  EXPECT_EQ(hash_string(""), 0);
  EXPECT_EQ(hash_string("ab"), 'a' * 9 + 'b');
  EXPECT_EQ(hash_string("\x80"), -128);
  EXPECT_EQ(hash_string("a\xff"), 'a' * 9 - 1);

  // Bytes above 0x7f round-trip through create and find, and a string that differs only in its
  // first byte misses.
  const char high[] = "\xe9t\xe9";
  ASSERT_NE(tab.create(high), nullptr);
  EXPECT_NE(tab.find(high), nullptr);
  EXPECT_EQ(tab.find("et\xe9"), nullptr);
}

// Fifty keys need 64 buckets. The walk deletes each entry as it is returned, and next_hash_entry
// must still visit every other entry exactly once.
TEST(HashTable, WalkAndDeleteEachEntryEmptiesTable) {
  Table tab(kPointerKeys);
  for (uintptr_t k = 1; k <= 50; k++) tab.create(&k);
  ASSERT_EQ(tab.t.num_buckets, 64u);
  std::set<uintptr_t> seen;
  HashSearch search;
  for (HashEntry* e = first_hash_entry(&tab.t, &search); e != nullptr; e = next_hash_entry(&search)) {
    uintptr_t k;
    memcpy(&k, e->key.bytes, sizeof k);
    // insert reports false for a key already seen, which would mean the walk returned an entry
    // twice.
    EXPECT_TRUE(seen.insert(k).second) << "visited twice: " << k;
    delete_hash_entry(e);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(tab.t.num_entries, 0u);
  for (uint32_t i = 0; i < tab.t.num_buckets; i++) EXPECT_EQ(tab.t.buckets[i], nullptr);
  EXPECT_EQ(first_hash_entry(&tab.t, &search), nullptr);
}

// Deleting from the middle of the chain and then its head must relink whatever entries remain.
TEST(HashTable, DeleteFromMiddleOfChainKeepsOthers) {
  Table tab(kIntKeys);
  // Same byte sum: all in one bucket; the chain is newest first: c, b, a.
  const unsigned char a[4] = {3, 0, 0, 0}, b[4] = {0, 3, 0, 0}, c[4] = {0, 0, 3, 0};
  HashEntry* ea = tab.create(a);
  HashEntry* eb = tab.create(b);
  HashEntry* ec = tab.create(c);
  // e->bucket points at the bucket slot, and that slot holds the chain's head.
  ASSERT_EQ(*ea->bucket, ec);
  delete_hash_entry(eb);
  EXPECT_EQ(tab.t.num_entries, 2u);
  EXPECT_EQ(tab.find(b), nullptr);
  EXPECT_EQ(tab.find(a), ea);
  EXPECT_EQ(tab.find(c), ec);
  delete_hash_entry(ec);  // the head
  // With c and b gone, a is the only entry and heads its slot.
  EXPECT_EQ(*ea->bucket, ea);
  EXPECT_EQ(tab.find(a), ea);
}

// After delete_hash_table, find, create and a new walk all return null. init_hash_table makes the
// table usable again, and the fixture's destructor then deletes it once more.
TEST(HashTable, DeletedTableAnswersNullUntilReinitialised) {
  Table tab(kIntKeys);
  for (int i = 0; i < 30; i++) tab.create(&i);
  delete_hash_table(&tab.t);
  int key = 5;
  EXPECT_EQ(tab.find(&key), nullptr);
  int is_new = 77;
  EXPECT_EQ(tab.create(&key, &is_new), nullptr);
  EXPECT_EQ(is_new, 77);  // not written
  HashSearch search;
  EXPECT_EQ(first_hash_entry(&tab.t, &search), nullptr);  // no dangling bucket array

  init_hash_table(&tab.t, kIntKeys);
  EXPECT_EQ(tab.t.num_entries, 0u);
  EXPECT_EQ(tab.find(&key), nullptr);
  EXPECT_NE(tab.create(&key, &is_new), nullptr);
  EXPECT_EQ(is_new, 1);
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

// Entries with values are released by dealloc_hash_table. The entry with a null value is made
// before the baseline, so skipping it leaves nothing to measure. dealloc_hash_entry releases one
// entry's value and removes the entry from the table.
TEST(HashTable, DeallocFreesClientValuesAndSkipsNull) {
  constexpr size_t kBig = 64 * 1024;  // below the mmap threshold: counted in uordblks
  HashTable t;
  init_hash_table(&t, kStringKeys);
  int is_new;
  create_hash_entry(&t, "null-value", &is_new);
  // The baseline is taken after the table and its null-valued entry exist, so only the four blocks
  // and their entries are counted.
  size_t before = heap_in_use();
  for (int i = 0; i < 4; i++) {
    std::string k = "key" + std::to_string(i);
    create_hash_entry(&t, k.c_str(), &is_new)->value = malloc(kBig);
  }
  size_t filled = heap_in_use();
  // Four blocks of 64 KiB must show up, at least 262144 bytes.
  EXPECT_GE(filled - before, 4 * kBig);
  dealloc_hash_table(&t);
  size_t after = heap_in_use();
  EXPECT_LT(after, before + kBig);  // every value freed

  init_hash_table(&t, kStringKeys);
  HashEntry* e = create_hash_entry(&t, "one", &is_new);
  e->value = malloc(kBig);
  size_t with_one = heap_in_use();
  dealloc_hash_entry(e);
  // Freeing one entry must lower the count by at least one whole block.
  EXPECT_LE(heap_in_use() + kBig, with_one);
  EXPECT_EQ(t.num_entries, 0u);
  delete_hash_table(&t);
}

// The five keys all have byte sum 5, so they share one of the four buckets, which leaves three
// empty. Reaching the k-th entry of a chain takes k steps, so the average is (1 + 2 + 3 + 4 + 5) /
// 5 = 3.0.
TEST(HashTable, StatsReportChainLengths) {
  Table tab(kIntKeys);
  const unsigned char keys[5][4] = {{5, 0, 0, 0}, {0, 5, 0, 0}, {0, 0, 5, 0}, {0, 0, 0, 5}, {1, 4, 0, 0}};
  for (auto& k : keys) ASSERT_NE(tab.create(k), nullptr);
  ASSERT_EQ(tab.t.num_buckets, 4u);
  char* stats = hash_stats(&tab.t);
  ASSERT_NE(stats, nullptr);
  std::string s(stats);
  // hash_stats returns a heap string that the caller frees.
  free(stats);
  EXPECT_EQ(s.find("5 entries in table, 4 buckets\n"), 0u);
  EXPECT_NE(s.find("number of buckets with 0 entries: 3\n"), std::string::npos);
  EXPECT_NE(s.find("number of buckets with 5 entries: 1\n"), std::string::npos);
  EXPECT_NE(s.find("number of buckets with 10 or more entries: 0\n"), std::string::npos);
  // The average line comes last and has no trailing newline.
  EXPECT_EQ(s.substr(s.rfind('\n') + 1), "average search distance for entry: 3.0");
}

// With no entries, every bucket counts as empty and the average reads 0.0.
TEST(HashTable, StatsOfEmptyTableHaveZeroAverage) {
  Table tab(kStringKeys);
  char* stats = hash_stats(&tab.t);
  ASSERT_NE(stats, nullptr);
  std::string s(stats);
  free(stats);
  EXPECT_EQ(s.find("0 entries in table, 4 buckets\n"), 0u);
  EXPECT_NE(s.find("number of buckets with 0 entries: 4\n"), std::string::npos);
  EXPECT_NE(s.find("average search distance for entry: 0.0"), std::string::npos);
}

// A chain of eleven gives (1 + 2 + … + 11) / 11 = 66 / 11 = 6.0, and that chain falls in the
// 10-or-more row.
TEST(HashTable, StatsCountLongChainsAsOverflow) {
  Table tab(kIntKeys);
  // Eleven keys with one byte sum: one chain of 11 (growth moves them together).
  for (int i = 0; i < 11; i++) {
    // Bytes i and 20 - i always sum to 20, so every key lands in the same bucket.
    unsigned char k[4] = {static_cast<unsigned char>(i), static_cast<unsigned char>(20 - i), 0, 0};
    ASSERT_NE(tab.create(k), nullptr);
  }
  char* stats = hash_stats(&tab.t);
  ASSERT_NE(stats, nullptr);
  std::string s(stats);
  free(stats);
  EXPECT_NE(s.find("number of buckets with 10 or more entries: 1\n"), std::string::npos);
  EXPECT_NE(s.find("average search distance for entry: 6.0"), std::string::npos);
}

}  // namespace
