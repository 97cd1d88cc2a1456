// The clause tests of a try block's handler, decoded once per code string and handler
// offset, and their evaluation against a frame at an exception event.
//
// Decoding is static: which instructions each clause's expression consists of, whether
// it ends in the exception match and its jump, and where the next clause begins. Only
// the loads are dynamic (names looked up in the frame's namespaces, attributes read),
// so a handler decoded once is evaluated at every later event in any frame of the same
// code without reading its bytecode again.
#ifndef VIGIL_EXCEPTIONS_HANDLER_CACHE_H
#define VIGIL_EXCEPTIONS_HANDLER_CACHE_H

#include "exceptions/handler_analysis.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vigil {

// One instruction of a clause expression.
struct ClauseStep {
  int op;
  uint32_t arg;
  bool attribute_base;  // the next instruction reads an attribute of what this one loads
};

struct HandlerClause {
  bool bare = false;  // `except:`
  std::vector<ClauseStep> steps;
  // The steps end in the exception match and its forward jump. Otherwise the clause
  // cannot be read past its last step (its loads are still made, in order).
  bool well_formed = false;
  // Offset of the next clause: the jump's target, or for a clause that cannot be read
  // the target of the first well-formed match after it; -1 when there is none.
  int64_t next = -1;
};

// The clauses of one handler, in the order the interpreter tries them.
struct DecodedHandler {
  std::vector<HandlerClause> clauses;
};

// Decodes the typed clause whose expression begins at `clause` (just after its DUP_TOP).
HandlerClause decode_clause(const CodeByte* start, const CodeByte* clause, const CodeByte* end);

// Decodes the handler at `offset` (inside the code).
DecodedHandler decode_handler(const CodeByte* start, const CodeByte* end, int offset);

// What a clause's evaluation in frame `f` gives: kClauseMatch, kClauseNoMatch or
// kClauseRaises; `unread` is set when the clause could not be read to its end (a step
// whose answer needs running code, or a malformed clause).
unsigned char evaluate_clause(PyFrameObject* f, PyObject* exc_value, const HandlerClause& clause, int explicit_only,
                              bool* unread);

// Whether the handler catches the exception (kClauseMatch), does not (kClauseNoMatch),
// or replaces it by an error of its own clause (kClauseRaises).
unsigned char evaluate_handler(PyFrameObject* f, PyObject* exc_value, const DecodedHandler& handler, int explicit_only);

// Decoded handlers by code string (an 8-bit string, immutable; one reference is held,
// so no other string can take its address while its entries live) and handler offset.
class HandlerCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  ~HandlerCache() { clear(); }
  // The cached handler at `offset` of `code`, or NULL. The last one found is remembered:
  // an exception propagating through several frames asks for the same handler again.
  const DecodedHandler* find(PyObject* code, int offset);
  // The handler at `offset` of `code` (whose bytes run from `start` to `end`): cached,
  // or decoded into `scratch` when `code` is no string or the cache is full while in use.
  const DecodedHandler& handler(PyObject* code, const CodeByte* start, const CodeByte* end, int offset,
                                DecodedHandler* scratch);
  // Drops every entry, unless an evaluation still stands on one.
  void clear();
  size_t size() const { return entries_.size(); }

  // Held while an evaluation uses entries: evaluations may run Python code that raises,
  // and so nest; entries are dropped only when none is in progress.
  class Use {
   public:
    explicit Use(HandlerCache* cache) : cache_(cache) { cache_->in_use_++; }
    ~Use() { cache_->in_use_--; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    HandlerCache* cache_;
  };

 private:
  struct Key {
    PyObject* code;
    int offset;
    bool operator==(const Key& o) const { return code == o.code && offset == o.offset; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.code) ^ (static_cast<size_t>(k.offset) * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_map<Key, DecodedHandler, KeyHash> entries_;
  Key last_key_{nullptr, -1};
  const DecodedHandler* last_ = nullptr;  // entries' addresses stay valid until clear()
  int in_use_ = 0;
};

// The cache the tracer's handler analysis uses.
HandlerCache& handler_cache();

// An exception that a handler in an outer frame catches makes an event in every frame it
// leaves on the way. At the event in the caller of the frame just analysed, nothing of
// the frames from the caller to the handler has run since (the caller still stands at
// the call), so the verdict "handled" holds without reading the clauses again. Frames
// are only compared by address, never read, once their event is over.
class PropagationMemo {
 public:
  // Counts every exception event: a verdict carries over to the very next one only.
  void note_event() { serial_++; }
  // True when `f`'s event continues the propagation whose verdict was "handled" in an
  // outer frame; the memo then follows the exception one frame further.
  bool handled_in_caller(PyFrameObject* f, PyObject* exc_type, PyObject* ignores);
  // The exception of the event in `event_frame` is caught in `handler_frame`.
  void remember(PyFrameObject* event_frame, PyFrameObject* handler_frame, PyObject* exc_type, PyObject* ignores);

 private:
  void follow(PyFrameObject* f);

  uint64_t serial_ = 0;
  bool valid_ = false;
  uint64_t serial_seen_ = 0;
  PyThreadState* tstate_ = nullptr;
  PyFrameObject* caller_ = nullptr;
  int caller_lasti_ = -1;
  PyFrameObject* handler_ = nullptr;
  PyObject* exc_type_ = nullptr;
  PyObject* ignores_ = nullptr;
};

PropagationMemo& propagation_memo();

}  // namespace vigil

#endif
