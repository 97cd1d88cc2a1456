// Handler analysis over real 2.7 bytecode: every clause shape the compiler emits is
// analysed at the real exception event (a C trace function probes the frame where the
// exception is raised), and the decoder is run over malformed and truncated code that
// ends right before an unreadable page.
#include "exceptions/exceptions.h"
#include "exceptions/handler_analysis.h"
#include "exceptions/exception_match.h"
#include "exceptions/handler_cache.h"
#include "support/python_helpers.h"

#include <gtest/gtest.h>

#include <opcode.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vigil;

namespace {

// What the probe saw at the first exception event in a frame named `fn`.
struct Probe {
  const char* fn = "g";
  PyObject* ignored = nullptr;  // borrowed from the scenario's namespace
  bool seen = false;
  int h00 = -1;               // exception_handled(..., 0, 0)
  int h11 = -1;               // exception_handled(..., 1, 1)
  std::vector<int> handlers;  // b_handler of the event frame's SETUP_EXCEPT blocks
  std::string code;           // the event frame's co_code
};
Probe probe;

int probe_trace(PyObject*, PyFrameObject* f, int what, PyObject* arg) {
  if (what != PyTrace_EXCEPTION || probe.seen || strcmp(PyString_AsString(f->f_code->co_name), probe.fn) != 0) return 0;
  probe.seen = true;
  PyObject* exc = PyTuple_GET_ITEM(arg, 0);
  probe.h00 = exception_handled(f, probe.ignored, exc, 0, 0);
  probe.h11 = exception_handled(f, probe.ignored, exc, 1, 1);
  EXPECT_FALSE(PyErr_Occurred());
  for (int i = 0; i < f->f_iblock; i++)
    if (f->f_blockstack[i].b_type == SETUP_EXCEPT) probe.handlers.push_back(f->f_blockstack[i].b_handler);
  probe.code.assign(PyString_AS_STRING(f->f_code->co_code), PyString_GET_SIZE(f->f_code->co_code));
  return 0;
}

PyRef new_namespace() {
  PyRef ns(PyDict_New());
  PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef name(PyString_FromString("scenario"));
  PyDict_SetItemString(ns.get(), "__name__", name.get());
  return ns;
}

struct Answer {
  bool seen;
  int h00;
  int h11;
};

// Runs `source` (which defines run()), then run() under the probe. run() itself must not
// catch the exception, or every case would count as handled.
Answer analyse(const std::string& source, const char* ignored_name = nullptr, const char* fn = "g") {
  PyRef ns = new_namespace();
  PyRef defined(PyRun_String(source.c_str(), Py_file_input, ns.get(), ns.get()));
  if (!defined) {
    PyErr_Print();
    ADD_FAILURE() << "scenario does not compile";
    return {false, -1, -1};
  }
  probe = Probe();
  probe.fn = fn;
  if (ignored_name != nullptr) probe.ignored = PyDict_GetItemString(ns.get(), ignored_name);
  PyEval_SetTrace(probe_trace, nullptr);
  PyRef out(PyRun_String("run()", Py_eval_input, ns.get(), ns.get()));
  PyEval_SetTrace(nullptr, nullptr);
  PyErr_Clear();  // the scenario's own unhandled exception
  return {probe.seen, probe.h00, probe.h11};
}

// g raises ValueError; h calls g; run calls h. `g_body` is g's body, `h_body` h's
// (calling g()), both indented by four spaces.
std::string gh(const std::string& g_body, const std::string& h_body = "    g()\n",
               const std::string& extra = "") {
  return "import sys\n" + extra + "def g():\n" + g_body + "def h():\n" + h_body + "def run():\n    h()\n";
}

#define EXPECT_ANSWER(answer, want00, want11) \
  do {                                        \
    Answer a_ = (answer);                     \
    ASSERT_TRUE(a_.seen);                     \
    EXPECT_EQ(a_.h00, want00);                \
    EXPECT_EQ(a_.h11, want11);                \
  } while (0)

TEST(HandlerAnalysis, CallerHandlerCountsOnlyOutward) {
  // Handled two frames up with (0, 0); (1, 1) looks at g only, which has no block.
  EXPECT_ANSWER(analyse(gh("    raise ValueError('x')\n",
                           "    try:\n        g()\n    except ValueError:\n        pass\n")),
                1, 0);
  EXPECT_ANSWER(analyse(gh("    raise ValueError('x')\n")), 0, 0);
  // Caught in h's caller, two frames up.
  EXPECT_ANSWER(analyse("def g():\n    raise ValueError\n"
                        "def h():\n    g()\n"
                        "def k():\n    try:\n        h()\n    except ValueError:\n        pass\n"
                        "def run():\n    k()\n"),
                1, 0);
}

TEST(HandlerAnalysis, ClauseShapes) {
  // One name, in the raising frame.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except ValueError:\n        pass\n")), 1, 1);
  // A base class: the interpreter's match, but not an explicit one.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except Exception:\n        pass\n")), 1, 0);
  // A bare clause.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except:\n        pass\n")), 1, 0);
  // A tuple naming the type; a tuple that does not, then a clause that does.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except (KeyError, ValueError):\n        pass\n")),
                1, 1);
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except (KeyError, IndexError):\n        pass\n"
                           "    except ValueError:\n        pass\n")),
                1, 1);
  // A tuple that names neither, and nothing else: not handled.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except (KeyError, IndexError):\n        pass\n")),
                0, 0);
  // `as` and the old comma form bind the value; the test is the same.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except KeyError as e:\n        pass\n"
                           "    except ValueError as e:\n        pass\n")),
                1, 1);
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except ValueError, e:\n        pass\n")), 1, 1);
}

TEST(HandlerAnalysis, ClauseThatRaisesEndsTheWalk) {
  // Evaluating `NoSuchName` raises NameError in place of the ValueError: the clause
  // after it is never tested, and neither is any handler further out.
  const char* outer = "    try:\n        g()\n    except ValueError:\n        pass\n";
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except NoSuchName:\n        pass\n"
                           "    except ValueError:\n        pass\n",
                           outer)),
                0, 0);
  // The whole tuple is evaluated before the match: a failing member after a matching one.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except (ValueError, NoSuchName):\n        pass\n",
                           outer)),
                0, 0);
  // A missing attribute of a dotted name.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except errs.Missing:\n        pass\n", outer,
                           "import types\nerrs = types.ModuleType('errs')\n")),
                0, 0);
  // A local bound only later, and a closure variable whose cell is still empty.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except E:\n        pass\n    E = ValueError\n",
                           outer)),
                0, 0);
  EXPECT_ANSWER(analyse("def make():\n"
                        "    def g():\n        try:\n            raise ValueError\n        except E:\n            pass\n"
                        "    g()\n    E = ValueError\n"
                        "def run():\n    try:\n        make()\n    except ValueError:\n        pass\n"),
                0, 0);
  // A clause that matches first is taken before the failing one is ever evaluated.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except ValueError:\n        pass\n"
                           "    except NoSuchName:\n        pass\n")),
                1, 1);
  // A class body looks in its namespace, the globals and the builtins before NameError.
  EXPECT_ANSWER(analyse("def g():\n    raise ValueError\n"
                        "def run():\n"
                        "    class C:\n        try:\n            g()\n        except NoSuchName:\n            pass\n"
                        "        except ValueError:\n            pass\n"),
                0, 0);
}

TEST(HandlerAnalysis, DottedLocalClosureAndClassBodyNames) {
  const char* mods =
      "import types\n"
      "errs = types.ModuleType('errs')\nerrs.Err = ValueError\n"
      "errs.sub = types.ModuleType('errs.sub')\nerrs.sub.Deep = ValueError\n";
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except errs.Err:\n        pass\n", "    g()\n", mods)),
                1, 1);
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except errs.sub.Deep:\n        pass\n", "    g()\n",
                           mods)),
                1, 1);
  // Inside a tuple, after a plain name: only the last part of the dotted name is tested.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except (KeyError, errs.sub.Deep):\n        pass\n",
                           "    g()\n", mods)),
                1, 1);
  // The base of a dotted name is not itself a match candidate.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except errs.Missing:\n        pass\n", "    g()\n",
                           mods)),
                0, 0);
  // A fast local.
  EXPECT_ANSWER(analyse(gh("    E = ValueError\n    try:\n        raise ValueError\n    except E:\n        pass\n")), 1,
                1);
  // A closure variable, read from its cell.
  EXPECT_ANSWER(analyse("def make():\n    E = ValueError\n"
                        "    def g():\n        try:\n            raise ValueError\n        except E:\n            pass\n"
                        "    return g\n"
                        "def run():\n    make()()\n"),
                1, 1);
  // A class body looks names up in its own namespace first.
  EXPECT_ANSWER(analyse("def g():\n    raise ValueError\n"
                        "def run():\n"
                        "    class C:\n        ValueError = KeyError\n        E = ValueError\n"
                        "        try:\n            g()\n        except E:\n            pass\n"),
                0, 0);
  EXPECT_ANSWER(analyse("def g():\n    raise ValueError\n"
                        "def run():\n"
                        "    class C:\n        KeyError = ValueError\n"
                        "        try:\n            g()\n        except KeyError:\n            pass\n"),
                1, 0);
}

TEST(HandlerAnalysis, ConstantClause) {
  // The compiler puts no class in co_consts, so build g with one: `except 12345:` whose
  // constant is swapped for ValueError. The interpreter then really catches it there.
  EXPECT_ANSWER(analyse("import types\n"
                        "def g0():\n    try:\n        raise ValueError\n    except 12345:\n        pass\n"
                        "c = g0.__code__\n"
                        "consts = tuple(ValueError if k == 12345 else k for k in c.co_consts)\n"
                        "code = types.CodeType(c.co_argcount, c.co_nlocals, c.co_stacksize, c.co_flags, c.co_code,\n"
                        "    consts, c.co_names, c.co_varnames, c.co_filename, 'g', c.co_firstlineno, c.co_lnotab)\n"
                        "g = types.FunctionType(code, globals())\n"
                        "def run():\n    g()\n"),
                1, 1);
}

TEST(HandlerAnalysis, UnreadableClauseEndsThatTryOnly) {
  // A call in the clause: this try counts as not handling, although its next clause would.
  const char* pick = "def pick():\n    return KeyError\n";
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except pick():\n        pass\n"
                           "    except ValueError:\n        pass\n",
                           "    g()\n", pick)),
                0, 0);
  // An enclosing try in the same frame is still examined...
  EXPECT_ANSWER(analyse(gh("    try:\n        try:\n            raise ValueError\n        except pick():\n"
                           "            pass\n    except ValueError:\n        pass\n",
                           "    g()\n", pick)),
                1, 1);
  // ...and so is a handler in an outer frame.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except pick():\n        pass\n",
                           "    try:\n        g()\n    except ValueError:\n        pass\n", pick)),
                1, 0);
  // Its later clauses are still read for one that raises: unless the unread clause
  // matches, the NameError replaces the exception before the outer handler sees it.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except pick():\n        pass\n"
                           "    except NoSuchName:\n        pass\n",
                           "    try:\n        g()\n    except ValueError:\n        pass\n", pick)),
                0, 0);
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except pick():\n        pass\n"
                           "    except KeyError:\n        pass\n    except:\n        pass\n",
                           "    try:\n        g()\n    except ValueError:\n        pass\n", pick)),
                1, 0);
  // A subscript is just as unreadable.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except ERRS[0]:\n        pass\n", "    g()\n",
                           "ERRS = [ValueError]\n")),
                0, 0);
}

TEST(HandlerAnalysis, FinallyWithAndNestedBlocks) {
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    finally:\n        pass\n")), 0, 0);
  // A with block is no handler for the analysis (its __exit__ is not judged).
  const char* ctx =
      "class Swallow(object):\n    def __enter__(self): return self\n"
      "    def __exit__(self, *a): return True\n";
  EXPECT_ANSWER(analyse(gh("    with Swallow():\n        raise ValueError\n", "    g()\n", ctx)), 0, 0);
  EXPECT_ANSWER(analyse(gh("    try:\n        with Swallow():\n            raise ValueError\n"
                           "    except ValueError:\n        pass\n",
                           "    g()\n", ctx)),
                1, 1);
  // Nested tries: whichever block catches, the answer is the same.
  EXPECT_ANSWER(analyse(gh("    try:\n        try:\n            raise ValueError\n        except KeyError:\n"
                           "            pass\n    except ValueError:\n        pass\n")),
                1, 1);
  EXPECT_ANSWER(analyse(gh("    try:\n        try:\n            raise ValueError\n        except ValueError:\n"
                           "            pass\n    except KeyError:\n        pass\n")),
                1, 1);
  // try/except/finally: the except block sits inside the finally block.
  EXPECT_ANSWER(analyse(gh("    try:\n        raise ValueError\n    except ValueError:\n        pass\n"
                           "    finally:\n        pass\n")),
                1, 1);
  // A loop block around the raise is no handler either.
  EXPECT_ANSWER(analyse(gh("    for i in range(1):\n        raise ValueError\n")), 0, 0);
}

TEST(HandlerAnalysis, IgnoredHandlers) {
  const char* src =
      "def g():\n    raise ValueError\n"
      "def h():\n    try:\n        g()\n    except ValueError:\n        pass\n"
      "def k():\n    try:\n        h()\n    except ValueError:\n        pass\n"
      "def run():\n    h()\n";
  std::string by_code = std::string(src) + "IGN = {h.__code__: 1}\n";
  EXPECT_ANSWER(analyse(by_code, "IGN"), 0, 0);
  // h's handler does not count, its caller's does.
  std::string outer = std::string(src) + "IGN = {h.__code__: 1}\ndef run():\n    k()\n";
  EXPECT_ANSWER(analyse(outer, "IGN"), 1, 0);
  // Anything but a dictionary ignores nothing.
  std::string list = std::string(src) + "IGN = [h.__code__]\n";
  EXPECT_ANSWER(analyse(list, "IGN"), 1, 0);

  // A frame as key: that activation only. The inner activation of h registers its own
  // frame; the outer activation of the same code still catches.
  const char* by_frame =
      "import sys\nIGN = {}\n"
      "def g():\n    raise ValueError\n"
      "def h(depth):\n"
      "    if depth == 2:\n        IGN[sys._getframe()] = 1\n"
      "        try:\n            g()\n        except ValueError:\n            pass\n        return\n"
      "    try:\n        h(2)\n    except ValueError:\n        pass\n"
      "def run():\n    h(1)\n";
  EXPECT_ANSWER(analyse(by_frame, "IGN"), 1, 0);
  const char* only_frame =
      "import sys\nIGN = {}\n"
      "def g():\n    raise ValueError\n"
      "def h():\n    IGN[sys._getframe()] = 1\n    try:\n        g()\n    except ValueError:\n        pass\n"
      "def run():\n    h()\n";
  EXPECT_ANSWER(analyse(only_frame, "IGN"), 0, 0);
}

TEST(HandlerAnalysis, ExtendedArgInBigCode) {
  // Over 64 KiB of code and over 65536 names: the clause's names, the handler address
  // and the POP_JUMP_IF_FALSE targets all need EXTENDED_ARG.
  auto big = [](const char* first, const char* second) {
    std::string src = "def g(flag=0):\n    try:\n        if flag:\n";
    for (int i = 0; i < 70000; i++) src += "            n" + std::to_string(i) + "\n";
    src += std::string("        raise ValueError\n    except ") + first + ":\n        pass\n    except " + second +
           ":\n        pass\n";
    return src + "def h():\n    g()\ndef run():\n    h()\n";
  };
  std::string src = big("KeyError", "ValueError");
  EXPECT_ANSWER(analyse(src), 1, 1);
  ASSERT_EQ(probe.handlers.size(), 1u);
  int handler = probe.handlers[0];
  ASSERT_GT(handler, 0xFFFF);
  const std::string& code = probe.code;
  ASSERT_GT(code.size(), static_cast<size_t>(handler) + 10);
  // DUP_TOP, then the name of KeyError behind an EXTENDED_ARG prefix.
  EXPECT_EQ(static_cast<unsigned char>(code[handler]), DUP_TOP);
  EXPECT_EQ(static_cast<unsigned char>(code[handler + 1]), EXTENDED_ARG);
  const CodeByte* p = reinterpret_cast<const CodeByte*>(code.data()) + handler + 1;
  const CodeByte* end = reinterpret_cast<const CodeByte*>(code.data()) + code.size();
  uint32_t arg = 0;
  EXPECT_EQ(next_op(&p, end, &arg), LOAD_GLOBAL);
  EXPECT_GT(arg, 0xFFFFu);
  EXPECT_EQ(p, reinterpret_cast<const CodeByte*>(code.data()) + handler + 7);

  // The first clause matches; neither clause does.
  EXPECT_ANSWER(analyse(big("ValueError", "KeyError")), 1, 1);
  EXPECT_ANSWER(analyse(big("KeyError", "IndexError")), 0, 0);
}

// ---------------------------------------------------------------------------------------
// The decoder on hand-made code.

TEST(BytecodeDecoder, ArgumentsAndTruncation) {
  const CodeByte load[] = {LOAD_GLOBAL, 0x34, 0x12, POP_TOP};
  const CodeByte* p = load;
  uint32_t arg = 7;
  EXPECT_EQ(next_op(&p, load + 4, &arg), LOAD_GLOBAL);
  EXPECT_EQ(arg, 0x1234u);
  EXPECT_EQ(next_op(&p, load + 4, &arg), POP_TOP);
  EXPECT_EQ(arg, 0x1234u);  // an opcode without argument leaves it alone
  EXPECT_EQ(p, load + 4);
  EXPECT_EQ(next_op(&p, load + 4, &arg), -1);

  // An argument cut by the end of the code.
  for (int n = 1; n < 3; n++) {
    p = load;
    EXPECT_EQ(next_op(&p, load + n, &arg), -1) << n;
    EXPECT_EQ(p, load + n);
  }

  const CodeByte ext[] = {EXTENDED_ARG, 0x02, 0x01, LOAD_ATTR, 0x04, 0x03};
  p = ext;
  EXPECT_EQ(next_op(&p, ext + 6, &arg), LOAD_ATTR);
  EXPECT_EQ(arg, 0x01020304u);
  EXPECT_EQ(p, ext + 6);
  EXPECT_EQ(peek_op(ext, ext + 6), LOAD_ATTR);  // peeking looks through the prefix
  for (int n = 0; n < 6; n++) {
    p = ext;
    EXPECT_EQ(next_op(&p, ext + n, &arg), -1) << n;
    EXPECT_EQ(peek_op(ext, ext + n), -1) << n;
  }

  // Shapes the compiler never emits.
  const CodeByte chained[] = {EXTENDED_ARG, 1, 0, EXTENDED_ARG, 1, 0, LOAD_GLOBAL, 0, 0};
  p = chained;
  EXPECT_EQ(next_op(&p, chained + sizeof chained, &arg), -1);
  const CodeByte no_arg[] = {EXTENDED_ARG, 1, 0, POP_TOP};
  p = no_arg;
  EXPECT_EQ(next_op(&p, no_arg + sizeof no_arg, &arg), -1);
}

// `n` bytes placed so that the byte after them is unreadable: any read past the end faults.
class GuardedCode {
 public:
  GuardedCode() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<CodeByte*>(m);
    if (base_ != nullptr) mprotect(base_ + page_, page_, PROT_NONE);
  }
  ~GuardedCode() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  bool ok() const { return base_ != nullptr; }
  const CodeByte* place(const CodeByte* bytes, size_t n) {
    CodeByte* start = base_ + page_ - n;
    memcpy(start, bytes, n);
    return start;
  }
  const CodeByte* end() const { return base_ + page_; }

 private:
  size_t page_ = 0;
  CodeByte* base_ = nullptr;
};

// A frame to evaluate names in: `names`, `consts`, one local E and one free variable X.
class CraftedFrame {
 public:
  explicit CraftedFrame(const std::string& code_bytes, bool buffer_code = false) {
    ns_ = new_namespace();
    PyRef code_str(PyString_FromStringAndSize(code_bytes.data(), code_bytes.size()));
    PyRef code_obj = buffer_code ? PyRef(PyBuffer_FromObject(code_str.get(), 0, Py_END_OF_BUFFER))
                                 : PyRef::borrow(code_str.get());
    PyRef consts(Py_BuildValue("(OO)", PyExc_ValueError, Py_None));
    PyRef names(Py_BuildValue("(ss)", "ValueError", "args"));
    PyRef varnames(Py_BuildValue("(s)", "E"));
    PyRef freevars(Py_BuildValue("(s)", "X"));
    PyRef empty(PyTuple_New(0));
    PyRef filename(PyString_FromString("<crafted>"));
    PyRef name(PyString_FromString("crafted"));
    PyRef lnotab(PyString_FromString(""));
    code_.reset(reinterpret_cast<PyObject*>(PyCode_New(0, 1, 4, CO_OPTIMIZED | CO_NEWLOCALS, code_obj.get(),
                                                       consts.get(), names.get(), varnames.get(), freevars.get(),
                                                       empty.get(), filename.get(), name.get(), 1, lnotab.get())));
    if (!code_) return;
    frame_.reset(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_GET(), reinterpret_cast<PyCodeObject*>(code_.get()), ns_.get(), nullptr)));
    if (!frame_) return;
    PyFrameObject* f = frame();
    f->f_localsplus[0] = PyExc_KeyError;  // E
    Py_INCREF(PyExc_KeyError);
    f->f_localsplus[1] = PyCell_New(PyExc_ValueError);  // X
  }
  bool ok() const { return frame_ && PyErr_Occurred() == nullptr; }
  PyFrameObject* frame() const { return reinterpret_cast<PyFrameObject*>(frame_.get()); }
  void add_block(int type, int handler) { PyFrame_BlockSetup(frame(), type, handler, 0); }

 private:
  PyRef ns_, code_, frame_;
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Runs the clause reader over `code` (handler at offset 0) placed against the guard page.
int guarded_handles(GuardedCode& guard, CraftedFrame& cf, const std::string& code, int explicit_only = 0) {
  const CodeByte* start = guard.place(reinterpret_cast<const CodeByte*>(code.data()), code.size());
  PyTryBlock block = {SETUP_EXCEPT, 0, 0};
  return try_block_handles(cf.frame(), &block, PyExc_ValueError, start, guard.end(), explicit_only);
}

TEST(BytecodeDecoder, CraftedClausesAndBounds) {
  GuardedCode guard;
  ASSERT_TRUE(guard.ok());
  // 0: DUP_TOP; 1: load; 4: COMPARE_OP 10; 7: POP_JUMP_IF_FALSE 10; 10: END_FINALLY
  auto clause = [](int op, int arg) {
    return bytes({DUP_TOP, op, arg & 0xFF, arg >> 8, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE, 10, 0, END_FINALLY});
  };
  CraftedFrame cf(clause(LOAD_CONST, 0));
  ASSERT_TRUE(cf.ok());

  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_CONST, 0)), 1);
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_CONST, 0), 1), 1);
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_CONST, 1)), 0);        // None
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_GLOBAL, 0)), 1);       // builtins' ValueError
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_FAST, 0)), 0);         // E is KeyError
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_DEREF, 0)), 1);        // X's cell holds ValueError
  // Indices past every table load nothing, and read nothing out of bounds.
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_CONST, 2)), 0);
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_GLOBAL, 2)), 0);
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_NAME, 0xFFFF)), 0);
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_FAST, 1)), 0);
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_DEREF, 1)), 0);
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_ATTR, 0)), 0);         // no base loaded
  // Loads that the interpreter itself would fail: the clause raises.
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_GLOBAL, 1)), kClauseRaises);  // "args" is bound nowhere
  EXPECT_EQ(guarded_handles(guard, cf, clause(LOAD_NAME, 0)), kClauseRaises);    // no locals dictionary
  // A bare clause; END_FINALLY; an opcode that begins no clause.
  EXPECT_EQ(guarded_handles(guard, cf, bytes({POP_TOP})), 1);
  EXPECT_EQ(guarded_handles(guard, cf, bytes({POP_TOP}), 1), 0);
  EXPECT_EQ(guarded_handles(guard, cf, bytes({END_FINALLY})), 0);
  EXPECT_EQ(guarded_handles(guard, cf, bytes({NOP, POP_TOP})), 0);

  // The jump must land inside the code and strictly ahead; a jump back to the clause
  // itself would otherwise loop for ever.
  std::string back = clause(LOAD_CONST, 1);
  back[8] = 0;
  EXPECT_EQ(guarded_handles(guard, cf, back + bytes({POP_TOP})), 0);
  std::string self_jump = clause(LOAD_CONST, 1);
  self_jump[8] = 7;
  EXPECT_EQ(guarded_handles(guard, cf, self_jump), 0);
  std::string outside = clause(LOAD_CONST, 1);
  outside[8] = 11;  // one past the end
  EXPECT_EQ(guarded_handles(guard, cf, outside), 0);
  // Another compare, or no conditional jump after it: not a clause.
  std::string other_cmp = clause(LOAD_CONST, 0);
  other_cmp[5] = 2;
  EXPECT_EQ(guarded_handles(guard, cf, other_cmp), 0);
  std::string jump_if_true = clause(LOAD_CONST, 0);
  jump_if_true[7] = POP_JUMP_IF_TRUE;
  EXPECT_EQ(guarded_handles(guard, cf, jump_if_true), 0);
  // A non-matching clause moves on to the next one at its target.
  std::string two = bytes({DUP_TOP, LOAD_CONST, 1, 0, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE, 10, 0}) +
                    bytes({DUP_TOP, LOAD_CONST, 0, 0, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE, 20, 0, END_FINALLY});
  EXPECT_EQ(guarded_handles(guard, cf, two), 1);
  // An attribute of a loaded object: ValueError.args is no exception class, and
  // ValueError.ValueError does not exist.
  EXPECT_EQ(guarded_handles(guard, cf,
                            bytes({DUP_TOP, LOAD_CONST, 0, 0, LOAD_ATTR, 1, 0, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE,
                                   13, 0, END_FINALLY})),
            0);
  EXPECT_EQ(guarded_handles(guard, cf,
                            bytes({DUP_TOP, LOAD_CONST, 0, 0, LOAD_ATTR, 0, 0, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE,
                                   13, 0, END_FINALLY})),
            kClauseRaises);
  // A raising clause ends the handler even after a clause that did not match.
  EXPECT_EQ(guarded_handles(guard, cf, bytes({DUP_TOP, LOAD_CONST, 1, 0, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE, 10, 0}) +
                                           bytes({DUP_TOP, LOAD_GLOBAL, 1, 0, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE,
                                                  20, 0, END_FINALLY})),
            kClauseRaises);

  // Every truncation of a matching clause answers "not handled" without reading past the end.
  std::string whole = two;
  for (size_t n = 1; n < whole.size() - 1; n++) {
    EXPECT_EQ(guarded_handles(guard, cf, whole.substr(0, n)), 0) << n;
  }

  // The handler offset must lie inside the code.
  const CodeByte* start = guard.place(reinterpret_cast<const CodeByte*>(whole.data()), whole.size());
  for (int handler : {-1, static_cast<int>(whole.size()), 1 << 30}) {
    PyTryBlock block = {SETUP_EXCEPT, handler, 0};
    EXPECT_EQ(try_block_handles(cf.frame(), &block, PyExc_ValueError, start, guard.end(), 0), 0) << handler;
  }
  // The clause reader refuses a non-frame and leaves the position at the end.
  const CodeByte* p = start + 1;
  EXPECT_EQ(read_except_clause(nullptr, PyExc_ValueError, start, &p, guard.end(), 0), 0);
  EXPECT_EQ(p, guard.end());
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(BytecodeDecoder, ArgumentThresholdAndWidestArgumentAtTheEnd) {
  // Single instructions placed flush against the unreadable page.
  GuardedCode guard;
  ASSERT_TRUE(guard.ok());
  uint32_t arg = 7;
  const CodeByte below[] = {HAVE_ARGUMENT - 1};
  const CodeByte* p = guard.place(below, 1);
  EXPECT_EQ(peek_op(p, guard.end()), HAVE_ARGUMENT - 1);
  EXPECT_EQ(next_op(&p, guard.end(), &arg), HAVE_ARGUMENT - 1);
  EXPECT_EQ(p, guard.end());
  EXPECT_EQ(arg, 7u);
  // From the threshold on, an opcode owns two argument bytes: alone it is truncated.
  const CodeByte at[] = {HAVE_ARGUMENT};
  p = guard.place(at, 1);
  EXPECT_EQ(peek_op(p, guard.end()), -1);
  EXPECT_EQ(next_op(&p, guard.end(), &arg), -1);
  EXPECT_EQ(p, guard.end());
  const CodeByte at_full[] = {HAVE_ARGUMENT, 0xCD, 0xAB};
  p = guard.place(at_full, 3);
  EXPECT_EQ(next_op(&p, guard.end(), &arg), HAVE_ARGUMENT);
  EXPECT_EQ(arg, 0xABCDu);
  EXPECT_EQ(p, guard.end());

  // The widest argument: all 32 bits set, without overflow into a sign or a wrap.
  const CodeByte widest[] = {EXTENDED_ARG, 0xFF, 0xFF, LOAD_CONST, 0xFF, 0xFF};
  p = guard.place(widest, sizeof widest);
  EXPECT_EQ(next_op(&p, guard.end(), &arg), LOAD_CONST);
  EXPECT_EQ(arg, 0xFFFFFFFFu);
  EXPECT_EQ(p, guard.end());
  // ...and such an index into the frame's tables loads nothing.
  CraftedFrame cf(bytes({END_FINALLY}));
  ASSERT_TRUE(cf.ok());
  for (int op : {LOAD_CONST, LOAD_NAME, LOAD_GLOBAL, LOAD_FAST, LOAD_DEREF}) {
    std::string code = bytes({DUP_TOP, EXTENDED_ARG, 0xFF, 0xFF, op, 0xFF, 0xFF, COMPARE_OP, 10, 0,
                              POP_JUMP_IF_FALSE, 13, 0, END_FINALLY});
    EXPECT_EQ(guarded_handles(guard, cf, code), kClauseNoMatch) << op;
  }
  // A jump whose 32-bit target lies far outside the code.
  EXPECT_EQ(guarded_handles(guard, cf,
                            bytes({DUP_TOP, LOAD_CONST, 0, 0, COMPARE_OP, 10, 0, EXTENDED_ARG, 0xFF, 0xFF,
                                   POP_JUMP_IF_FALSE, 0xFF, 0xFF, END_FINALLY})),
            kClauseNoMatch);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(BytecodeDecoder, RandomCodeNeverReadsPastTheEnd) {
  GuardedCode guard;
  ASSERT_TRUE(guard.ok());
  CraftedFrame cf(bytes({END_FINALLY}));
  ASSERT_TRUE(cf.ok());
  // Bytes drawn mostly from the opcodes the reader acts on, so that clauses get deep.
  const int interesting[] = {DUP_TOP,    POP_TOP,    LOAD_CONST, LOAD_NAME, LOAD_GLOBAL,       LOAD_FAST,
                             LOAD_DEREF, LOAD_ATTR,  BUILD_TUPLE, COMPARE_OP, POP_JUMP_IF_FALSE, EXTENDED_ARG,
                             10,         0,          1,          2,         END_FINALLY};
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  int handled = 0;
  for (int round = 0; round < 20000; round++) {
    std::string code;
    size_t n = 1 + next() % 40;
    for (size_t i = 0; i < n; i++) {
      uint32_t r = next();
      code.push_back(static_cast<char>(r % 4 == 0 ? r >> 8 : interesting[(r >> 8) % (sizeof interesting / sizeof(int))]));
    }
    handled += guarded_handles(guard, cf, code);
    ASSERT_FALSE(PyErr_Occurred());
  }
  EXPECT_GT(handled, 0);  // the generator does reach matching clauses
}

TEST(BytecodeDecoder, WholeFrameAnalysisOnCraftedCode) {
  // A SETUP_EXCEPT block on a frame whose code is one matching clause, as a string and
  // as a buffer object; then the same code cut short.
  std::string clause = bytes({DUP_TOP, LOAD_GLOBAL, 0, 0, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE, 10, 0, END_FINALLY});
  for (bool buffer_code : {false, true}) {
    CraftedFrame cf(clause, buffer_code);
    ASSERT_TRUE(cf.ok());
    const CodeByte* start = nullptr;
    const CodeByte* end = nullptr;
    get_frame_pyc(cf.frame(), &start, &end);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(end - start, static_cast<long>(clause.size()));
    EXPECT_EQ(memcmp(start, clause.data(), clause.size()), 0);

    EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_ValueError, 0, 0), 0);  // no block yet
    cf.add_block(SETUP_FINALLY, 0);
    EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_ValueError, 0, 0), 0);  // not examined
    cf.add_block(SETUP_EXCEPT, 0);
    EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_ValueError, 0, 0), 1);
    EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_ValueError, 1, 1), 1);
    EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_KeyError, 0, 0), 0);
    // The pending exception of the caller is left as it was.
    PyErr_SetString(PyExc_OSError, "pending");
    EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_ValueError, 0, 0), 1);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_OSError));
    PyErr_Clear();
  }
  CraftedFrame cut(clause.substr(0, 9));
  ASSERT_TRUE(cut.ok());
  cut.add_block(SETUP_EXCEPT, 0);
  EXPECT_EQ(exception_handled(cut.frame(), nullptr, PyExc_ValueError, 0, 0), 0);
  cut.add_block(SETUP_EXCEPT, 100);  // beyond the code
  EXPECT_EQ(exception_handled(cut.frame(), nullptr, PyExc_ValueError, 0, 0), 0);
  EXPECT_EQ(exception_handled(nullptr, nullptr, PyExc_ValueError, 0, 0), 0);
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(HandlerCache, DecodedOncePerCodeStringNamesLookedUpEveryTime) {
  // try: ... except ValueError: ... except (KeyError, E): ... except: ...
  std::string code = bytes({DUP_TOP, LOAD_GLOBAL, 0, 0, COMPARE_OP, 10, 0, POP_JUMP_IF_FALSE, 11, 0, END_FINALLY,
                            DUP_TOP, LOAD_CONST, 0, 0, LOAD_FAST, 0, 0, BUILD_TUPLE, 2, 0, COMPARE_OP, 10, 0,
                            POP_JUMP_IF_FALSE, 29, 0, END_FINALLY, NOP, POP_TOP, END_FINALLY});
  CraftedFrame cf(code);
  ASSERT_TRUE(cf.ok());
  PyObject* code_str = cf.frame()->f_code->co_code;
  const CodeByte* start = reinterpret_cast<const CodeByte*>(PyString_AS_STRING(code_str));
  const DecodedHandler decoded = decode_handler(start, start + code.size(), 0);
  ASSERT_EQ(decoded.clauses.size(), 3u);
  EXPECT_EQ(decoded.clauses[0].next, 11);
  EXPECT_EQ(decoded.clauses[1].steps.size(), 3u);  // two loads and the tuple
  EXPECT_TRUE(decoded.clauses[1].well_formed);
  EXPECT_TRUE(decoded.clauses[2].bare);

  HandlerCache cache;
  const Py_ssize_t refs = Py_REFCNT(code_str);
  DecodedHandler scratch;
  const DecodedHandler* first = &cache.handler(code_str, start, start + code.size(), 0, &scratch);
  EXPECT_EQ(&cache.handler(code_str, start, start + code.size(), 0, &scratch), first);
  EXPECT_EQ(cache.find(code_str, 0), first);
  EXPECT_EQ(cache.find(code_str, 11), nullptr);
  EXPECT_EQ(Py_REFCNT(code_str), refs + 1);  // its address stays this string's
  {
    HandlerCache::Use in_use(&cache);
    cache.clear();  // an evaluation stands on the entries: kept
    EXPECT_EQ(cache.size(), 1u);
  }
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(Py_REFCNT(code_str), refs);

  // The tracer's own cache: a rebound name changes the answer at the next event.
  cf.add_block(SETUP_EXCEPT, 0);
  PyObject* globals = cf.frame()->f_globals;
  EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_ValueError, 0, 0), 1);
  EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_OSError, 0, 0), 1);  // the bare clause
  EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_OSError, 1, 1), 0);
  PyDict_SetItemString(globals, "ValueError", PyExc_IndexError);
  EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_IndexError, 1, 1), 1);
  EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_ValueError, 1, 1), 1);  // the tuple's constant
  EXPECT_EQ(exception_handled(cf.frame(), nullptr, PyExc_KeyError, 1, 1), 1);    // E, a fast local
  PyDict_DelItemString(globals, "ValueError");
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(PropagationMemo, VerdictCarriesToTheCallersNextEventOnly) {
  std::string code = bytes({END_FINALLY});
  CraftedFrame raiser(code), caller(code), outer(code);
  ASSERT_TRUE(raiser.ok() && caller.ok() && outer.ok());
  auto link = [](CraftedFrame& inner, CraftedFrame& back) {
    Py_XDECREF(inner.frame()->f_back);
    inner.frame()->f_back = back.frame();
    Py_INCREF(back.frame());
  };
  link(raiser, caller);
  link(caller, outer);
  PropagationMemo memo;
  PyObject* type = PyExc_KeyError;
  // Caught in `outer`: the events in `caller` and then `outer` need no analysis.
  memo.note_event();
  memo.remember(raiser.frame(), outer.frame(), type, nullptr);
  memo.note_event();
  EXPECT_TRUE(memo.handled_in_caller(caller.frame(), type, nullptr));
  memo.note_event();
  EXPECT_TRUE(memo.handled_in_caller(outer.frame(), type, nullptr));
  memo.note_event();  // caught there: nothing further carries over
  EXPECT_FALSE(memo.handled_in_caller(outer.frame(), type, nullptr));

  // Any other event (or a callback) in between, another type, other ignored handlers,
  // a caller that moved on, or a frame that is not the caller: analysed again.
  struct Case {
    int extra_events;
    PyObject* type;
    PyObject* ignores;
    int lasti_moved;
    bool from_outer;
  };
  PyRef ignores(PyDict_New());
  for (const Case& c : {Case{1, type, nullptr, 0, false}, Case{0, PyExc_ValueError, nullptr, 0, false},
                        Case{0, type, ignores.get(), 0, false}, Case{0, type, nullptr, 2, false},
                        Case{0, type, nullptr, 0, true}}) {
    memo.note_event();
    memo.remember(raiser.frame(), outer.frame(), type, nullptr);
    for (int i = 0; i <= c.extra_events; i++) memo.note_event();
    caller.frame()->f_lasti += c.lasti_moved;
    EXPECT_FALSE(memo.handled_in_caller(c.from_outer ? outer.frame() : caller.frame(), c.type, c.ignores));
    caller.frame()->f_lasti -= c.lasti_moved;
  }
}

TEST(ExceptionMatch, SameAnswerAsTheInterpreter) {
  PyRef ns = new_namespace();
  PyRef defined(PyRun_String(
      "import abc\n"
      "class Mine(LookupError): pass\n"
      "class Classic: pass\n"
      "class Meta(type):\n"
      "    def __subclasscheck__(cls, sub): return sub is KeyError\n"
      "class ByMeta(Exception):\n"
      "    __metaclass__ = Meta\n"
      "class Abstract(Exception):\n"
      "    __metaclass__ = abc.ABCMeta\n"
      "Abstract.register(ValueError)\n"
      "items = [ValueError, KeyError, LookupError, Exception, BaseException, Mine, Classic, ByMeta, Abstract,\n"
      "         'text', None, 3, Mine('x'), KeyError('k'), Classic(), (KeyError, ValueError), ((Mine,), Classic),\n"
      "         ()]\n",
      Py_file_input, ns.get(), ns.get()));
  ASSERT_TRUE(defined) << (PyErr_Print(), "");
  PyObject* items = PyDict_GetItemString(ns.get(), "items");
  int matches = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); i++) {
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items); j++) {
      PyObject* err = PyList_GET_ITEM(items, i);
      PyObject* exc = PyList_GET_ITEM(items, j);
      const bool want = PyErr_GivenExceptionMatches(err, exc) != 0;
      EXPECT_EQ(exception_matches(err, exc), want) << i << " " << j;
      matches += want;
    }
  }
  EXPECT_GT(matches, 20);
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
