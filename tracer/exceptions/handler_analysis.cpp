// Handler analysis: will some `except` clause on the stack catch this exception?
//
// At an exception event the frames' try blocks are not yet unwound, so for each frame
// from the event frame outward we go to the handler of every active SETUP_EXCEPT block
// and read its clause tests as the compiler laid them out:
//
//   handler:  DUP_TOP  <loads of the clause expression>  COMPARE_OP 10  POP_JUMP_IF_FALSE next
//             ...clause body...
//   next:     DUP_TOP ... (the next typed clause), POP_TOP (a bare `except:`) or END_FINALLY
//
// The loads are evaluated against the frame's current namespaces (no bytecode runs) and
// matched against the exception type. A load that we know fails (a name bound nowhere, an
// unbound local, a missing attribute) is where the interpreter raises a new exception in
// place of the one analysed: that one is then caught nowhere, and the walk ends there.
// Anything we cannot evaluate (a call, a subscript...) makes that try block count as not
// handling, and the walk goes on outward. The code string is read in place and every read
// is bounds-checked against its end, so malformed code gives "not handled", never a read
// past the string.
#include "exceptions/handler_analysis.h"
#include "exceptions/exceptions.h"
#include "support/python_helpers.h"
#include "support/diagnostic_log.h"

#include <opcode.h>
#include <algorithm>
#include <cstring>

namespace vigil {

namespace {

// The instruction at *p: opcode, argument and the position after it; -1 when it does not
// fit before `end` or is malformed. 2.7's compiler emits at most one EXTENDED_ARG prefix,
// always in front of an instruction that takes an argument.
int decode_op(const CodeByte** p_ptr, const CodeByte* end, uint32_t* arg) {
  const CodeByte* p = *p_ptr;
  bool extended = false;
  uint32_t high = 0;
  for (;;) {
    if (p == nullptr || end == nullptr || p >= end) return -1;
    int op = *p++;
    if (op < HAVE_ARGUMENT) {
      if (extended) return -1;
      *p_ptr = p;
      return op;
    }
    if (end - p < 2) return -1;
    uint32_t a = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
    p += 2;
    if (op == EXTENDED_ARG) {
      if (extended) return -1;
      extended = true;
      high = a;
      continue;
    }
    *arg = extended ? (high << 16) | a : a;
    *p_ptr = p;
    return op;
  }
}

// Item `index` of a tuple, borrowed; NULL when the object is not a tuple or the index is out of range.
PyObject* tuple_item(PyObject* tuple, uint32_t index) {
  if (tuple == nullptr || !PyTuple_Check(tuple)) return nullptr;
  if (static_cast<Py_ssize_t>(index) >= PyTuple_GET_SIZE(tuple)) return nullptr;
  return PyTuple_GET_ITEM(tuple, index);
}

PyObject* dict_lookup(PyObject* dict, PyObject* name) {
  if (dict == nullptr || !PyDict_Check(dict)) return nullptr;
  return PyDict_GetItem(dict, name);  // borrowed; never leaves an exception
}

// What a load in a clause expression gives: the object the interpreter would load
// (borrowed), or nothing because the interpreter raises there, or nothing because the
// answer cannot be had without running code (or the code is malformed).
enum Load { kLoaded, kLoadRaises, kLoadUnknown };

Load loaded(PyObject* value, PyObject** out) {
  *out = value;
  return value != nullptr ? kLoaded : kLoadRaises;
}

// LOAD_NAME / LOAD_GLOBAL, as the interpreter looks names up: the locals only for
// LOAD_NAME, by a plain dictionary lookup only when they are exactly a dictionary
// (anything else is indexed, which runs code); globals and builtins always by a plain
// lookup. A name found nowhere raises NameError.
Load lookup_name(PyFrameObject* f, PyObject* name, bool use_locals, PyObject** out) {
  *out = nullptr;
  if (name == nullptr) return kLoadUnknown;
  if (use_locals) {
    if (f->f_locals == nullptr) return kLoadRaises;
    if (!PyDict_CheckExact(f->f_locals)) return kLoadUnknown;
    if ((*out = dict_lookup(f->f_locals, name)) != nullptr) return kLoaded;
  }
  if ((*out = dict_lookup(f->f_globals, name)) != nullptr) return kLoaded;
  return loaded(dict_lookup(f->f_builtins, name), out);
}

// LOAD_FAST: an unbound local raises UnboundLocalError.
Load load_fast(PyFrameObject* f, uint32_t index, PyObject** out) {
  *out = nullptr;
  PyCodeObject* co = f->f_code;
  if (!PyTuple_CheckExact(co->co_varnames)) return kLoadUnknown;
  if (static_cast<Py_ssize_t>(index) >= PyTuple_GET_SIZE(co->co_varnames) ||
      static_cast<int64_t>(index) >= co->co_nlocals)
    return kLoadUnknown;
  return loaded(f->f_localsplus[index], out);
}

// LOAD_DEREF: a closure variable, read from its cell after the fast locals; an empty
// cell raises NameError.
Load load_deref(PyFrameObject* f, uint32_t index, PyObject** out) {
  *out = nullptr;
  PyCodeObject* co = f->f_code;
  Py_ssize_t ncells = 0;
  if (co->co_cellvars != nullptr && PyTuple_Check(co->co_cellvars)) ncells += PyTuple_GET_SIZE(co->co_cellvars);
  if (co->co_freevars != nullptr && PyTuple_Check(co->co_freevars)) ncells += PyTuple_GET_SIZE(co->co_freevars);
  if (static_cast<Py_ssize_t>(index) >= ncells || co->co_nlocals < 0) return kLoadUnknown;
  PyObject* cell = f->f_localsplus[co->co_nlocals + index];
  if (cell == nullptr || !PyCell_Check(cell)) return kLoadUnknown;
  return loaded(PyCell_GET(cell), out);
}

bool is_class_like(PyObject* o) { return VIGIL_TYPE_CHECK(o) || PyClass_Check(o); }

// The exception is `cls` itself or a direct instance of it (subclasses do not count).
bool is_exactly(PyObject* exc_value, PyObject* cls) {
  if (exc_value == cls || reinterpret_cast<PyObject*>(Py_TYPE(exc_value)) == cls) return true;
  return PyInstance_Check(exc_value) &&
         reinterpret_cast<PyObject*>(reinterpret_cast<PyInstanceObject*>(exc_value)->in_class) == cls;
}

unsigned char clause_value_matches(PyObject* exc_value, PyObject* type_value, int explicit_only) {
  if (!explicit_only) return PyErr_GivenExceptionMatches(exc_value, type_value) ? 1 : 0;
  if (is_class_like(type_value)) return is_exactly(exc_value, type_value) ? 1 : 0;
  if (PyTuple_CheckExact(type_value)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type_value); i++) {
      PyObject* m = PyTuple_GET_ITEM(type_value, i);
      if (is_class_like(m) && is_exactly(exc_value, m)) return 1;
    }
  }
  return 0;
}

// The start of the clause after the one whose expression begins at `clause`, found
// without evaluating it: its exception match and conditional jump end the expression
// (the compiler emits that compare nowhere else). NULL when the clause has no such end.
const CodeByte* next_clause(const CodeByte* pyc_start, const CodeByte* clause, const CodeByte* end) {
  const CodeByte* p = clause;
  while (p < end) {
    uint32_t arg = 0;
    int op = decode_op(&p, end, &arg);
    if (op < 0) return nullptr;
    if (op != COMPARE_OP || arg != PyCmp_EXC_MATCH) continue;
    const CodeByte* jump_at = p;
    uint32_t target = 0;
    if (decode_op(&p, end, &target) != POP_JUMP_IF_FALSE) return nullptr;
    if (static_cast<Py_ssize_t>(target) >= end - pyc_start || pyc_start + target <= jump_at) return nullptr;
    return pyc_start + target;
  }
  return nullptr;
}

}  // namespace

void get_frame_pyc(PyFrameObject* f, const CodeByte** start, const CodeByte** end) {
  *start = nullptr;
  *end = nullptr;
  if (!is_frame(reinterpret_cast<PyObject*>(f)) || f->f_code == nullptr) return;
  PyObject* code = f->f_code->co_code;
  if (code == nullptr) return;
  const void* data = nullptr;
  Py_ssize_t size = 0;
  if (PyString_CheckExact(code)) {
    data = PyString_AS_STRING(code);
    size = PyString_GET_SIZE(code);
  } else if (PyObject_AsReadBuffer(code, &data, &size) < 0) {
    // The length comes from the buffer itself: a size reported any other way could
    // exceed the memory the buffer really has.
    PyErr_Clear();
    return;
  }
  if (data == nullptr || size < 0) return;
  *start = static_cast<const CodeByte*>(data);
  *end = *start + size;
}

int next_op(const CodeByte** pyc_ptr, const CodeByte* end, uint32_t* arg) {
  int op = decode_op(pyc_ptr, end, arg);
  if (op < 0) {
    *pyc_ptr = end;
    return -1;
  }
  if (log_active(kLogBytecode)) log_printf(kLogBytecode, "Returning opcode of %d\n", op);
  return op;
}

int peek_op(const CodeByte* pyc, const CodeByte* end) {
  uint32_t ignored = 0;
  return decode_op(&pyc, end, &ignored);
}

unsigned char read_except_clause(PyFrameObject* f, PyObject* exc_value, const CodeByte* pyc_start, const CodeByte** pyc,
                                 const CodeByte* end_of_pyc, int explicit_only) {
  if (!is_frame(reinterpret_cast<PyObject*>(f)) || exc_value == nullptr || pyc_start == nullptr) {
    *pyc = end_of_pyc;
    return kClauseNoMatch;
  }
  PyCodeObject* co = f->f_code;
  unsigned char match = 0;
  PyRef type_value;       // the object loaded last
  PyRef base_type_value;  // an object whose attribute is loaded next

  while (*pyc < end_of_pyc) {
    uint32_t arg = 0;
    int op = next_op(pyc, end_of_pyc, &arg);
    // Every load is made even after a match: the interpreter evaluates the whole
    // expression before it compares, so a later load that fails still replaces the exception.
    PyObject* value = nullptr;
    Load load = kLoaded;
    switch (op) {
      case LOAD_CONST:
        value = tuple_item(co->co_consts, arg);
        if (value == nullptr) load = kLoadUnknown;
        break;
      case LOAD_NAME:
      case LOAD_GLOBAL:
        load = lookup_name(f, tuple_item(co->co_names, arg), op == LOAD_NAME, &value);
        break;
      case LOAD_FAST:
        load = load_fast(f, arg, &value);
        break;
      case LOAD_DEREF:
        load = load_deref(f, arg, &value);
        break;
      case LOAD_ATTR: {
        PyObject* name = tuple_item(co->co_names, arg);
        if (!base_type_value || name == nullptr) {
          load = kLoadUnknown;  // an attribute of something we did not load
          break;
        }
        type_value.reset(PyObject_GetAttr(base_type_value.get(), name));
        base_type_value.reset();
        if (!type_value) {
          PyErr_Clear();
          load = kLoadRaises;  // the interpreter's own read fails the same way
        }
        break;
      }
      case BUILD_TUPLE:  // the members were tested one by one as they were loaded
        break;
      case COMPARE_OP: {
        if (arg != PyCmp_EXC_MATCH) goto failure;
        const CodeByte* jump_at = *pyc;
        uint32_t target = 0;
        if (next_op(pyc, end_of_pyc, &target) != POP_JUMP_IF_FALSE) goto failure;
        // The target is the next clause: inside the code and strictly ahead, so the
        // handler reader always moves forward.
        if (static_cast<Py_ssize_t>(target) >= end_of_pyc - pyc_start || pyc_start + target <= jump_at)
          goto failure;
        *pyc = pyc_start + target;
        return match;
      }
      default:
        goto failure;
    }
    if (load == kLoadUnknown) goto failure;
    if (load == kLoadRaises) {
      *pyc = end_of_pyc;
      return kClauseRaises;
    }
    if (value != nullptr) type_value = PyRef::borrow(value);
    if (peek_op(*pyc, end_of_pyc) == LOAD_ATTR) {
      base_type_value = std::move(type_value);  // the base of a dotted name is not tested
    } else if (type_value) {
      if (!match) match = clause_value_matches(exc_value, type_value.get(), explicit_only);
      type_value.reset();
    }
  }

failure:
  *pyc = end_of_pyc;
  return kClauseNoMatch;
}

unsigned char try_block_handles(PyFrameObject* f, PyTryBlock* block, PyObject* exc_value, const CodeByte* pyc_start,
                                const CodeByte* end_of_pyc, int explicit_only) {
  if (block == nullptr || pyc_start == nullptr || end_of_pyc == nullptr || block->b_handler < 0 ||
      block->b_handler >= end_of_pyc - pyc_start)
    return kClauseNoMatch;
  // After a clause we cannot read, this try no longer counts as handling; its later
  // clauses are still read, because one that raises replaces the exception whenever the
  // unread clause does not match.
  bool unread = false;
  const CodeByte* pyc = pyc_start + block->b_handler;
  while (pyc < end_of_pyc) {
    uint32_t arg = 0;
    switch (next_op(&pyc, end_of_pyc, &arg)) {
      case POP_TOP:  // a bare `except:`
        return explicit_only || unread ? kClauseNoMatch : kClauseMatch;
      case DUP_TOP: {
        const CodeByte* clause = pyc;
        unsigned char answer = read_except_clause(f, exc_value, pyc_start, &pyc, end_of_pyc, explicit_only);
        if (answer == kClauseRaises) return answer;
        if (answer == kClauseMatch) return unread ? kClauseNoMatch : kClauseMatch;
        if (pyc == end_of_pyc) {
          unread = true;
          pyc = next_clause(pyc_start, clause, end_of_pyc);
          if (pyc == nullptr) return kClauseNoMatch;
        }
        break;
      }
      default:  // END_FINALLY after the last clause, or code we do not understand
        return kClauseNoMatch;
    }
  }
  return kClauseNoMatch;
}

unsigned char exception_handled(PyFrameObject* f, PyObject* ignored_handlers, PyObject* exc_value, int explicit_only,
                                int leaf_only) {
  if (exc_value == nullptr) return 0;
  // Attribute reads and match tests may run Python code; keep the settings object alive
  // and leave the thread's pending exception as it was.
  PendingExcGuard pending;
  PyRef ignores = PyRef::borrow(ignored_handlers);
  PyObject* cur = reinterpret_cast<PyObject*>(f);
  while (cur != nullptr) {
    PyFrameObject* frame = reinterpret_cast<PyFrameObject*>(cur);
    if (is_frame(cur) && !frame_handlers_ignored(frame, ignores.get())) {
      const CodeByte* start = nullptr;
      const CodeByte* end = nullptr;
      get_frame_pyc(frame, &start, &end);
      if (start != nullptr && end != nullptr) {
        int nblocks = std::min(frame->f_iblock, CO_MAXBLOCKS);
        for (int i = nblocks - 1; i >= 0; i--) {
          PyTryBlock* block = &frame->f_blockstack[i];
          if (block->b_type != SETUP_EXCEPT) continue;
          switch (try_block_handles(frame, block, exc_value, start, end, explicit_only)) {
            case kClauseMatch: return 1;
            case kClauseRaises: return 0;  // replaced by the clause's own error: caught nowhere
            default: break;
          }
        }
      }
    }
    if (leaf_only) break;
    cur = frame_back(cur);
  }
  return 0;
}

namespace {

bool code_named(PyFrameObject* f, const char* name) {
  PyObject* n = f->f_code->co_name;
  return n != nullptr && PyString_Check(n) && strcmp(PyString_AS_STRING(n), name) == 0;
}

// The opcode of the instruction a frame is executing (for a caller: the one that called
// out of it), or -1.
int current_op(PyFrameObject* f) {
  const CodeByte* start = nullptr;
  const CodeByte* end = nullptr;
  get_frame_pyc(f, &start, &end);
  if (start == nullptr || f->f_lasti < 0 || f->f_lasti >= end - start) return -1;
  return peek_op(start + f->f_lasti, end);
}

}  // namespace

unsigned char exception_ends_iteration(PyFrameObject* f, PyObject* exc_value, PyObject* ignored_handlers) {
  if (!is_frame(reinterpret_cast<PyObject*>(f)) || exc_value == nullptr) return 0;
  PendingExcGuard pending;  // class matching may run code (__subclasscheck__)
  if (PyErr_GivenExceptionMatches(exc_value, PyExc_GeneratorExit))
    return (f->f_code->co_flags & CO_GENERATOR) != 0;
  bool stop_iteration = PyErr_GivenExceptionMatches(exc_value, PyExc_StopIteration) != 0;
  if (!stop_iteration && !PyErr_GivenExceptionMatches(exc_value, PyExc_IndexError)) return 0;
  // The frames it leaves, unless a clause catches it first (then it is handled anyway),
  // up to the frames whose handlers do not count: there it has left the program.
  for (PyFrameObject* cur = f; cur != nullptr; cur = cur->f_back) {
    PyFrameObject* back = cur->f_back;
    if (!is_frame(reinterpret_cast<PyObject*>(back)) || frame_handlers_ignored(cur, ignored_handlers)) return 0;
    if (stop_iteration && ((cur->f_code->co_flags & CO_GENERATOR) != 0 || code_named(cur, "next"))) return 1;
    // A subscript in the caller's own code gets the error as it is.
    if (code_named(cur, "__getitem__") && current_op(back) != BINARY_SUBSCR) return 1;
    if (stop_iteration && current_op(back) == FOR_ITER && !frame_handlers_ignored(back, ignored_handlers)) return 1;
  }
  return 0;
}

}  // namespace vigil
