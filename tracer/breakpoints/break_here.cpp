// The break-here decision: does a breakpoint stop the program at the line a frame
// is about to execute? Lines without breakpoints cost one look-up keyed by the line
// number; everything else happens only for lines that have breakpoints in some file.
#include "breakpoints/breakpoints.h"

#include "breakpoints/file_index.h"
#include "support/diagnostic_log.h"

#include <cstring>
#include <string>

namespace vigil {

namespace {

// The event frame's f_lineno is exact (the interpreter sets it for each line
// event); any other frame's may be stale, so its line comes from the bytecode offset.
int frame_line(PyFrameObject* f) {
  PyThreadState* tstate = PyThreadState_GET();
  if (tstate != nullptr && tstate->frame == f) return f->f_lineno;
  return PyCode_Addr2Line(f->f_code, f->f_lasti);
}

enum CondResult { kCondFalse, kCondTrue, kCondError };

// The breakpoint's condition compiled as PyRun_String compiles it (an expression,
// file name "<string>", no flags). The code is kept with the breakpoint until its
// condition changes, so that a condition tested on every pass of a loop is compiled
// once. A new reference, or NULL with the compile error set.
PyObject* condition_code(Breakpoint* bp) {
  if (bp->cond_code == nullptr) bp->cond_code = Py_CompileString(bp->cond, "<string>", Py_eval_input);
  Py_XINCREF(bp->cond_code);
  return bp->cond_code;
}

// Evaluates a condition in the frame's scope. The program's pending exception is put
// aside and restored afterwards; an error raised by the condition is discarded.
// Fast locals are copied into the locals dictionary first; nothing is copied back.
CondResult eval_condition(PyFrameObject* f, Breakpoint* bp) {
  PendingExcGuard keep_pending;
  PyFrame_FastToLocals(f);
  PyObject* locals = f->f_locals != nullptr ? f->f_locals : f->f_globals;
  // Held for the evaluation: the condition may change the breakpoint's condition.
  PyRef code(condition_code(bp));
  if (!code) return kCondError;
  PyRef result(PyEval_EvalCode(reinterpret_cast<PyCodeObject*>(code.get()), f->f_globals, locals));
  if (!result) return kCondError;
  int truth = PyObject_IsTrue(result.get());
  if (truth < 0) return kCondError;
  return truth ? kCondTrue : kCondFalse;
}

// Unlinks from the line's list every record marked deleted (temporary breakpoints
// that stopped the program); they stay on the changed list to be reported.
void unlink_deleted(BreakpointStore* data, int lineno) {
  int32_t key = lineno;
  HashEntry* entry = find_hash_entry(&data->userbps, &key);
  if (entry == nullptr) return;  // the line was cleared meanwhile
  Breakpoint** link = reinterpret_cast<Breakpoint**>(&entry->value);
  while (*link != nullptr) {
    Breakpoint* bp = *link;
    if (bp->deleted)
      *link = bp->next_user;  // bp->next_user stays for an outer walk standing on bp
    else
      link = &bp->next_user;
  }
  if (entry->value == nullptr) delete_hash_entry(entry);
}

int32_t plus_one(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }

// Lines that have breakpoints, but none of them in the file of the code running there
// (many breakpoints in other files), would each cost the frame's file name and a walk
// over the line's whole list. A walk that matched no breakpoint changed nothing, so its
// answer is remembered per code object and line until the store's match generation or
// the code's registered path changes. Only code with a registered path is remembered:
// the table holds a reference to it (so its address is not reused while remembered) and
// its path changes only with the table's generation.
struct NoMatch {
  const BreakpointStore* data;
  const PyCodeObject* co;
  int lineno;
  uint32_t match_generation;
  uint32_t path_generation;
};
constexpr size_t kNoMatchSlots = 256;
NoMatch no_match_cache[kNoMatchSlots];

NoMatch& no_match_slot(const PyCodeObject* co, int lineno) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(co);
  return no_match_cache[((a >> 4) ^ (a >> 12) ^ static_cast<uintptr_t>(lineno) * 0x9E37u) % kNoMatchSlots];
}

uint32_t path_generation(const BreakpointStore* data) {
  return data->code_paths != nullptr ? data->code_paths->generation : 0;
}

// Every message of the walk is written while a log is on: nothing is skipped then.
bool walk_logged() { return log_active(kLogBreakpoints) || log_active(kLogPathnames); }

bool known_no_match(const BreakpointStore* data, const PyCodeObject* co, int lineno) {
  const NoMatch& slot = no_match_slot(co, lineno);
  return slot.co == co && slot.lineno == lineno && slot.data == data &&
         slot.match_generation == data->match_generation && slot.path_generation == path_generation(data);
}

}  // namespace

bool break_here_known_nothing(const BreakpointStore* data, const PyCodeObject* co, int lineno) {
  return !walk_logged() && known_no_match(data, co, lineno);
}

unsigned char break_here(BreakpointStore* data, PyObject* obj, int update_bps) {
  if (!is_frame(obj)) return 0;
  PyFrameObject* f = reinterpret_cast<PyFrameObject*>(obj);
  const int lineno = frame_line(f);
  if (line_breakpoints(data, lineno) == nullptr) return 0;
  const bool logged = walk_logged();
  if (!logged && known_no_match(data, f->f_code, lineno)) return 0;
  log_printf(kLogBreakpoints, "Found bp table entry for lineno %d\n", lineno);
  const uint32_t match_generation = data->match_generation;
  const uint32_t path_gen = path_generation(data);

  const char* full_path = frame_full_path(data->code_paths, obj);
  if (full_path == nullptr) return 0;
  // A copy: conditions run Python code, which may recompute (and overwrite) paths.
  const std::string codefile(full_path);
  log_printf(kLogBreakpoints, "CODE FILE %s\n", codefile.c_str());
  resolve_breakpoint_files(data, codefile.c_str());
  // Breakpoints without a module file name never match: a line that has only those
  // (many breakpoints in files not loaded) is decided without walking its list.
  const bool walk = logged || data->file_index == nullptr || data->file_index->any_resolved_on(lineno);

  // While the walk stands on a record, a condition may clear breakpoints (directly,
  // or another thread may while it runs): released records stay allocated until
  // the walk ends, and keep the link to the record that followed them.
  begin_walk(data);
  unsigned char stopping = 0;
  bool any_deleted = false;
  bool decided_by_names = true;  // every breakpoint failed on a resolved, loaded name
  for (Breakpoint* bp = walk ? line_breakpoints(data, lineno) : nullptr; bp != nullptr; bp = bp->next_user) {
    if (bp->released || bp->deleted) continue;
    int files_match = 0;
    if (bp->module_filename != nullptr) {
      const char* modfile = find_module(data, codefile.c_str());
      if (modfile == nullptr) decided_by_names = false;  // a synonym may turn up on disk later
      log_printf(kLogBreakpoints, "modfile = %s, bp->module_filename = %s\n", check_str(modfile), bp->module_filename);
      files_match = modfile != nullptr && strcmp(modfile, bp->module_filename) == 0;
    }
    log_printf(kLogBreakpoints, "files_match = %d\n", files_match);
    if (!files_match || !bp->enabled) continue;
    decided_by_names = false;

    if (update_bps) {
      bp->hit_count = plus_one(bp->hit_count);
      mark_changed(data, bp);
    }
    if (bp->cond != nullptr) {
      CondResult r = eval_condition(f, bp);
      if (bp->released) continue;  // cleared while its condition ran: it no longer stops
      if (r == kCondError) {
        stopping = 1;  // the ignore count is not consumed, a temporary one stays
        continue;
      }
      if (r == kCondFalse) continue;
    }
    // The breakpoint fires.
    if (bp->ignore_count > 0 && update_bps) {
      bp->ignore_count--;
      mark_changed(data, bp);
      continue;
    }
    if (bp->temporary && update_bps) {
      bp->deleted = 1;
      mark_changed(data, bp);
      any_deleted = true;
    }
    stopping = 1;
  }
  if (any_deleted) unlink_deleted(data, lineno);
  end_walk(data);
  if (decided_by_names && !logged && data->match_generation == match_generation && data->code_paths != nullptr &&
      lookup_code_path(data->code_paths, f->f_code) != nullptr && path_generation(data) == path_gen) {
    no_match_slot(f->f_code, lineno) = {data, f->f_code, lineno, match_generation, path_gen};
  }
  return stopping;
}

}  // namespace vigil
