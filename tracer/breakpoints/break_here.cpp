// The break-here decision: does a breakpoint stop the program at the line a frame
// is about to execute? Lines without breakpoints cost one look-up keyed by the line
// number; everything else happens only for lines that have breakpoints in some file.
#include "breakpoints/breakpoints.h"

#include "support/diagnostic_log.h"

#include <cstring>
#include <string>

namespace {

// The event frame's f_lineno is exact (the interpreter sets it for each line
// event); any other frame's may be stale, so its line comes from the bytecode offset.
int frame_line(PyFrameObject* f) {
  PyThreadState* tstate = PyThreadState_GET();
  if (tstate != nullptr && tstate->frame == f) return f->f_lineno;
  return PyCode_Addr2Line(f->f_code, f->f_lasti);
}

enum tCondResult { kCondFalse, kCondTrue, kCondError };

// The breakpoint's condition compiled as PyRun_String compiles it (an expression,
// file name "<string>", no flags). The code is kept with the breakpoint until its
// condition changes, so that a condition tested on every pass of a loop is compiled
// once. A new reference, or NULL with the compile error set.
PyObject* condition_code(tBp* bp) {
  if (bp->cond_code == nullptr) bp->cond_code = Py_CompileString(bp->cond, "<string>", Py_eval_input);
  Py_XINCREF(bp->cond_code);
  return bp->cond_code;
}

// Evaluates a condition in the frame's scope. The program's pending exception is put
// aside and restored afterwards; an error raised by the condition is discarded.
// Fast locals are copied into the locals dictionary first; nothing is copied back.
tCondResult eval_condition(PyFrameObject* f, tBp* bp) {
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
void unlink_deleted(tBpOpsData* data, int lineno) {
  int32_t key = lineno;
  CUt_HashEntry* entry = CU_FindHashEntry(&data->userbps, &key);
  if (entry == nullptr) return;  // the line was cleared meanwhile
  tBp** link = reinterpret_cast<tBp**>(&entry->clientData);
  while (*link != nullptr) {
    tBp* bp = *link;
    if (bp->deleted)
      *link = bp->next_user;  // bp->next_user stays for an outer walk standing on bp
    else
      link = &bp->next_user;
  }
  if (entry->clientData == nullptr) CU_DeleteHashEntry(entry);
}

int32_t plus_one(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }

// Lines that have breakpoints, but none of them in the file of the code running there
// (many breakpoints in other files), would each cost the frame's file name and a walk
// over the line's whole list. A walk that matched no breakpoint changed nothing, so its
// answer is remembered per code object and line until the store's match generation or
// the code's registered path changes. Only code with a registered path is remembered:
// the table holds a reference to it (so its address is not reused while remembered) and
// its path changes only with the table's generation.
struct tNoMatch {
  const tBpOpsData* data;
  const PyCodeObject* co;
  int lineno;
  uint32_t match_generation;
  uint32_t path_generation;
};
constexpr size_t kNoMatchSlots = 256;
tNoMatch gNoMatch[kNoMatchSlots];

tNoMatch& no_match_slot(const PyCodeObject* co, int lineno) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(co);
  return gNoMatch[((a >> 4) ^ (a >> 12) ^ static_cast<uintptr_t>(lineno) * 0x9E37u) % kNoMatchSlots];
}

uint32_t path_generation(const tBpOpsData* data) {
  return data->co_pathname_table != nullptr ? data->co_pathname_table->generation : 0;
}

// Every message of the walk is written while a log is on: nothing is skipped then.
bool walk_logged() { return dprintf_active(kDPrintfBreakpoints) || dprintf_active(kDPrintfPathnames); }

bool known_no_match(const tBpOpsData* data, const PyCodeObject* co, int lineno) {
  const tNoMatch& slot = no_match_slot(co, lineno);
  return slot.co == co && slot.lineno == lineno && slot.data == data &&
         slot.match_generation == data->match_generation && slot.path_generation == path_generation(data);
}

}  // namespace

bool __tracer_break_here_known_nothing(const tBpOpsData* data, const PyCodeObject* co, int lineno) {
  return !walk_logged() && known_no_match(data, co, lineno);
}

unsigned char __tracer_break_here(tBpOpsData* data, PyObject* obj, int update_bps) {
  if (!is_frame(obj)) return 0;
  PyFrameObject* f = reinterpret_cast<PyFrameObject*>(obj);
  const int lineno = frame_line(f);
  if (__tracer_line_bps(data, lineno) == nullptr) return 0;
  const bool logged = walk_logged();
  if (!logged && known_no_match(data, f->f_code, lineno)) return 0;
  do_dprintf(kDPrintfBreakpoints, "Found bp table entry for lineno %d\n", lineno);
  const uint32_t match_generation = data->match_generation;
  const uint32_t path_gen = path_generation(data);

  const char* full_path = __tracer_get_full_path(data->co_pathname_table, obj);
  if (full_path == nullptr) return 0;
  // A copy: conditions run Python code, which may recompute (and overwrite) paths.
  const std::string codefile(full_path);
  do_dprintf(kDPrintfBreakpoints, "CODE FILE %s\n", codefile.c_str());
  __tracer_resolve_bp_filenames(data, codefile.c_str());

  // While the walk stands on a record, a condition may clear breakpoints (directly,
  // or another thread may while it runs): released records stay allocated until
  // the walk ends, and keep the link to the record that followed them.
  __tracer_begin_bp_walk(data);
  unsigned char stopping = 0;
  bool any_deleted = false;
  bool decided_by_names = true;  // every breakpoint failed on a resolved, loaded name
  for (tBp* bp = __tracer_line_bps(data, lineno); bp != nullptr; bp = bp->next_user) {
    if (bp->released || bp->deleted) continue;
    int files_match = 0;
    if (bp->module_filename != nullptr) {
      const char* modfile = __tracer_find_module(data, codefile.c_str());
      if (modfile == nullptr) decided_by_names = false;  // a synonym may turn up on disk later
      do_dprintf(kDPrintfBreakpoints, "modfile = %s, bp->module_filename = %s\n", check_str(modfile),
                 bp->module_filename);
      files_match = modfile != nullptr && strcmp(modfile, bp->module_filename) == 0;
    }
    do_dprintf(kDPrintfBreakpoints, "files_match = %d\n", files_match);
    if (!files_match || !bp->enabled) continue;
    decided_by_names = false;

    if (update_bps) {
      bp->hit_count = plus_one(bp->hit_count);
      __tracer_add_changed_bp(data, bp);
    }
    if (bp->cond != nullptr) {
      tCondResult r = eval_condition(f, bp);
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
      __tracer_add_changed_bp(data, bp);
      continue;
    }
    if (bp->temporary && update_bps) {
      bp->deleted = 1;
      __tracer_add_changed_bp(data, bp);
      any_deleted = true;
    }
    stopping = 1;
  }
  if (any_deleted) unlink_deleted(data, lineno);
  __tracer_end_bp_walk(data);
  if (decided_by_names && !logged && data->match_generation == match_generation && data->co_pathname_table != nullptr &&
      LookupCOPathname(data->co_pathname_table, f->f_code) != nullptr && path_generation(data) == path_gen) {
    no_match_slot(f->f_code, lineno) = {data, f->f_code, lineno, match_generation, path_gen};
  }
  return stopping;
}
