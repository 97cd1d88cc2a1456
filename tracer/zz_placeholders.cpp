// Placeholder definitions, overridden by the real ones as each concern lands.
// Weak symbols keep the module importable while parts are missing.
#include "tracercore.h"
#include "tracermethods.h"

// A definition marked with this GCC/Clang weak attribute is linked only when no ordinary (strong)
// definition of the same symbol is present; if another object file defines the symbol normally,
// the linker takes that one and drops this body without a duplicate-symbol error.
#define WEAK __attribute__((weak))
// Each method body here sets a NotImplementedError whose message is its own C name and returns
// nullptr. A null result with an exception set is how the interpreter's C API reports a failed
// call, so a caller from Python gets a raised error naming the entry point rather than a crash.
WEAK VIGIL_METHOD(_tracer_init) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_init"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_reset) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_reset"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_destroy) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_destroy"); return nullptr; }
// The setters follow the same pattern: their arguments are never read, so no tracer option changes
// when this body is the one linked.
WEAK VIGIL_METHOD(_tracer_set_autoquit) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_set_autoquit"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_set_idle_period) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_set_idle_period"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_set_debug_all_threads) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_set_debug_all_threads"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_set_debug_thread_cb) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_set_debug_thread_cb"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_exitfunc) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_exitfunc"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_exiting_on_exception) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_exiting_on_exception"); return nullptr; }
// Starting and stopping the trace also raise here, so no trace function is installed through these
// entry points while the weak bodies are in force.
WEAK VIGIL_METHOD(_tracer_start_trace) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_start_trace"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_stop_trace) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_stop_trace"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_bootstrap_new_thread) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_bootstrap_new_thread"); return nullptr; }
// The trace dispatch entry point raises as well; any event routed to it fails with this error
// instead of being handled.
WEAK VIGIL_METHOD(_tracer_trace_dispatch) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_trace_dispatch"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_step_into) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_step_into"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_step_over) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_step_over"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_step_out) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_step_out"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_continue_run) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_continue_run"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_stop) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_stop"); return nullptr; }
// The thread and frame queries return no object, only the error, so a caller that indexes the
// result must check for null first.
WEAK VIGIL_METHOD(_tracer_get_threads) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_get_threads"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_get_curr_frame) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_get_curr_frame"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_get_thread_name) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_get_thread_name"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_is_botframe) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_is_botframe"); return nullptr; }
// Names without the _tracer_ prefix use the same macro and the same rule: the message text is
// exactly the C symbol name.
WEAK VIGIL_METHOD(get_tracing) { PyErr_SetString(PyExc_NotImplementedError, "get_tracing"); return nullptr; }
WEAK VIGIL_METHOD(add_to_tstate_tracing) { PyErr_SetString(PyExc_NotImplementedError, "add_to_tstate_tracing"); return nullptr; }
WEAK VIGIL_METHOD(get_current_tstate_id) { PyErr_SetString(PyExc_NotImplementedError, "get_current_tstate_id"); return nullptr; }
WEAK VIGIL_METHOD(get_thread_ident_for_tstate_id) { PyErr_SetString(PyExc_NotImplementedError, "get_thread_ident_for_tstate_id"); return nullptr; }
// The breakpoint entry points raise without touching any breakpoint state, so a later get_breaks
// call cannot show a breakpoint set through here.
WEAK VIGIL_METHOD(_tracer_set_break) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_set_break"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_clear_breaks) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_clear_breaks"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_enable_breaks) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_enable_breaks"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_ignore_breaks) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_ignore_breaks"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_set_breaks_cond) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_set_breaks_cond"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_clear_all_breaks) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_clear_all_breaks"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_get_breaks) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_get_breaks"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_get_file_breaks) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_get_file_breaks"); return nullptr; }
WEAK VIGIL_METHOD(wrap_break_here) { PyErr_SetString(PyExc_NotImplementedError, "wrap_break_here"); return nullptr; }
WEAK VIGIL_METHOD(get_frame_file) { PyErr_SetString(PyExc_NotImplementedError, "get_frame_file"); return nullptr; }
// Exception-mode setters and getters raise symmetrically; a getter here never returns a default
// mode.
WEAK VIGIL_METHOD(_tracer_set_exception_mode) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_set_exception_mode"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_get_exception_mode) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_get_exception_mode"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_ignore_exception_loc) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_ignore_exception_loc"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_clear_exception_ignores) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_clear_exception_ignores"); return nullptr; }
WEAK VIGIL_METHOD(set_always_stop_excepts) { PyErr_SetString(PyExc_NotImplementedError, "set_always_stop_excepts"); return nullptr; }
WEAK VIGIL_METHOD(get_always_stop_excepts) { PyErr_SetString(PyExc_NotImplementedError, "get_always_stop_excepts"); return nullptr; }
WEAK VIGIL_METHOD(set_never_stop_excepts) { PyErr_SetString(PyExc_NotImplementedError, "set_never_stop_excepts"); return nullptr; }
WEAK VIGIL_METHOD(get_never_stop_excepts) { PyErr_SetString(PyExc_NotImplementedError, "get_never_stop_excepts"); return nullptr; }
WEAK VIGIL_METHOD(set_ignored_exception_handlers) { PyErr_SetString(PyExc_NotImplementedError, "set_ignored_exception_handlers"); return nullptr; }
WEAK VIGIL_METHOD(set_exc_catch_info_list) { PyErr_SetString(PyExc_NotImplementedError, "set_exc_catch_info_list"); return nullptr; }
// Import tracking and the import callback setter raise, so no module list or callback is recorded
// through these calls.
WEAK VIGIL_METHOD(_tracer_get_new_imports) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_get_new_imports"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_set_import_cb) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_set_import_cb"); return nullptr; }
WEAK VIGIL_METHOD(register_module) { PyErr_SetString(PyExc_NotImplementedError, "register_module"); return nullptr; }
WEAK VIGIL_METHOD(is_internal_frame_wrap) { PyErr_SetString(PyExc_NotImplementedError, "is_internal_frame_wrap"); return nullptr; }
WEAK VIGIL_METHOD(_tracer_locals_to_fast) { PyErr_SetString(PyExc_NotImplementedError, "_tracer_locals_to_fast"); return nullptr; }
// The user-name, app-data path, input-wait and buffer-copy wrappers follow the same convention as
// every VIGIL_METHOD body in this file.
WEAK VIGIL_METHOD(WrapGetUserName) { PyErr_SetString(PyExc_NotImplementedError, "WrapGetUserName"); return nullptr; }
WEAK VIGIL_METHOD(GetUserAppDataPath) { PyErr_SetString(PyExc_NotImplementedError, "GetUserAppDataPath"); return nullptr; }
WEAK VIGIL_METHOD(WrapWaitForInput) { PyErr_SetString(PyExc_NotImplementedError, "WrapWaitForInput"); return nullptr; }
WEAK VIGIL_METHOD(CopyIntoBuffer) { PyErr_SetString(PyExc_NotImplementedError, "CopyIntoBuffer"); return nullptr; }
WEAK VIGIL_METHOD(PyFrame_LocalsToFastWrap) { PyErr_SetString(PyExc_NotImplementedError, "PyFrame_LocalsToFastWrap"); return nullptr; }
// Declared with a plain three-argument signature instead of VIGIL_METHOD, but it keeps the same
// error convention: exception set, nullptr returned.
WEAK PyObject* _tracer_import_hook(PyObject*, PyObject*, PyObject*) { PyErr_SetString(PyExc_NotImplementedError, "quilldb_import_hook"); return nullptr; }
// From here on, each body is an internal helper whose result is `return {}`, value-initialisation:
// nullptr for pointer results, zero for integer and unsigned char results. None of these sets a
// Python exception.
WEAK PyObject* do_one_arg_call(PyObject* callable, PyObject* one) { return {}; }
WEAK PyObject* do_two_arg_call(PyObject* callable, PyObject* one, PyObject* two) { return {}; }
WEAK PyObject* do_three_arg_call(PyObject* callable, PyObject* one, PyObject* two, PyObject* three) { return {}; }
// The hash-table routines do nothing; an init call leaves the table's fields as the caller had
// them.
WEAK void CU_InitHashTable(CUt_HashTable* table, uint32_t keyType) {}
WEAK void CU_DeleteHashEntry(CUt_HashEntry* entry) {}
WEAK void CU_DeallocHashEntry(CUt_HashEntry* entry) {}
WEAK void CU_DeleteHashTable(CUt_HashTable* table) {}
WEAK void CU_DeallocHashTable(CUt_HashTable* table) {}
// First and next entry return nullptr, so a loop of the form for (e = first; e; e = next) runs
// zero times and the search record is never written.
WEAK CUt_HashEntry* CU_FirstHashEntry(CUt_HashTable* table, CUt_HashSearch* search) { return {}; }
WEAK CUt_HashEntry* CU_NextHashEntry(CUt_HashSearch* search) { return {}; }
// The stats string is nullptr, so a caller that prints or frees it must handle null.
WEAK char* CU_HashStats(CUt_HashTable* table) { return {}; }
// Find and create return nullptr and never write through newPtr; a caller reading *newPtr
// afterwards sees whatever value it held before the call.
WEAK CUt_HashEntry* CU_StringFind(CUt_HashTable* table, const void* key) { return {}; }
WEAK CUt_HashEntry* CU_StringCreate(CUt_HashTable* table, const void* key, int* newPtr) { return {}; }
WEAK CUt_HashEntry* CU_ArrayFind(CUt_HashTable* table, const void* key) { return {}; }
WEAK CUt_HashEntry* CU_ArrayCreate(CUt_HashTable* table, const void* key, int* newPtr) { return {}; }
WEAK CUt_HashEntry* CU_BogusFind(CUt_HashTable* table, const void* key) { return {}; }
WEAK CUt_HashEntry* CU_BogusCreate(CUt_HashTable* table, const void* key, int* newPtr) { return {}; }
// Returns 0 for every input, so all strings hash alike: "a" and "b" both give 0.
WEAK int32_t CU_HashString(const char* string) { return {}; }
// The debug-print functions discard their output; do_dprintf ignores its variadic arguments and
// do_dprintfv never reads vargs.
WEAK void set_dprintf_file(PyObject* file) {}
WEAK void do_dprintf(tDPrintfLogMask, const char*, ...) {}
WEAK void do_dprintfv(tDPrintfLogMask kind, const char* format, va_list vargs) {}
// check_str returns nullptr for any input, including a non-null string.
WEAK const char* check_str(const char* s) { return {}; }
WEAK void init_threadops() {}
// The thread identifier is always 0, so every thread compares equal under it.
WEAK long get_thread_ident() { return {}; }
// allocate_thread_mutex returns nullptr and acquire_thread_mutex returns 0 whatever the wait flag;
// release accepts any handle and does nothing.
WEAK PyThread_type_lock allocate_thread_mutex() { return {}; }
WEAK int acquire_thread_mutex(PyThread_type_lock mutex, int wait_flag) { return {}; }
WEAK void release_thread_mutex(PyThread_type_lock mutex) {}
// Thread-data creation, insertion and lookup all return nullptr; removal and table clearing leave
// the table untouched.
WEAK tThreadData* new_thread_data(PyThreadState* state) { return {}; }
WEAK void free_thread_data(tThreadData* thread_data) {}
WEAK tThreadData* insert_thread_data(CUt_HashTable* thread_hash, PyThreadState* state) { return {}; }
WEAK tThreadData* find_thread_data(CUt_HashTable* thread_hash, PyThreadState* state) { return {}; }
WEAK void remove_thread_data(CUt_HashTable* thread_hash, PyThreadState* state) {}
WEAK void init_thread_table(CUt_HashTable* thread_hash) {}
WEAK void clear_thread_table(CUt_HashTable* thread_hash) {}
// The id and tstate conversions return nullptr in both directions, so converting a thread state to
// an id and back never yields the original pointer.
WEAK PyObject* id_for_tstate_ptr(PyThreadState* state) { return {}; }
WEAK PyThreadState* tstate_ptr_for_id(PyObject* id) { return {}; }
// create_file_ops_data returns nullptr; get_absname returns nullptr; samefile returns 0, so no two
// paths are reported as the same file.
WEAK tFileOpsData* create_file_ops_data() { return {}; }
WEAK void destroy_file_ops_data(tFileOpsData* data) {}
WEAK const char* get_absname(tFileOpsData* data, const char* path) { return {}; }
WEAK unsigned char samefile(tFileOpsData* data, const char* user_file, const char* mod_file) { return {}; }
// prune_py_c_or_o leaves its string exactly as given.
WEAK void prune_py_c_or_o(char* s) {}
// The code-object pathname table keeps nothing: lookups return nullptr and the register calls
// return 0 whatever the force flag.
WEAK void InitCOPathnameTable(tCOPathnameTable* table, tFileOpsData* file_ops_data) {}
WEAK const char* LookupCOPathname(tCOPathnameTable* table, PyCodeObject* co) { return {}; }
WEAK int RegisterCOPathname(tCOPathnameTable* table, PyCodeObject* co, const char* pathname, int force) { return {}; }
WEAK int RegisterMatchingCodeValues(tCOPathnameTable* table, const char* pathname, PyObject* globals, int force) { return {}; }
WEAK const char* find_codefile(tCOPathnameTable* table, PyObject* globals, PyObject* co_filename) { return {}; }
WEAK char* __tracer_get_relative_path(tCOPathnameTable* table, PyObject* globals, PyObject* co_filename) { return {}; }
WEAK const char* __tracer_get_full_path(tCOPathnameTable* table, PyObject* f) { return {}; }
WEAK const char* __resolve_module_full_path(tCOPathnameTable* table, PyObject* globals, PyObject* co_filename, PyCodeObject* co) { return {}; }
// The containing-class lookup returns nullptr and the class-name and Python-string helpers return
// nullptr, so a caller cannot distinguish no class from a failed lookup here.
WEAK PyObject* GetContainingClass(PyCodeObject* co, PyObject* module_globals) { return {}; }
WEAK const char* GetPyClassName(PyObject* class_obj) { return {}; }
WEAK const char* check_pystr(PyObject* s) { return {}; }
WEAK void __tracer_init_bp_ops_data(tBpOpsData* data, tCOPathnameTable* co_pathname_table) {}
WEAK void __tracer_clear_bp_ops_data(tBpOpsData* data, tCOPathnameTable* co_pathname_table) {}
// __tracer_set_break returns 0 and stores no breakpoint; the clear, enable, ignore and condition
// calls after it change nothing.
WEAK int __tracer_set_break(tBpOpsData* data, const char* filename, int lineno, int enabled, int temporary, const char* cond, int ignore_count) { return {}; }
WEAK void __tracer_clear_breaks(tBpOpsData* data, const char* filename, int lineno) {}
WEAK void __tracer_enable_breaks(tBpOpsData* data, const char* filename, int lineno, int enabled) {}
WEAK void __tracer_ignore_breaks(tBpOpsData* data, const char* filename, int lineno, int ignore_count) {}
WEAK void __tracer_set_breaks_cond(tBpOpsData* data, const char* filename, int lineno, const char* cond) {}
WEAK void __tracer_clear_all_breaks(tBpOpsData* data) {}
// Breakpoint queries return nullptr, not an empty list, so no Python object is created or owned by
// the caller.
WEAK PyObject* __tracer_get_breaks(tBpOpsData* data, const char* filename, int lineno) { return {}; }
WEAK PyObject* __tracer_get_file_breaks(tBpOpsData* data, const char* filename) { return {}; }
WEAK PyObject* __tracer_get_changed_bps_lists(tBpOpsData* data) { return {}; }
WEAK const char* __tracer_find_module(tBpOpsData* data, const char* user_filename) { return {}; }
WEAK void __tracer_resolve_bp_filenames(tBpOpsData* data, const char* module_filename) {}
WEAK int __tracer_find_bp_filename_synonyms(tBpOpsData* data, tBp* bp) { return {}; }
WEAK void __tracer_xfer_module_bps(tBpOpsData* data, PyObject* mod) {}
WEAK void __tracer_clear_loaded_modules(tBpOpsData* data) {}
// __tracer_break_here returns 0 for every frame, so no line is reported as a breakpoint hit
// whatever update_bps is.
WEAK unsigned char __tracer_break_here(tBpOpsData* data, PyObject* f, int update_bps) { return {}; }
// __tracer_exc_handled returns 0 for any frame and flags.
WEAK unsigned char __tracer_exc_handled(PyFrameObject* f, PyObject* ignored_handlers, PyObject* exc_value, int explicit_only, int leaf_only) { return {}; }
WEAK void __tracer_init_exception_filters(CUt_HashTable* exception_filters) {}
WEAK void __tracer_clear_exception_filters(CUt_HashTable* exception_filters) {}
// Exception filters are neither stored nor found: add and filtered return nullptr, so no location
// is ever treated as filtered.
WEAK tExcFilter* __tracer_add_exc_filter(CUt_HashTable* exception_filters, tFileOpsData* file_ops_data, const char* filename, int lineno) { return {}; }
WEAK void __tracer_del_exc_filter(CUt_HashTable* exception_filters, const char* filename, int lineno) {}
WEAK tExcFilter* __tracer_exc_filtered(CUt_HashTable* exception_filters, tFileOpsData* file_ops_data, const char* filename, int lineno) { return {}; }
WEAK int __tracer_exc_filtered_hack(const char* filename, int lineno) { return {}; }
WEAK int frame_handlers_ignored(PyFrameObject* f, PyObject* ignores) { return {}; }
WEAK PyObject* __find_inner_frame(PyObject* traceback) { return {}; }
// The exception-data routines leave exc_data as the caller passed it; find_catch_info returns
// nullptr and both print checks return 0.
WEAK void init_exc_data(tExcData* exc_data) {}
WEAK void reset_exc_data(tExcData* exc_data) {}
WEAK int set_catch_info_list(tExcData* exc_data, PyObject* list) { return {}; }
WEAK PyObject* find_catch_info(tExcData* exc_data, PyFrameObject* frame) { return {}; }
WEAK unsigned char frame_prints_exc(tExcData* exc_data, PyFrameObject* frame) { return {}; }
WEAK unsigned char parent_frame_prints_exc(tExcData* exc_data, PyFrameObject* frame) { return {}; }
WEAK void __tracer_reset() {}
WEAK void __tracer_destroy() {}
// c_dispatch returns 0 for every event kind, and the line, call and return dispatchers likewise
// return 0 without reading the frame.
WEAK int c_dispatch(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) { return {}; }
WEAK int __ensure_tracer_status() { return {}; }
WEAK int do_idle(PyObject* frame) { return {}; }
WEAK int dispatch_line(PyObject* frame) { return {}; }
WEAK int dispatch_call(PyObject* frame) { return {}; }
WEAK int dispatch_return(PyObject* frame, PyObject* result) { return {}; }
WEAK unsigned char __tracer_stop_here(PyObject* frame) { return {}; }
WEAK int do_callback(PyObject* cb, PyObject* frame, PyObject* arg) { return {}; }
// __tracer_start_trace returns 0; install and remove calls for tracer, frames and thread hooks do
// nothing to the interpreter or thread state.
WEAK int __tracer_start_trace() { return {}; }
WEAK void __tracer_stop_trace() {}
WEAK void install_tracer(PyInterpreterState* interp) {}
WEAK void remove_tracer(PyInterpreterState* interp) {}
WEAK void install_tracer_into_frames(PyThreadState* tstate) {}
WEAK void remove_tracer_from_frames(PyThreadState* tstate) {}
WEAK int set_global_trace_function(int flag) { return {}; }
WEAK void install_start_thread_hooks(int flag) {}
WEAK int __is_threading_bootstrap(PyObject* frame) { return {}; }
// __should_debug_thread returns 0 for every thread ident; stop_other_threads returns 0.
WEAK int __should_debug_thread(long thread_ident) { return {}; }
WEAK void __clear_should_debug_thread_cache(long thread_ident) {}
WEAK int stop_other_threads() { return {}; }
WEAK void start_other_threads() {}
// Setting the current frame returns nullptr; no thread data is associated with the frame.
WEAK tThreadData* __tracer_set_curr_frame(PyObject* frame) { return {}; }
WEAK void __tracer_clear_curr_frame() {}
WEAK void __tracer_install_import_hook() {}
WEAK void __call_import_cb(PyObject* mod) {}
// register_module_direct returns nullptr for any module; the initial scan and reload detection do
// nothing.
WEAK const char* register_module_direct(PyObject* mod) { return {}; }
WEAK void initial_module_scan() {}
WEAK void __tracer_top_level_call(PyObject* frame) {}
WEAK void __tracer_detect_module_reloads(PyCodeObject* co) {}
// is_internal_frame returns 0, so no frame is classified as internal; the exception dispatchers
// below return 0 as well.
WEAK int is_internal_frame(PyObject* frame) { return {}; }
WEAK int dispatch_exception(PyObject* frame, PyObject* exc_info) { return {}; }
WEAK unsigned char stop_at_exception_no_filters(PyObject* frame, PyObject* exc_value) { return {}; }
WEAK int do_exception_callback_if_not_filtered(PyObject* frame, PyObject* exc_info) { return {}; }
WEAK int dispatch_exception_return(PyObject* frame, PyObject* passed_in_exc_info) { return {}; }
// tracercore.cpp defines gSelf without the weak attribute, so when both are linked that definition
// is the one used and this one is dropped; either way it is a zero-initialised object of static
// storage.
WEAK tTracerData gSelf;
// Zero-initialised static storage makes this function pointer null until something assigns it.
WEAK tGetThreadIdentFunc gGetThreadIdentFunc;
// The debug-print mask starts at kDPrintfDefaultMask rather than zero, unless a strong definition
// with its own initialiser wins the link.
WEAK tDPrintfLogMask gDPrintfMask = kDPrintfDefaultMask;
// Static storage makes the debug-print file pointer null at start.
WEAK PyObject* gDPrintfFile;
