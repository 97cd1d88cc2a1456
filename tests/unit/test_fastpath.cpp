// The pieces the trace dispatch's shortcuts rest on: 8-byte keys spread over the
// buckets, the inline 4-byte look-up agreeing with the table's own, the remembered
// thread record forgotten when records go, and the pathname table's generation
// renewed exactly when a registered code object's path can change.
#include "files/code_paths.h"
#include "support/hash_table.h"
#include "core/thread_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace vigil;

namespace {

TEST(FastPath, PointerKeysWithOneByteSumSpreadOverBuckets) {
  HashTable t;
  init_hash_table(&t, kPointerKeys);
  // 47 keys whose bytes are permutations of 1..8: a byte-sum index would chain them all.
  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint64_t> keys;
  for (int i = 0; i < 47; i++) {
    uint64_t k;
    memcpy(&k, bytes, sizeof k);
    keys.push_back(k);
    std::next_permutation(bytes, bytes + 8);
  }
  int is_new;
  for (auto& k : keys) ASSERT_NE(create_hash_entry(&t, &k, &is_new), nullptr);
  ASSERT_EQ(t.num_buckets, 16u);
  uint32_t longest = 0;
  for (uint32_t i = 0; i < t.num_buckets; i++) {
    uint32_t n = 0;
    for (HashEntry* e = t.buckets[i]; e != nullptr; e = e->next) n++;
    longest = std::max(longest, n);
  }
  EXPECT_LE(longest, 9u);  // about 3 on average
  for (auto& k : keys) {
    HashEntry* e = find_hash_entry(&t, &k);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(memcmp(e->key.bytes, &k, sizeof k), 0);
  }
  delete_hash_table(&t);
}

TEST(FastPath, InlineIntLookupAgreesWithTheTable) {
  HashTable t;
  init_hash_table(&t, kIntKeys);
  std::vector<int32_t> keys;
  for (int32_t k = -300; k < 300; k += 7) keys.push_back(k);
  keys.push_back(0x7f80ff01);
  for (int32_t k : keys) {
    int is_new;
    ASSERT_NE(create_hash_entry(&t, &k, &is_new), nullptr);
  }
  for (int32_t k = -320; k < 320; k++) EXPECT_EQ(find_int_key(&t, k), find_hash_entry(&t, &k)) << k;
  int32_t big = 0x7f80ff01;
  EXPECT_NE(find_int_key(&t, big), nullptr);
  // The index is the byte sum of the key (bytes as signed chars), multiplied.
  const int32_t sum = 0x01 + static_cast<int8_t>(0xff) + static_cast<int8_t>(0x80) + 0x7f;
  EXPECT_EQ(int_key_index(&t, static_cast<uint32_t>(big)),
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<uint32_t>(sum) * 1103515245u) >> t.down_shift) &
                static_cast<uint32_t>(t.mask));
  delete_hash_table(&t);
  EXPECT_EQ(find_int_key(&t, big), nullptr);  // a deleted table answers nothing
}

PyThreadState* fake_state(uintptr_t address) { return reinterpret_cast<PyThreadState*>(address); }

TEST(FastPath, RememberedThreadRecordGoesWithTheRecord) {
  HashTable table;
  init_thread_table(&table);
  ThreadRecord* first = insert_thread_record(&table, fake_state(0x7000));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(find_thread_record(&table, fake_state(0x7000)), first);
  EXPECT_EQ(last_thread_record(&table, fake_state(0x7000)), first);

  remove_thread_record(&table, fake_state(0x7000));
  EXPECT_EQ(last_thread_record(&table, fake_state(0x7000)), nullptr);
  EXPECT_EQ(find_thread_record(&table, fake_state(0x7000)), nullptr);

  ThreadRecord* second = insert_thread_record(&table, fake_state(0x7000));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(find_thread_record(&table, fake_state(0x7000)), second);
  // Another table with a record for the same state is not answered from the first.
  HashTable other;
  init_thread_table(&other);
  EXPECT_EQ(find_thread_record(&other, fake_state(0x7000)), nullptr);

  EXPECT_EQ(find_thread_record(&table, fake_state(0x7000)), second);
  clear_thread_table(&table);
  EXPECT_EQ(find_thread_record(&table, fake_state(0x7000)), nullptr);
  EXPECT_EQ(table.num_entries, 0u);
  clear_thread_table(&other);
  delete_hash_table(&table);
  delete_hash_table(&other);
}

PyRef compile_code(const char* src, const char* filename) {
  PyRef code(Py_CompileString(src, filename, Py_file_input));
  EXPECT_TRUE(code);
  return code;
}

TEST(FastPath, PathnameGenerationRenewedWhenARegisteredPathCanChange) {
  FileIdentity* files = create_file_identity();
  auto* t = static_cast<CodePathTable*>(calloc(1, sizeof(CodePathTable)));
  init_code_paths(t, files);
  PyRef a = compile_code("x = 1\n", "/tmp/a.py");
  PyRef b = compile_code("y = 2\n", "/tmp/b.py");
  auto* ca = reinterpret_cast<PyCodeObject*>(a.get());
  auto* cb = reinterpret_cast<PyCodeObject*>(b.get());

  uint32_t g = t->generation;
  ASSERT_EQ(register_code_path(t, ca, "/tmp/a.py", 0), 0);
  ASSERT_EQ(register_code_path(t, cb, "/tmp/b.py", 1), 0);
  EXPECT_EQ(t->generation, g);  // new entries change no earlier answer
  ASSERT_EQ(register_code_path(t, ca, "/tmp/a.py", 1), 0);
  ASSERT_EQ(register_code_path(t, cb, "/tmp/other.py", 0), 0);  // kept: not forced
  EXPECT_EQ(t->generation, g);
  ASSERT_EQ(register_code_path(t, ca, "/tmp/moved/a.py", 1), 0);
  EXPECT_NE(t->generation, g);
  EXPECT_STREQ(lookup_code_path(t, ca), "/tmp/moved/a.py");

  // Collection drops the entries of code objects that only the table holds.
  g = t->generation;
  a.reset();
  for (int i = 0; i < 5000 && t->generation == g; i++) lookup_code_path(t, cb);
  EXPECT_NE(t->generation, g);
  EXPECT_STREQ(lookup_code_path(t, cb), "/tmp/b.py");

  g = t->generation;
  init_code_paths(t, nullptr);  // gives back every code object
  EXPECT_NE(t->generation, g);
  clear_ref(&t->filestring);
  free(t);
  destroy_file_identity(files);
}

}  // namespace
