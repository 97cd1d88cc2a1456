// libFuzzer target: the path logic - .pyc/.pyo pruning, module-name normalising, the
// absolute-name and canonical-name caches, same-file tests, the lexical full path,
// the choice between a module's __file__ and its code's co_filename (find_codefile)
// and the whole full-path resolution of a code object.
//
// The input is split at NUL bytes into up to three names. A name starting with '@'
// is taken relative to a scratch directory holding real files (module sources and
// compiled files, a subdirectory, symbolic links, a loop), so that existing and
// missing files, links and long names are all reached.
#include "files/code_paths.h"
#include "files/file_identity.h"
#include "breakpoints/breakpoints.h"
#include "platform/file_system.h"

#include <Python.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vigil;

namespace {

std::string scratch;
FileIdentity* fuzz_files = nullptr;
CodePathTable code_path_table;
PyObject* empty_tuple = nullptr;

void touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (f != nullptr) {
    fputs("x = 1\n", f);
    fclose(f);
  }
}

void setup() {
  Py_InitializeEx(0);
  char tmpl[] = "/tmp/vigil-fuzz-paths-XXXXXX";
  scratch = mkdtemp(tmpl);
  mkdir((scratch + "/sub").c_str(), 0755);
  touch(scratch + "/mod.py");
  touch(scratch + "/mod.pyc");
  touch(scratch + "/Mixed.PY");
  touch(scratch + "/sub/inner.py");
  touch(scratch + "/only.pyc");
  if (symlink((scratch + "/mod.py").c_str(), (scratch + "/link.py").c_str()) != 0) {
  }
  if (symlink((scratch + "/sub").c_str(), (scratch + "/sublink").c_str()) != 0) {
  }
  if (symlink((scratch + "/loop").c_str(), (scratch + "/loop").c_str()) != 0) {
  }
  fuzz_files = create_file_identity();
  init_code_paths(&code_path_table, fuzz_files);
  empty_tuple = PyTuple_New(0);
}

std::string expand(const std::string& s) { return !s.empty() && s[0] == '@' ? scratch + "/" + s.substr(1) : s; }

// Long names, reached without long inputs: '*' followed by a digit repeats the rest.
std::string widen(const std::string& s) {
  if (s.size() >= 2 && s[0] == '*' && s[1] >= '0' && s[1] <= '9') {
    std::string unit = s.substr(2), out;
    size_t times = static_cast<size_t>(s[1] - '0' + 1) * 4000;
    while (out.size() < times && !unit.empty()) out += unit;
    return out;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < size && parts.size() < 3; i++) {
    if (data[i] == 0) {
      parts.push_back(expand(widen(cur)));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (parts.size() < 3) parts.push_back(expand(widen(cur)));
  while (parts.size() < 3) parts.push_back(std::string());
  const char* a = parts[0].c_str();
  const char* b = parts[1].c_str();

  std::vector<char> buf(parts[0].begin(), parts[0].end());
  buf.push_back('\0');
  prune_compiled_suffix(buf.data());
  std::vector<char> buf2(parts[1].begin(), parts[1].end());
  buf2.push_back('\0');
  normalise_module_name(buf2.data());

  if (const char* abs = get_absname(fuzz_files, a)) {
    if (strlen(abs) >= kPathBufSize) __builtin_trap();
  }
  is_same_file(fuzz_files, a, b);
  is_same_file(fuzz_files, b, a);
  if (char* full = platform_full_path(a, size % 64 + 1)) {
    if (strlen(full) >= size % 64 + 1) __builtin_trap();  // longer than the limit allowed
    free(full);
  }
  char canon[256];
  platform_canonical_path(b, canon, sizeof canon);

  // A module whose __file__ is one name and whose code says another.
  PyObject* globals = PyDict_New();
  PyObject* file = PyString_FromStringAndSize(parts[1].data(), parts[1].size());
  PyObject* co_filename = PyString_FromStringAndSize(parts[0].data(), parts[0].size());
  if (globals != nullptr && file != nullptr && co_filename != nullptr) {
    if (!parts[1].empty()) PyDict_SetItemString(globals, "__file__", file);
    find_codefile(&code_path_table, globals, co_filename);
    PyObject* code_str = PyString_FromString("d\x00\x00S");  // LOAD_CONST 0; RETURN_VALUE
    PyObject* consts = PyTuple_Pack(1, Py_None);
    PyObject* name = PyString_FromString("<module>");
    PyObject* lnotab = PyString_FromString("");
    PyCodeObject* co = (code_str && consts && name && lnotab)
                           ? PyCode_New(0, 0, 1, 0, code_str, consts, empty_tuple, empty_tuple, empty_tuple,
                                        empty_tuple, co_filename, name, 1, lnotab)
                           : nullptr;
    if (co != nullptr) {
      const char* full = resolve_module_path(&code_path_table, globals, co_filename, co);
      if (full != nullptr && strlen(full) >= kPathBufSize) __builtin_trap();
      lookup_code_path(&code_path_table, co);
      Py_DECREF(co);
    }
    Py_XDECREF(code_str);
    Py_XDECREF(consts);
    Py_XDECREF(name);
    Py_XDECREF(lnotab);
  }
  Py_XDECREF(globals);
  Py_XDECREF(file);
  Py_XDECREF(co_filename);
  if (PyErr_Occurred()) __builtin_trap();  // path logic answers; it never leaves errors
  return 0;
}
