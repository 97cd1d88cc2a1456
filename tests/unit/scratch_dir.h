// A scratch directory for one test: made under /tmp and named by its real path
// (symbolic links resolved), removed with everything in it at the end, and the working
// directory the test started in restored.
#ifndef VIGIL_TESTS_UNIT_SCRATCH_DIR_H
#define VIGIL_TESTS_UNIT_SCRATCH_DIR_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class ScratchDir {
 public:
  // Makes /tmp/<prefix>-XXXXXX; false when it cannot be made.
  bool create(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return false;
    char* real = realpath(tmpl.c_str(), nullptr);
    path_ = real != nullptr ? real : tmpl;
    free(real);
    char* cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd != nullptr ? cwd : "/";
    free(cwd);
    return true;
  }
  // Goes back to the starting directory and removes the scratch one; false when the
  // way back failed.
  bool remove() {
    const bool back = chdir(old_cwd_.c_str()) == 0;
    if (!path_.empty()) std::filesystem::remove_all(path_);
    return back;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_cwd_;
};

#endif
