// Handler clauses decoded once, evaluated at every event (see handler_cache.h).
//
// The compiler lays a try statement's handler out as
//
//   handler:  DUP_TOP  <loads of the clause expression>  COMPARE_OP 10  POP_JUMP_IF_FALSE next
//             ...clause body...
//   next:     DUP_TOP ... (the next typed clause), POP_TOP (a bare `except:`) or END_FINALLY
//
// A load that we know fails (a name bound nowhere, an unbound local, a missing
// attribute) is where the interpreter raises a new exception in place of the one
// analysed: that one is then caught nowhere. Anything we cannot evaluate (a call, a
// subscript...) makes the clause unread, and the try block no longer counts as handling.
#include "exceptions/handler_cache.h"

#include "support/python_helpers.h"
#include "exceptions/exception_match.h"

#include <opcode.h>

namespace vigil {

namespace {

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
enum class Load { kLoaded, kRaises, kUnknown };

Load loaded(PyObject* value, PyObject** out) {
  *out = value;
  return value != nullptr ? Load::kLoaded : Load::kRaises;
}

// LOAD_NAME / LOAD_GLOBAL, as the interpreter looks names up: the locals only for
// LOAD_NAME, by a plain dictionary lookup only when they are exactly a dictionary
// (anything else is indexed, which runs code); globals and builtins always by a plain
// lookup. A name found nowhere raises NameError.
Load lookup_name(PyFrameObject* f, PyObject* name, bool use_locals, PyObject** out) {
  *out = nullptr;
  if (name == nullptr) return Load::kUnknown;
  if (use_locals) {
    if (f->f_locals == nullptr) return Load::kRaises;
    if (!PyDict_CheckExact(f->f_locals)) return Load::kUnknown;
    if ((*out = dict_lookup(f->f_locals, name)) != nullptr) return Load::kLoaded;
  }
  if ((*out = dict_lookup(f->f_globals, name)) != nullptr) return Load::kLoaded;
  return loaded(dict_lookup(f->f_builtins, name), out);
}

// LOAD_FAST: an unbound local raises UnboundLocalError.
Load load_fast(PyFrameObject* f, uint32_t index, PyObject** out) {
  *out = nullptr;
  PyCodeObject* co = f->f_code;
  if (!PyTuple_CheckExact(co->co_varnames)) return Load::kUnknown;
  if (static_cast<Py_ssize_t>(index) >= PyTuple_GET_SIZE(co->co_varnames) ||
      static_cast<int64_t>(index) >= co->co_nlocals)
    return Load::kUnknown;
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
  if (static_cast<Py_ssize_t>(index) >= ncells || co->co_nlocals < 0) return Load::kUnknown;
  PyObject* cell = f->f_localsplus[co->co_nlocals + index];
  if (cell == nullptr || !PyCell_Check(cell)) return Load::kUnknown;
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
  if (!explicit_only) return exception_matches(exc_value, type_value) ? 1 : 0;
  if (is_class_like(type_value)) return is_exactly(exc_value, type_value) ? 1 : 0;
  if (PyTuple_CheckExact(type_value)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type_value); i++) {
      PyObject* m = PyTuple_GET_ITEM(type_value, i);
      if (is_class_like(m) && is_exactly(exc_value, m)) return 1;
    }
  }
  return 0;
}

// The target of a well-formed exception match and jump whose COMPARE_OP argument was just
// read (`*p` after it), or -1: the jump must land inside the code and strictly ahead, so
// that reading clause after clause always moves forward.
int64_t match_jump_target(const CodeByte* start, const CodeByte** p, const CodeByte* end) {
  const CodeByte* jump_at = *p;
  uint32_t target = 0;
  if (next_op(p, end, &target) != POP_JUMP_IF_FALSE) return -1;
  if (static_cast<Py_ssize_t>(target) >= end - start || start + target <= jump_at) return -1;
  return target;
}

// Where the clause after the one whose expression begins at `clause` starts, found
// without evaluating it: its exception match and conditional jump end the expression
// (the compiler emits that compare nowhere else). -1 when the clause has no such end.
int64_t next_clause(const CodeByte* start, const CodeByte* clause, const CodeByte* end) {
  const CodeByte* p = clause;
  while (p < end) {
    uint32_t arg = 0;
    int op = next_op(&p, end, &arg);
    if (op < 0) return -1;
    if (op == COMPARE_OP && arg == PyCmp_EXC_MATCH) return match_jump_target(start, &p, end);
  }
  return -1;
}

bool is_clause_load(int op) {
  switch (op) {
    case LOAD_CONST:
    case LOAD_NAME:
    case LOAD_GLOBAL:
    case LOAD_FAST:
    case LOAD_DEREF:
    case LOAD_ATTR:
    case BUILD_TUPLE:
      return true;
    default:
      return false;
  }
}

// The load of one step: the object (borrowed, or owned by `attribute` for LOAD_ATTR),
// whether the interpreter raises there, or whether we cannot tell.
Load load_step(PyFrameObject* f, const ClauseStep& step, PyRef* base, PyRef* attribute, PyObject** value) {
  PyCodeObject* co = f->f_code;
  *value = nullptr;
  switch (step.op) {
    case LOAD_CONST:
      *value = tuple_item(co->co_consts, step.arg);
      return *value != nullptr ? Load::kLoaded : Load::kUnknown;
    case LOAD_NAME:
    case LOAD_GLOBAL:
      return lookup_name(f, tuple_item(co->co_names, step.arg), step.op == LOAD_NAME, value);
    case LOAD_FAST:
      return load_fast(f, step.arg, value);
    case LOAD_DEREF:
      return load_deref(f, step.arg, value);
    case LOAD_ATTR: {
      PyObject* name = tuple_item(co->co_names, step.arg);
      if (!*base || name == nullptr) return Load::kUnknown;  // an attribute of something we did not load
      attribute->reset(PyObject_GetAttr(base->get(), name));
      base->reset();
      if (!*attribute) {
        PyErr_Clear();
        return Load::kRaises;  // the interpreter's own read fails the same way
      }
      *value = attribute->get();
      return Load::kLoaded;
    }
    default:  // BUILD_TUPLE: the members were tested one by one as they were loaded
      return Load::kLoaded;
  }
}

}  // namespace

HandlerClause decode_clause(const CodeByte* start, const CodeByte* clause, const CodeByte* end) {
  HandlerClause decoded;
  const CodeByte* p = clause;
  while (p < end) {
    uint32_t arg = 0;
    int op = next_op(&p, end, &arg);
    if (is_clause_load(op)) {
      decoded.steps.push_back(ClauseStep{op, arg, peek_op(p, end) == LOAD_ATTR});
      continue;
    }
    if (op == COMPARE_OP && arg == PyCmp_EXC_MATCH) {
      decoded.next = match_jump_target(start, &p, end);
      decoded.well_formed = decoded.next >= 0;
    }
    break;
  }
  if (!decoded.well_formed) decoded.next = next_clause(start, clause, end);
  return decoded;
}

DecodedHandler decode_handler(const CodeByte* start, const CodeByte* end, int offset) {
  DecodedHandler handler;
  if (start == nullptr || end == nullptr || offset < 0 || offset >= end - start) return handler;
  const CodeByte* p = start + offset;
  while (p < end) {
    uint32_t arg = 0;
    int op = next_op(&p, end, &arg);
    if (op == POP_TOP) {
      HandlerClause bare;
      bare.bare = true;
      handler.clauses.push_back(std::move(bare));
      break;
    }
    if (op != DUP_TOP) break;  // END_FINALLY after the last clause, or code we do not understand
    handler.clauses.push_back(decode_clause(start, p, end));
    if (handler.clauses.back().next < 0) break;
    p = start + handler.clauses.back().next;
  }
  return handler;
}

unsigned char evaluate_clause(PyFrameObject* f, PyObject* exc_value, const HandlerClause& clause, int explicit_only,
                              bool* unread) {
  *unread = false;
  unsigned char match = 0;
  PyRef base;  // an object whose attribute the next step reads
  for (const ClauseStep& step : clause.steps) {
    // Every load is made even after a match: the interpreter evaluates the whole
    // expression before it compares, so a later load that fails still replaces the exception.
    PyRef attribute;
    PyObject* value = nullptr;
    switch (load_step(f, step, &base, &attribute, &value)) {
      case Load::kUnknown:
        *unread = true;
        return kClauseNoMatch;
      case Load::kRaises:
        return kClauseRaises;
      case Load::kLoaded:
        break;
    }
    if (value == nullptr) continue;
    if (step.attribute_base) {
      base = PyRef::borrow(value);  // the base of a dotted name is not tested
    } else if (!match) {
      match = clause_value_matches(exc_value, value, explicit_only);
    }
  }
  if (!clause.well_formed) {
    *unread = true;
    return kClauseNoMatch;
  }
  return match;
}

unsigned char evaluate_handler(PyFrameObject* f, PyObject* exc_value, const DecodedHandler& handler,
                               int explicit_only) {
  // After a clause we cannot read, this try no longer counts as handling; its later
  // clauses are still evaluated, because one that raises replaces the exception whenever
  // the unread clause does not match.
  bool any_unread = false;
  for (const HandlerClause& clause : handler.clauses) {
    if (clause.bare) return explicit_only || any_unread ? kClauseNoMatch : kClauseMatch;
    bool unread = false;
    unsigned char answer = evaluate_clause(f, exc_value, clause, explicit_only, &unread);
    if (answer == kClauseRaises) return answer;
    if (answer == kClauseMatch) return any_unread ? kClauseNoMatch : kClauseMatch;
    any_unread = any_unread || unread;
  }
  return kClauseNoMatch;
}

const DecodedHandler* HandlerCache::find(PyObject* code, int offset) {
  const Key key{code, offset};
  if (last_ != nullptr && key == last_key_) return last_;
  auto hit = entries_.find(key);
  if (hit == entries_.end()) return nullptr;
  last_key_ = key;
  last_ = &hit->second;
  return last_;
}

const DecodedHandler& HandlerCache::handler(PyObject* code, const CodeByte* start, const CodeByte* end, int offset,
                                            DecodedHandler* scratch) {
  const bool cacheable = code != nullptr && PyString_CheckExact(code);
  if (cacheable) {
    if (const DecodedHandler* hit = find(code, offset)) return *hit;
  }
  *scratch = decode_handler(start, end, offset);
  if (!cacheable) return *scratch;
  if (entries_.size() >= kMaxEntries) {
    clear();
    if (!entries_.empty()) return *scratch;  // in use: decoded for this event only
  }
  Py_INCREF(code);
  return entries_.emplace(Key{code, offset}, std::move(*scratch)).first->second;
}

void HandlerCache::clear() {
  if (in_use_ > 0) return;
  for (auto& entry : entries_) Py_DECREF(entry.first.code);  // a string: releasing it runs no code
  entries_.clear();
  last_ = nullptr;
}

void PropagationMemo::follow(PyFrameObject* f) {
  PyFrameObject* back = f->f_back;
  valid_ = back != nullptr && handler_ != f;
  serial_seen_ = serial_;
  caller_ = back;
  caller_lasti_ = back != nullptr ? back->f_lasti : -1;
}

bool PropagationMemo::handled_in_caller(PyFrameObject* f, PyObject* exc_type, PyObject* ignores) {
  const bool hit = valid_ && serial_ == serial_seen_ + 1 && f == caller_ && f->f_lasti == caller_lasti_ &&
                   tstate_ == PyThreadState_GET() && exc_type == exc_type_ && ignores == ignores_;
  if (hit)
    follow(f);
  else
    valid_ = false;
  return hit;
}

void PropagationMemo::remember(PyFrameObject* event_frame, PyFrameObject* handler_frame, PyObject* exc_type,
                               PyObject* ignores) {
  tstate_ = PyThreadState_GET();
  handler_ = handler_frame;
  exc_type_ = exc_type;
  ignores_ = ignores;
  follow(event_frame);
}

PropagationMemo& propagation_memo() {
  static PropagationMemo memo;
  return memo;
}

HandlerCache& handler_cache() {
  static HandlerCache* cache = new HandlerCache();  // never destroyed: it holds references
  return *cache;                                    // the interpreter may have freed at exit
}

}  // namespace vigil
