// File identity on real files: spellings, symbolic links, compiled-file endings, the
// absolute-name cache, the not-found cache and over-long names.
#include "support/python_helpers.h"
#include "files/file_identity.h"
#include "platform/file_system.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace vigil;

namespace {

long fake_now = 0;
long fake_clock() { return fake_now; }

class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.create("vigil-files"));
    dir_ = scratch_.path();
    data_ = create_file_identity();
    ASSERT_NE(data_, nullptr);
  }
  void TearDown() override {
    platform_set_seconds_source(nullptr);
    destroy_file_identity(data_);
    EXPECT_TRUE(scratch_.remove());
  }
  // Creates dir_/rel (and its directories) and returns its absolute name.
  std::string touch(const std::string& rel) {
    const std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "x = 1\n";
    return path;
  }
  void cd(const std::string& path) { ASSERT_EQ(chdir(path.c_str()), 0); }
  bool not_found_entry(const std::string& name, long* when = nullptr) {
    HashEntry* e = find_hash_entry(&data_->not_found_table, name.c_str());
    if (e != nullptr && when != nullptr) *when = static_cast<long>(reinterpret_cast<intptr_t>(e->value));
    return e != nullptr;
  }
  std::string absname(const std::string& path) {
    const char* r = get_absname(data_, path.c_str());
    return r != nullptr ? r : "(null)";
  }

  ScratchDir scratch_;
  std::string dir_;
  FileIdentity* data_ = nullptr;
};

TEST_F(FileIdentityTest, SameFileAcrossSpellingsLinksAndCompiledEndings) {
  const std::string mod = touch("pkg/Mod.py");
  EXPECT_EQ(is_same_file(data_, mod.c_str(), mod.c_str()), 1);

  // Letter case alone never needs the file system.
  std::string upper = mod;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(is_same_file(data_, upper.c_str(), mod.c_str()), 1);

  cd(dir_);
  EXPECT_EQ(is_same_file(data_, "pkg/Mod.py", mod.c_str()), 1);
  EXPECT_EQ(is_same_file(data_, "./pkg/../pkg//Mod.py", mod.c_str()), 1);

  // Symbolic links, to the file and to a directory on the way, denote the file.
  ASSERT_EQ(symlink((dir_ + "/pkg/Mod.py").c_str(), (dir_ + "/link.py").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/pkg").c_str(), (dir_ + "/alias").c_str()), 0);
  EXPECT_EQ(is_same_file(data_, (dir_ + "/link.py").c_str(), mod.c_str()), 1);
  EXPECT_EQ(is_same_file(data_, mod.c_str(), "alias/Mod.py"), 1);

  // A compiled .pyc counts as its source; .pyo does not.
  const std::string pyc = touch("pkg/Mod.pyc");
  const std::string pyo = touch("pkg/Mod.pyo");
  EXPECT_EQ(is_same_file(data_, mod.c_str(), pyc.c_str()), 1);
  EXPECT_EQ(is_same_file(data_, "alias/Mod.pyc", mod.c_str()), 1);
  EXPECT_EQ(is_same_file(data_, mod.c_str(), pyo.c_str()), 0);
  const std::string caps_src = touch("Caps.py");
  const std::string caps_pyc = touch("Caps.PYC");
  EXPECT_EQ(is_same_file(data_, caps_pyc.c_str(), caps_src.c_str()), 1);

  // Different files, and a backslash, which is an ordinary character here.
  const std::string other = touch("pkg/other.py");
  EXPECT_EQ(is_same_file(data_, mod.c_str(), other.c_str()), 0);
  EXPECT_EQ(is_same_file(data_, (dir_ + "/pkg\\Mod.py").c_str(), mod.c_str()), 0);

  // Canonical forms are cached by the spelling asked.
  EXPECT_NE(find_hash_entry(&data_->canonical_cache, "alias/Mod.py"), nullptr);
  EXPECT_EQ(is_same_file(data_, nullptr, mod.c_str()), 0);
}

TEST_F(FileIdentityTest, MissingNamesAreNotLookedForAgainForThreeSeconds) {
  fake_now = 1000;
  platform_set_seconds_source(fake_clock);
  const std::string late = dir_ + "/late.py";
  const std::string late_other_spelling = dir_ + "/./late.py";

  // Equal names are the same file without asking the file system.
  EXPECT_EQ(is_same_file(data_, late.c_str(), late.c_str()), 1);
  EXPECT_EQ(data_->not_found_table.num_entries, 0u);

  EXPECT_EQ(is_same_file(data_, late.c_str(), late_other_spelling.c_str()), 0);
  long when = 0;
  ASSERT_TRUE(not_found_entry(late, &when));
  EXPECT_EQ(when, 1000);
  EXPECT_FALSE(not_found_entry(late_other_spelling));  // the second name was not asked

  touch("late.py");
  fake_now = 1002;  // still remembered as missing
  EXPECT_EQ(is_same_file(data_, late.c_str(), late_other_spelling.c_str()), 0);
  fake_now = 998;  // a clock set back counts the same way
  EXPECT_EQ(is_same_file(data_, late.c_str(), late_other_spelling.c_str()), 0);
  ASSERT_TRUE(not_found_entry(late, &when));
  EXPECT_EQ(when, 1000);  // a hit does not refresh the entry
  fake_now = 1003;
  EXPECT_EQ(is_same_file(data_, late.c_str(), late_other_spelling.c_str()), 1);
  EXPECT_FALSE(not_found_entry(late));

  // Three seconds back also expires an entry.
  const std::string early = dir_ + "/early.py";
  const std::string early_other_spelling = dir_ + "//early.py";
  EXPECT_EQ(is_same_file(data_, early.c_str(), late.c_str()), 0);  // marked at 1003
  touch("early.py");
  fake_now = 1001;
  EXPECT_EQ(is_same_file(data_, early.c_str(), early_other_spelling.c_str()), 0);
  fake_now = 1000;
  EXPECT_EQ(is_same_file(data_, early.c_str(), early_other_spelling.c_str()), 1);

  // A relative name is remembered under the given and the absolute spelling.
  cd(dir_);
  EXPECT_EQ(is_same_file(data_, "gone.py", late.c_str()), 0);
  EXPECT_TRUE(not_found_entry("gone.py"));
  EXPECT_TRUE(not_found_entry(dir_ + "/gone.py"));
}

TEST_F(FileIdentityTest, AbsoluteNameIsResolvedOncePerSpelling) {
  touch("one/rel.py");
  std::filesystem::create_directories(dir_ + "/two");
  cd(dir_ + "/one");
  const char* first = get_absname(data_, "rel.py");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, (dir_ + "/one/rel.py").c_str());

  cd(dir_ + "/two");
  EXPECT_EQ(get_absname(data_, "rel.py"), first);  // the cached answer, same storage
  EXPECT_EQ(absname("./rel.py"), dir_ + "/two/rel.py");  // a new spelling: resolved now
  EXPECT_NE(find_hash_entry(&data_->absname_cache, "rel.py"), nullptr);
}

TEST_F(FileIdentityTest, AbsoluteNameIsLexicalThenSpelledAsOnDisk) {
  touch("Pkg/Mod.py");
  ASSERT_EQ(symlink((dir_ + "/Pkg").c_str(), (dir_ + "/Link").c_str()), 0);

  EXPECT_EQ(absname(dir_ + "//Pkg/./sub/../Mod.py"), dir_ + "/Pkg/Mod.py");
  EXPECT_EQ(absname(dir_ + "/Pkg/"), dir_ + "/Pkg");
  EXPECT_EQ(absname(dir_ + "/Link/Mod.py"), dir_ + "/Link/Mod.py");  // links are named, not followed
  // A missing file keeps its absolute form.
  EXPECT_EQ(absname(dir_ + "/pkg/mod.py"), dir_ + "/pkg/mod.py");
  EXPECT_EQ(absname("/"), "/");
  cd("/");
  EXPECT_EQ(absname("../../tmp/.."), "/");
  EXPECT_EQ(get_absname(data_, ""), nullptr);
  EXPECT_EQ(get_absname(nullptr, "/x"), nullptr);
}

TEST_F(FileIdentityTest, DiskSpellingPrefersTheExactNameOverCaseVariants) {
  // Two links to one file, named in swapped letter case: each name is its own spelling.
  const std::string a = touch("Foo.py");
  const std::string b = dir_ + "/fOO.PY";
  ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
  char name[64];
  ASSERT_EQ(platform_disk_name(a.c_str(), name, sizeof name), 0);
  EXPECT_STREQ(name, "Foo.py");
  ASSERT_EQ(platform_disk_name(b.c_str(), name, sizeof name), 0);
  EXPECT_STREQ(name, "fOO.PY");
  EXPECT_EQ(platform_disk_name((dir_ + "/foo.py").c_str(), name, sizeof name), -1);
  EXPECT_EQ(platform_disk_name(a.c_str(), name, 4), -1);  // does not fit: refused, not cut
}

TEST(CompiledSuffix, CompiledEndingsLoseOneLetter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"A.PYC", "A.PY"}, {"dir/x.pyo", "dir/x.py"}, {".pyc", ".py"}, {"pyc", "pyc"},
               {"a.pyx", "a.pyx"}, {"a.py", "a.py"},       {"a.Pyo", "a.Py"}, {"apyc", "apyc"},
               {"", ""}};
  for (const Case& c : cases) {
    std::string s = c.in;
    prune_compiled_suffix(&s[0]);
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
  prune_compiled_suffix(nullptr);
}

TEST_F(FileIdentityTest, OverlongNamesAreRefusedNotCut) {
  const std::string mod = touch("Mod.py");
  // Cut to the buffer, this name would be mod's own.
  const std::string padded = mod + std::string(kPathBufSize, '/');
  EXPECT_EQ(get_absname(data_, padded.c_str()), nullptr);
  EXPECT_EQ(is_same_file(data_, padded.c_str(), mod.c_str()), 0);
  EXPECT_EQ(is_same_file(data_, mod.c_str(), padded.c_str()), 0);
  EXPECT_EQ(is_same_file(data_, padded.c_str(), padded.c_str()), 1);  // equal names need no buffer
  EXPECT_EQ(data_->absname_cache.num_entries, 0u);
  EXPECT_EQ(data_->not_found_table.num_entries, 0u);

  // The longest name that fits is answered (a missing file: its absolute form).
  const std::string longest = "/" + std::string(kPathBufSize - 2, 'a');
  EXPECT_EQ(absname(longest), longest);

  // A relative name that only the current directory makes too long.
  cd(dir_);
  const std::string rel(kPathBufSize - 10, 'r');
  EXPECT_EQ(get_absname(data_, rel.c_str()), nullptr);
  EXPECT_EQ(is_same_file(data_, rel.c_str(), mod.c_str()), 0);
  char* full = platform_full_path(rel.c_str(), kPathBufSize);
  EXPECT_EQ(full, nullptr);
  free(full);
}

}  // namespace
