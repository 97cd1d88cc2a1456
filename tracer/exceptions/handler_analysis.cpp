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
#include "exceptions/handler_cache.h"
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
  const vigil::HandlerClause clause = vigil::decode_clause(pyc_start, *pyc, end_of_pyc);
  bool unread = false;
  const unsigned char answer = vigil::evaluate_clause(f, exc_value, clause, explicit_only, &unread);
  *pyc = answer == kClauseRaises || unread ? end_of_pyc : pyc_start + clause.next;
  return answer;
}

unsigned char try_block_handles(PyFrameObject* f, PyTryBlock* block, PyObject* exc_value, const CodeByte* pyc_start,
                                const CodeByte* end_of_pyc, int explicit_only) {
  if (block == nullptr || pyc_start == nullptr || end_of_pyc == nullptr || block->b_handler < 0 ||
      block->b_handler >= end_of_pyc - pyc_start)
    return kClauseNoMatch;
  return vigil::evaluate_handler(f, exc_value, vigil::decode_handler(pyc_start, end_of_pyc, block->b_handler),
                                 explicit_only);
}

namespace {

// Whether one of the frame's active SETUP_EXCEPT blocks catches the exception (or a clause
// of one raises instead), innermost first; handlers come decoded from the cache.
// The index of the frame's innermost active SETUP_EXCEPT block, or -1.
int innermost_except_block(PyFrameObject* frame) {
  int innermost = std::min(frame->f_iblock, CO_MAXBLOCKS) - 1;
  while (innermost >= 0 && frame->f_blockstack[innermost].b_type != SETUP_EXCEPT) innermost--;
  return innermost;
}

unsigned char frame_handles_exc(PyFrameObject* frame, PyObject* exc_value, int explicit_only) {
  const int innermost = innermost_except_block(frame);
  if (innermost < 0) return kClauseNoMatch;  // no handler here: the bytecode is not read
  vigil::HandlerCache& cache = vigil::handler_cache();
  vigil::HandlerCache::Use in_use(&cache);
  PyObject* code = frame->f_code->co_code;
  const CodeByte* start = nullptr;
  const CodeByte* end = nullptr;
  for (int i = innermost; i >= 0; i--) {
    const PyTryBlock& block = frame->f_blockstack[i];
    if (block.b_type != SETUP_EXCEPT) continue;
    // A handler is cached only once its offset was found inside the code.
    vigil::DecodedHandler scratch;
    const vigil::DecodedHandler* handler = cache.find(code, block.b_handler);
    if (handler == nullptr) {
      if (start == nullptr) get_frame_pyc(frame, &start, &end);
      if (start == nullptr || end == nullptr) return kClauseNoMatch;
      if (block.b_handler < 0 || block.b_handler >= end - start) continue;
      handler = &cache.handler(code, start, end, block.b_handler, &scratch);
    }
    const unsigned char answer = vigil::evaluate_handler(frame, exc_value, *handler, explicit_only);
    if (answer != kClauseNoMatch) return answer;
  }
  return kClauseNoMatch;
}

}  // namespace

unsigned char exception_handled(PyFrameObject* f, PyObject* ignored_handlers, PyObject* exc_value, int explicit_only,
                                int leaf_only) {
  if (exc_value == nullptr) return 0;
  // Attribute reads and match tests may run Python code; keep the settings object alive
  // and leave the thread's pending exception as it was.
  PendingExcGuard pending;
  PyRef ignores = PyRef::borrow(ignored_handlers);
  // The whole walk outward (the unhandled-only mode) may continue the previous event's.
  const bool whole_stack = !explicit_only && !leaf_only;
  vigil::PropagationMemo& memo = vigil::propagation_memo();
  if (whole_stack && is_frame(reinterpret_cast<PyObject*>(f)) && memo.handled_in_caller(f, exc_value, ignored_handlers))
    return 1;
  PyObject* cur = reinterpret_cast<PyObject*>(f);
  while (cur != nullptr) {
    PyFrameObject* frame = reinterpret_cast<PyFrameObject*>(cur);
    // A frame without a handler is not looked up among the ignored ones.
    if (is_frame(cur) && innermost_except_block(frame) >= 0 && (!ignores || !frame_handlers_ignored(frame, ignores.get()))) {
      switch (frame_handles_exc(frame, exc_value, explicit_only)) {
        case kClauseMatch:
          if (whole_stack && is_frame(reinterpret_cast<PyObject*>(f)))
            memo.remember(f, frame, exc_value, ignored_handlers);
          return 1;
        case kClauseRaises:
          return 0;  // replaced by the clause's own error: caught nowhere
        default:
          break;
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
  PendingExcGuard pending;  // class matching may run code (a metaclass's subclass check)
  if (PyErr_GivenExceptionMatches(exc_value, PyExc_GeneratorExit)) return (f->f_code->co_flags & CO_GENERATOR) != 0;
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
