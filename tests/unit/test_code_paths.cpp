// Code-object pathname table: registration with and without force, collection of
// code objects only the table holds, module registration, the choice of file name,
// frame paths, and the containing-class lookup.
#include "files/code_paths.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vigil;

namespace {

// A pathname table of its own, with its own file caches.
class Table {
 public:
  Table() {
    files_ = create_file_identity();
    t = static_cast<CodePathTable*>(calloc(1, sizeof(CodePathTable)));
    init_code_paths(t, files_);
  }
  ~Table() {
    init_code_paths(t, nullptr);  // gives back every code object
    clear_ref(&t->filestring);
    free(t);
    destroy_file_identity(files_);
  }
  Py_ssize_t size() const { return t->filename_for_co ? PyDict_Size(t->filename_for_co) : 0; }
  std::string lookup(PyObject* co) {
    const char* p = lookup_code_path(t, reinterpret_cast<PyCodeObject*>(co));
    return p != nullptr ? p : "(null)";
  }
  int reg(PyObject* co, const char* path, int force) {
    return register_code_path(t, reinterpret_cast<PyCodeObject*>(co), path, force);
  }
  CodePathTable* t;

 private:
  FileIdentity* files_;
};

// Runs `src`, compiled under `filename`, as a module whose __file__ is `file` (none
// when NULL); returns its globals.
PyRef run_module(const char* src, const char* filename = "m.py", const char* file = nullptr) {
  PyRef globals(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "__name__", PyRef(PyString_FromString("m")).get());
  if (file != nullptr) PyDict_SetItemString(globals.get(), "__file__", PyRef(PyString_FromString(file)).get());
  PyRef code(Py_CompileString(src, filename, Py_file_input));
  EXPECT_TRUE(code) << src;
  if (!code) {
    PyErr_Print();
    return globals;
  }
  PyRef r(PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), globals.get()));
  EXPECT_TRUE(r) << src;
  if (!r) PyErr_Print();
  return globals;
}

// Borrowed: the object the expression gives, kept alive by `globals`.
PyObject* value_of(PyObject* globals, const char* expr) {
  PyRef r(PyRun_String(expr, Py_eval_input, globals, globals));
  if (!r) {
    PyErr_Print();
    return nullptr;
  }
  PyDict_SetItemString(globals, "__last", r.get());
  return PyDict_GetItemString(globals, "__last");
}

PyObject* code_of(PyObject* globals, const char* func_expr) {
  return value_of(globals, (std::string("(") + func_expr + ").func_code").c_str());
}

// Empties a module's globals, breaking the cycles through its functions and frames.
void drop(PyRef& globals) {
  PyDict_Clear(globals.get());
  globals.reset();
}

TEST(CodePaths, RegistrationKeepsOrReplacesAndHoldsOneReference) {
  Table tab;
  PyRef g = run_module("def outer():\n    return lambda: 1\n");
  PyObject* outer = code_of(g.get(), "outer");
  ASSERT_NE(outer, nullptr);
  PyObject* inner = nullptr;
  PyObject* consts = reinterpret_cast<PyCodeObject*>(outer)->co_consts;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); i++)
    if (PyCode_Check(PyTuple_GET_ITEM(consts, i))) inner = PyTuple_GET_ITEM(consts, i);
  ASSERT_NE(inner, nullptr);
  const Py_ssize_t outer_refs = Py_REFCNT(outer), inner_refs = Py_REFCNT(inner);

  EXPECT_EQ(tab.lookup(outer), "(null)");
  EXPECT_EQ(tab.reg(outer, "/a.py", 0), 0);
  EXPECT_EQ(tab.lookup(outer), "/a.py");
  EXPECT_EQ(tab.lookup(inner), "/a.py");  // nested code objects go with their parent
  EXPECT_EQ(Py_REFCNT(outer), outer_refs + 1);

  EXPECT_EQ(tab.reg(outer, "/b.py", 0), 0);
  EXPECT_EQ(tab.lookup(outer), "/a.py");
  EXPECT_EQ(tab.reg(inner, "/n.py", 1), 0);
  EXPECT_EQ(tab.reg(outer, "/c.py", 0), 0);  // kept: the nested one is not visited either
  EXPECT_EQ(tab.lookup(inner), "/n.py");
  EXPECT_EQ(tab.reg(outer, "/c.py", 1), 0);
  EXPECT_EQ(tab.lookup(outer), "/c.py");
  EXPECT_EQ(tab.lookup(inner), "/c.py");
  EXPECT_EQ(Py_REFCNT(outer), outer_refs + 1);
  EXPECT_EQ(Py_REFCNT(inner), inner_refs + 1);
  EXPECT_EQ(tab.size(), 2);

  // Keys are Python longs holding the address.
  PyRef keys(PyDict_Keys(tab.t->filename_for_co));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    EXPECT_TRUE(PyLong_CheckExact(key));
    void* address = PyLong_AsVoidPtr(key);
    EXPECT_TRUE(address == outer || address == inner);
  }

  EXPECT_EQ(tab.reg(nullptr, "/a.py", 1), -1);
  EXPECT_EQ(tab.reg(outer, nullptr, 1), -1);
  EXPECT_EQ(lookup_code_path(tab.t, nullptr), nullptr);

  // The caller's pending exception survives lookups and registrations.
  PyErr_SetString(PyExc_KeyError, "pending");
  EXPECT_EQ(tab.lookup(outer), "/c.py");
  EXPECT_EQ(tab.reg(outer, "/d.py", 1), 0);
  ASSERT_NE(PyErr_Occurred(), nullptr);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
  PyErr_Clear();
  drop(g);
}

TEST(CodePaths, CollectionDropsCodeObjectsOnlyTheTableHolds) {
  Table tab;
  constexpr int kGarbage = 250;  // more than two full collection passes
  for (int i = 0; i < kGarbage; i++) {
    const std::string src = "x = " + std::to_string(i) + "\n";
    PyRef co(Py_CompileString(src.c_str(), "gen.py", Py_file_input));
    ASSERT_TRUE(co);
    ASSERT_EQ(tab.reg(co.get(), "/gen.py", 0), 0);
  }
  PyRef kept(Py_CompileString("y = 1\n", "kept.py", Py_file_input));
  ASSERT_EQ(tab.reg(kept.get(), "/kept.py", 0), 0);
  EXPECT_EQ(tab.size(), kGarbage + 1);

  tab.t->collect_count = 0;
  for (int i = 1; i < 5000; i++) tab.lookup(kept.get());
  EXPECT_EQ(tab.size(), kGarbage + 1);  // no collection before the 5000th call
  EXPECT_EQ(tab.lookup(kept.get()), "/kept.py");
  EXPECT_EQ(tab.size(), 1);
  EXPECT_EQ(Py_REFCNT(kept.get()), 2);

  // An outer code object only the table holds, with a nested one: the nested one
  // was still held by its parent when the pass looked at it, and the pass was not
  // full, so it waits for the next collection.
  PyRef g = run_module("def f():\n    return lambda: 2\n");
  ASSERT_EQ(tab.reg(code_of(g.get(), "f"), "/f.py", 0), 0);
  drop(g);
  EXPECT_EQ(tab.size(), 3);
  for (int i = 0; i < 5000; i++) tab.reg(kept.get(), "/kept.py", 0);  // registrations count too
  EXPECT_EQ(tab.size(), 2);
  for (int i = 0; i < 5000; i++) tab.lookup(kept.get());
  EXPECT_EQ(tab.size(), 1);
  EXPECT_EQ(tab.lookup(kept.get()), "/kept.py");
}

TEST(CodePaths, ModuleRegistrationTakesOnlyThisModulesFunctions) {
  Table tab;
  PyRef other = run_module("def g():\n    pass\n");
  PyRef m = run_module(
      "import new\n"
      "def f(): pass\n"
      "class C:\n"
      "    def m(self): pass\n"
      "class N(object):\n"
      "    def n(self): pass\n"
      "    @staticmethod\n"
      "    def s(): pass\n"
      "bound = C().m\n"
      "odd = new.instancemethod(len, 1, int)\n");
  PyDict_SetItemString(m.get(), "g", PyDict_GetItemString(other.get(), "g"));
  PyObject* f = code_of(m.get(), "f");
  ASSERT_EQ(tab.reg(f, "/first.py", 1), 0);

  EXPECT_EQ(register_matching_code(tab.t, "/abs/m.py", m.get(), 0), 0);
  EXPECT_EQ(tab.lookup(f), "/first.py");  // without force an entry stays
  EXPECT_EQ(tab.lookup(code_of(m.get(), "C.m.im_func")), "/abs/m.py");
  EXPECT_EQ(tab.lookup(code_of(m.get(), "N.n.im_func")), "/abs/m.py");
  EXPECT_EQ(tab.lookup(code_of(m.get(), "N.s")), "(null)");
  EXPECT_EQ(tab.lookup(code_of(other.get(), "g")), "(null)");  // imported, not defined here

  EXPECT_EQ(register_matching_code(tab.t, "/abs/m.py", m.get(), 1), 0);
  EXPECT_EQ(tab.lookup(f), "/abs/m.py");
  PyRef not_a_dict(PyList_New(0));
  EXPECT_EQ(register_matching_code(tab.t, "/x.py", not_a_dict.get(), 1), 0);
  EXPECT_EQ(register_matching_code(tab.t, "/x.py", nullptr, 1), 0);
  drop(m);
  drop(other);
}

TEST(CodePaths, ModuleRegistrationStopsAtDepthTenAndSurvivesClassCycles) {
  Table tab;
  // L0 holds L1 holds ... L11, each with a method.
  std::string src;
  for (int k = 0; k < 12; k++)
    src += std::string(4 * k, ' ') + "class L" + std::to_string(k) + ":\n" + std::string(4 * k + 4, ' ') +
           "def m(self): pass\n";
  // Eight classes that all refer to one another: walked blindly to depth ten this
  // would take 8**10 steps.
  src += "class W0:\n    def w(self): pass\n";
  for (int k = 1; k < 8; k++) src += "class W" + std::to_string(k) + "(object):\n    def w(self): pass\n";
  src += "ws = [W0, W1, W2, W3, W4, W5, W6, W7]\n"
         "for a in ws:\n"
         "    for b in ws:\n"
         "        setattr(a, 'ref_' + b.__name__, b)\n"
         "del a, b\n";
  PyRef m = run_module(src.c_str());
  EXPECT_EQ(register_matching_code(tab.t, "/deep.py", m.get(), 0), 0);
  std::string path = "L0";
  for (int k = 0; k < 12; k++) {
    if (k > 0) path += ".L" + std::to_string(k);
    EXPECT_EQ(tab.lookup(code_of(m.get(), (path + ".m.im_func").c_str())), k <= 7 ? "/deep.py" : "(null)")
        << "method of L" << k;
  }
  for (int k = 0; k < 8; k++)
    EXPECT_EQ(tab.lookup(code_of(m.get(), ("W" + std::to_string(k) + ".w.im_func").c_str())), "/deep.py");
  drop(m);
}

class CodeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.create("vigil-code-paths"));
    dir_ = scratch_.path();
  }
  void TearDown() override {
    EXPECT_TRUE(scratch_.remove());
  }
  PyRef globals_with_file(PyObject* file) {
    PyRef g(PyDict_New());
    if (file != nullptr) PyDict_SetItemString(g.get(), "__file__", file);
    return g;
  }
  // The file name chosen for code compiled as `code_name` in a module whose
  // __file__ is `file` (NULL: none), and the relative path made of it.
  std::string choose(const char* file, const char* code_name, std::string* relative = nullptr) {
    PyRef f(file != nullptr ? PyString_FromString(file) : nullptr);
    PyRef g = globals_with_file(f.get());
    PyRef c(code_name != nullptr ? PyString_FromString(code_name) : nullptr);
    std::string chosen = find_codefile(tab_.t, g.get(), c.get());
    if (relative != nullptr) *relative = relative_path(tab_.t, g.get(), c.get());
    return chosen;
  }
  Table tab_;
  ScratchDir scratch_;
  std::string dir_;
};

TEST_F(CodeFile, ModuleFileNameServesItsCompiledCode) {
  std::string rel;
  EXPECT_EQ(choose("/x/m.pyc", "m.py", &rel), "/x/m.pyc");
  EXPECT_EQ(rel, "/x/m.py");
  EXPECT_EQ(choose("/x/M.PYO", "lib/m.py", &rel), "/x/M.PYO");
  EXPECT_EQ(rel, "/x/M.PY");
  EXPECT_EQ(choose("/x/m.py", "/old/place/m.py"), "/x/m.py");  // stale compile-time path
  EXPECT_EQ(choose("/x/m.pyc", "other.py"), "other.py");
  EXPECT_EQ(choose("/x/m.pycc", "m.py"), "m.py");
  EXPECT_EQ(choose("/x/m.pyc", "<string>"), "<string>");
  EXPECT_EQ(choose("/x/m.py", "<stdin>"), "<stdin>");
  EXPECT_EQ(choose(nullptr, "m.py"), "m.py");
  EXPECT_EQ(choose("/x/m.py", nullptr), "/x/m.py");
  EXPECT_EQ(choose(nullptr, nullptr, &rel), "<string>");
  EXPECT_EQ(rel, "<string>");

  // An absolute compile-time path of a readable file wins over the module's name.
  const std::string src = dir_ + "/m.py";
  std::ofstream(src) << "x = 1\n";
  EXPECT_EQ(choose("/x/m.pyc", src.c_str()), src);

  // Names that are not exactly strings are not used.
  PyRef g = globals_with_file(PyRef(PyInt_FromLong(3)).get());
  PyRef ucode(PyUnicode_FromString("m.py"));
  EXPECT_STREQ(find_codefile(tab_.t, g.get(), ucode.get()), "<string>");

  // A name too long for the buffer is refused whole.
  const std::string huge(kPathBufSize, 'h');
  EXPECT_EQ(choose(nullptr, huge.c_str(), &rel), huge);
  EXPECT_EQ(rel, "<string>");
}

TEST_F(CodeFile, FullPathOfFrames) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_STREQ(frame_full_path(tab_.t, nullptr), "<cframe>");
  PyRef number(PyInt_FromLong(1));
  EXPECT_STREQ(frame_full_path(tab_.t, number.get()), "<cframe>");

  // A module loaded from rel.pyc in the current directory.
  PyRef m = run_module("import sys\nframe = sys._getframe()\n", "/nowhere/rel.py", "rel.pyc");
  PyObject* frame = PyDict_GetItemString(m.get(), "frame");
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(std::string(frame_full_path(tab_.t, frame)), dir_ + "/rel.py");
  PyObject* code = reinterpret_cast<PyObject*>(reinterpret_cast<PyFrameObject*>(frame)->f_code);
  EXPECT_EQ(tab_.lookup(code), "(null)");  // computing a path registers nothing
  ASSERT_EQ(tab_.reg(code, "/registered.py", 1), 0);
  EXPECT_STREQ(frame_full_path(tab_.t, frame), "/registered.py");

  // Code run from a string keeps its pseudo name, also under a module's globals.
  PyRef s = run_module("import sys\nframe = sys._getframe()\n", "<string>", "/x/m.py");
  EXPECT_STREQ(frame_full_path(tab_.t, PyDict_GetItemString(s.get(), "frame")), "<string>");
  drop(s);
  drop(m);
}

TEST_F(CodeFile, ResolvingRegistersForcedForCodeAndUnforcedForModules) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  PyRef pseudo(PyString_FromString("<string>"));
  PyRef m = run_module("def f(): pass\ndef g(): pass\n", "/nowhere/m.py", "m.pyc");
  PyObject* f = code_of(m.get(), "f");
  PyObject* g = code_of(m.get(), "g");
  EXPECT_EQ(resolve_module_path(tab_.t, m.get(), pseudo.get(), reinterpret_cast<PyCodeObject*>(f)), nullptr);
  EXPECT_EQ(tab_.size(), 0);

  ASSERT_EQ(tab_.reg(f, "/old.py", 1), 0);
  ASSERT_EQ(tab_.reg(g, "/old.py", 1), 0);
  PyRef rel(PyString_FromString("m.py"));
  const char* full = resolve_module_path(tab_.t, nullptr, rel.get(), reinterpret_cast<PyCodeObject*>(f));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(std::string(full), dir_ + "/m.py");
  EXPECT_EQ(tab_.lookup(f), dir_ + "/m.py");  // forced

  full = resolve_module_path(tab_.t, m.get(), nullptr, nullptr);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(std::string(full), dir_ + "/m.py");
  EXPECT_EQ(tab_.lookup(g), "/old.py");  // a module's functions are registered without force
  drop(m);
}

TEST(ContainingClass, FoundInClassesBoundInTheModule) {
  PyRef other = run_module("class X:\n    def x(self): pass\n");
  PyRef m = run_module(
      "class A:\n"
      "    def m(self): pass\n"
      "    class Inner:\n"
      "        def i(self): pass\n"
      "class B(A): pass\n"
      "Alias = A\n"
      "class N(object):\n"
      "    def n(self): pass\n"
      "    @staticmethod\n"
      "    def s(): pass\n"
      "def f(): pass\n");
  PyDict_SetItemString(m.get(), "Y", PyRef(PyRun_String("X()", Py_eval_input, other.get(), other.get())).get());
  auto containing = [&](const char* expr) {
    PyRef cls(containing_class(reinterpret_cast<PyCodeObject*>(code_of(m.get(), expr)), m.get()));
    EXPECT_TRUE(cls) << expr;
    return cls;
  };
  PyObject* A = PyDict_GetItemString(m.get(), "A");
  EXPECT_EQ(containing("A.m.im_func").get(), A);
  EXPECT_EQ(containing("B.m.im_func").get(), A);  // inherited: found where it is defined
  EXPECT_EQ(containing("N.n.im_func").get(), PyDict_GetItemString(m.get(), "N"));
  EXPECT_EQ(containing("N.s").get(), Py_None);
  EXPECT_EQ(containing("f").get(), Py_None);
  EXPECT_EQ(containing("A.Inner.i.im_func").get(), Py_None);  // nested classes are not searched
  PyRef x(containing_class(reinterpret_cast<PyCodeObject*>(code_of(other.get(), "X.x.im_func")), m.get()));
  EXPECT_EQ(x.get(), Py_None);  // X is not bound in this module
  PyRef none(containing_class(nullptr, nullptr));
  EXPECT_EQ(none.get(), Py_None);

  EXPECT_STREQ(python_class_name(A), "A");
  EXPECT_STREQ(python_class_name(PyDict_GetItemString(m.get(), "N")), "N");
  EXPECT_EQ(python_class_name(PyDict_GetItemString(m.get(), "f")), nullptr);
  EXPECT_EQ(python_class_name(nullptr), nullptr);
  drop(m);
  drop(other);
}

TEST(ContainingClass, LogTextOfObjects) {
  PyRef number(PyInt_FromLong(5));
  PyRef text(PyString_FromString("abc"));
  EXPECT_STREQ(check_pystr(number.get()), "(non-PyString PyObject*)");
  EXPECT_STREQ(check_pystr(nullptr), "(NULL PyObject*)");
  EXPECT_STREQ(check_pystr(text.get()), "abc");
}

}  // namespace
