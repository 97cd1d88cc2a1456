// Module entry: the method table, the docstrings and module initialisation.
#include "build_config.h"
#include "support/diagnostic_log.h"
#include "core/thread_records.h"
#include "core/tracer.h"
#include "core/methods.h"

namespace vigil {

// Holds the module created by initialisation and stays null if that failed. It sits outside the
// anonymous namespace, so it has external linkage and other translation units can refer to it.
PyObject* module_object = nullptr;

namespace {

// Docstrings below become the __doc__ of the functions they are paired with in method_table.
// Editing their text changes only what help() shows, never behaviour. This one documents the same
// 0/1/2 exception-mode codes that the set_exception_mode and get_exception_mode docstrings spell
// out, so the three should change together.
const char kInitDoc[] =
    "Initialize the tracer:  This must be called before using other\nfunctions in this module!  Pass in: idle period, "
    "\nexception mode (0=never stop, 1=always stop, 2=stop on unhandled only),\ninstall thread hooks callback, idle "
    "callback, line callback, return callback,\nand exception callback.\nCurrently there is also a default_import "
    "parameter which should get\n__builtins__['__import__'] until we can access this correctly on the C side";
// Docstrings without a trailing newline and those with one, as in kSetDebugAllThreadsDoc, are both
// used as given. Python prints them verbatim.
const char kResetDoc[] = "Reset the debug tracer core to blank initial state";
const char kDestroyDoc[] = "Clear all info from the tracer core and reset environment to initial state";
// The embedded line breaks are part of the text, so help() shows these wrapped lines exactly as
// written.
const char kSetAutoquitDoc[] =
    "Set the autoquit flag.  Set autoquit to 0 to prevent automatic\ndropping of the debug connection when the bottom "
    "frame is reached (as\nshould be done in embedded scripting, where the bottom frame is\njust the end of a single "
    "script invocation).";
const char kSetIdlePeriodDoc[] = "Set the idle period (in seconds):  The idle call back is called this often";
const char kSetDebugAllThreadsDoc[] =
    "Determine whether to debug all threads.  Set to 1 to debug all threads, or 0 to debug only\none thread at a time "
    "and ignore all other threads entirely while one thread is stopped.\n";
// Describes the 0, 1 and 2 results of the thread callback that is passed to set_debug_thread_cb.
const char kSetDebugThreadCbDoc[] =
    "Set callback that determines whether or not to debug on a thread-by-thread\nbasis.  Returns 0 if the thread "
    "should be ignored, 1 if it should be stopped when\nany other thread is stopped, and 2 if it should be stopped "
    "only if it reaches a\nbreakpoint or exception [XXX the latter is unimplemented].\n";
const char kStartTraceDoc[] = " Set trace function to start tracing and set the trace in all frames.";
const char kStopTraceDoc[] = "Remove trace function and stop debugging.";
const char kStepIntoDoc[] = "Set up to step into next function or to next instruction";
const char kStepOverDoc[] = "Set up to step over the next instruction";
const char kStepOutDoc[] = "Set up to step out of the current stack frame";
const char kContinueRunDoc[] = "Set up to continue running freely until next breakpoint";
const char kStopDoc[] = "Set up to stop at next reached run location";
// The ids listed here are the ones that get_curr_frame accepts. A thread that is still running in
// C code can appear here yet make get_curr_frame raise IndexError, as kGetCurrFrameDoc states.
const char kGetThreadsDoc[] =
    "Get the a list of all threads' thread ids.  These can be passed to get_curr_frame\nfor access to the thread's "
    "stack, although some thread ids returned here may still\nbe running if in C code and thus have no obtainable "
    "stack.";
const char kGetCurrFrameDoc[] =
    "Get the current frame for the given thread id -- this is the frame where\nthe thread stopped, so the innermost "
    "aka top frame.  This may raise IndexError\nif the given thread is still running (which may happen if it's stuck "
    "in C code).";
const char kGetThreadNameDoc[] = "Get the name of the main function for the given thread.";
const char kIsBotframeDoc[] = "Checks given frame to see if it is the bottom frame for its thread, returns 1 if so.";
const char kGetTracingDoc[] = "Returns whether tracing is active in any thread";
// set_break returns the breakpoint id as an int and updates an existing breakpoint at the same
// file and line instead of adding a second one.
const char kSetBreakDoc[] =
    "Set a breakpoint at given file/line.  Pass in file, line, enabled flag,\ntemporary flag, conditional as string "
    "(or None), and ignore count.  If\na breakpoint exists, its values will be updated accordingly.  The new "
    "breakpoint\nid is returned as int.";
const char kClearBreaksDoc[] = "Clear all breakpoints at given file/line";
const char kEnableBreaksDoc[] = "Enable/disable all breakpoints at given file and line number";
const char kIgnoreBreaksDoc[] = "Ignore all breakpoints at given file and line number for a given number\nof hits";
const char kSetBreaksCondDoc[] =
    "Set conditional for all breakpoints at given file and line number; empty string to set no conditional";
const char kClearAllBreaksDoc[] = "Clear all defined breakpoints";
const char kGetBreaksDoc[] =
    "Get all breakpoints at given file and line number: Returns sequence of\n(id, enabled, temporary, cond, "
    "ignore_count, hit_count) tuples";
const char kGetFileBreaksDoc[] =
    "Get all breakpoints in given file: Returns sequence of (lineno, id\nenabled, temporary, cond, ignore_count, "
    "hit_count) tuples";
const char kBreakHereDoc[] =
    "Check whether we need to break on given execution line.  This will return\nTRUE when program should stop.  This "
    "does not update hit or ignore counts\n";
// The constant names quoted here are part of the user-facing text. The docstring itself only ties
// each name to its number: 0 never stops, 1 always stops, 2 stops only on unhandled exceptions.
const char kSetExceptionModeDoc[] =
    "Set exception mode to use : One of kExcNeverStop=0 to never stop\non exceptions, kExcAlwaysStop=1 to always stop "
    "on exceptions,\nor kExcUnhandledStop=2 to only stop on unhandled exceptions.\n";
const char kGetExceptionModeDoc[] =
    "Get exception mode in use : One of kExcNeverStop=0 to never stop\non exceptions, kExcAlwaysStop=1 to always stop "
    "on exceptions,\nor kExcUnhandledStop=2 to only stop on unhandled exceptions.\n";
// The file name must match the one reported with the exception. Per kIgnoreExceptionLocDoc, it
// must be given as it appears in the reported exception.
const char kIgnoreExceptionLocDoc[] =
    "Ignore/un-ignore future exceptions at given file, lineno (filename must be as given\nin the reported exception)";
const char kClearExceptionIgnoresDoc[] = "Clear exception ignores list to blank";
// Tells the Python side when the next step would end the program, so that it can close the debug
// connection first.
const char kExitingOnExceptionDoc[] =
    "Returns true when the debugger core has seen an unhandled exception at the\nbottom frame, and thus any further "
    "stepping, etc, will cause the program\nto exit.  This is used to make sure we close the client connection "
    "cleanly\nin all cases.  Note that this always returns false when autoquit is off\nsince the exception won't cause "
    "exit in an embedded environment.";
const char kSetAlwaysStopExceptsDoc[] = "Set the tuple of exception types to always stop on";
const char kGetAlwaysStopExceptsDoc[] = "Get the tuple of exception types to always stop on";
const char kSetNeverStopExceptsDoc[] = "Set the tuple of exception types to never stop on";
const char kGetNeverStopExceptsDoc[] = "Get the tuple of exception types to never stop on";
const char kSetIgnoredExceptionHandlersDoc[] =
    "Sets the dictionary of ignored handlers.  Keys may be either frame or code objects to ignore";
const char kSetExcCatchInfoListDoc[] =
    "Set list of exception info instances.  Each instance should have co_name, module_name, prints, ignore, & parent "
    "attributes.  Class for these instances is defined in dbgserver.py.";
// Reading the list also empties it: a second call with no imports in between returns an empty
// list.
const char kGetNewImportsDoc[] =
    "Used to obtain list of full path names for modules that have been\nloaded or reloaded since the last call to this "
    "function.  Also clears\nthe table of new loaded/reloaded modules to blank.";
const char kSetImportCbDoc[] = "Set the callback called when a module is imported (may be None)";
const char kRegisterModuleDoc[] = "Register module with the debugger";
const char kLocalsToFastDoc[] =
    "Call LocalsToFast on given frame so changes made in the frame locals dict get\nput back into the real locals "
    "dict\n";
const char kGetFrameFileDoc[] = "Returns the filename associated with the given frame";
const char kGetCurrentTstateIdDoc[] = "Returns id of current thread state";
const char kGetThreadIdentForTstateIdDoc[] = "Returns id returned by thread.get_ident for given tstate_id";
const char kIsInternalFrameDoc[] = "Returns 1 if the given frame belongs to one of the debugger's own modules, else 0.";
const char kAddToTstateTracingDoc[] =
    "Adds given value to tracing field of the current thread state.  The trace function will be called only if tracing "
    "== 0.  value can be < 0.";
const char kGetUserNameDoc[] = "Return username for process \n";
const char kGetUserAppDataPathDoc[] =
    "Returns path name of current users application data directory.  Returns None if unable to get path, either "
    "because there's no appropriate user or if the directory doesn't exist.";
// method_wait_for_input returns the stream's buffered count when that is nonzero, without waiting;
// for example, 12 buffered characters return 12. Otherwise it returns 1 when the file became
// readable, 0 when a socket did, and -1 when the argument is no file object, the file closed while
// fileno() ran, or a platform call failed.
const char kWaitForInputDoc[] =
    "Wait until input is available on either the given file object or the socket file descriptor.  Returns -1 if it "
    "was unable to wait for any reason (e.g. if arg 1 is not a PyFileObject or an internal error occurs), 0 if input "
    "on the debug connection is available, or the number of bytes that can safely be read  for the file object.";
// The number of bytes copied is min(data length, buffer length − offset). For example, a 10-byte
// buffer, offset 8 and 5 bytes of data copy 2 bytes and return 2. An offset below 0 or past the
// end raises ValueError instead.
const char kCopyIntoBufferDoc[] =
    "Put data into a writable buffer at given offset,  If data is longer than the remaining buffer space, it is "
    "truncated.  Returns # of bytes copied.";
// Takes the frame and the clear flag straight through. locals_to_fast is the same call with the
// flag fixed at 0.
const char kPyFrameLocalsToFastDoc[] = "Wrapper around PyFrame_LocalsToFast internal api call.";

// The name strings are the attribute names Python code calls, so they must stay as spelled, in
// both their lowercase and CamelCase forms. The order of entries does not matter. Every function
// except the import hook takes a single argument tuple (METH_VARARGS). The hook also receives
// keywords, so its three-parameter function is cast to PyCFunction, and the flags tell the
// interpreter to pass the keyword dict. Entries with a null doc have no docstring. The all-null
// entry ends the table and must stay last. The array has static storage, so the pointers the
// interpreter keeps into it remain valid.
PyMethodDef method_table[] = {
    {"init", method_init, METH_VARARGS, kInitDoc},
    {"reset", method_reset, METH_VARARGS, kResetDoc},
    {"destroy", method_destroy, METH_VARARGS, kDestroyDoc},
    {"set_autoquit", method_set_autoquit, METH_VARARGS, kSetAutoquitDoc},
    {"set_idle_period", method_set_idle_period, METH_VARARGS, kSetIdlePeriodDoc},
    {"set_debug_all_threads", method_set_debug_all_threads, METH_VARARGS, kSetDebugAllThreadsDoc},
    {"set_debug_thread_cb", method_set_debug_thread_cb, METH_VARARGS, kSetDebugThreadCbDoc},
    {"start_trace", method_start_trace, METH_VARARGS, kStartTraceDoc},
    {"stop_trace", method_stop_trace, METH_VARARGS, kStopTraceDoc},
    {"step_into", method_step_into, METH_VARARGS, kStepIntoDoc},
    {"step_over", method_step_over, METH_VARARGS, kStepOverDoc},
    {"step_out", method_step_out, METH_VARARGS, kStepOutDoc},
    {"continue_run", method_continue_run, METH_VARARGS, kContinueRunDoc},
    {"stop", method_stop, METH_VARARGS, kStopDoc},
    {"get_threads", method_get_threads, METH_VARARGS, kGetThreadsDoc},
    {"get_curr_frame", method_get_curr_frame, METH_VARARGS, kGetCurrFrameDoc},
    {"get_thread_name", method_get_thread_name, METH_VARARGS, kGetThreadNameDoc},
    {"is_botframe", method_is_botframe, METH_VARARGS, kIsBotframeDoc},
    {"get_tracing", method_get_tracing, METH_VARARGS, kGetTracingDoc},
    {"set_break", method_set_break, METH_VARARGS, kSetBreakDoc},
    {"clear_breaks", method_clear_breaks, METH_VARARGS, kClearBreaksDoc},
    {"enable_breaks", method_enable_breaks, METH_VARARGS, kEnableBreaksDoc},
    {"ignore_breaks", method_ignore_breaks, METH_VARARGS, kIgnoreBreaksDoc},
    {"set_breaks_cond", method_set_breaks_cond, METH_VARARGS, kSetBreaksCondDoc},
    {"clear_all_breaks", method_clear_all_breaks, METH_VARARGS, kClearAllBreaksDoc},
    {"get_breaks", method_get_breaks, METH_VARARGS, kGetBreaksDoc},
    {"get_file_breaks", method_get_file_breaks, METH_VARARGS, kGetFileBreaksDoc},
    {"break_here", method_break_here, METH_VARARGS, kBreakHereDoc},
    {"set_exception_mode", method_set_exception_mode, METH_VARARGS, kSetExceptionModeDoc},
    {"get_exception_mode", method_get_exception_mode, METH_VARARGS, kGetExceptionModeDoc},
    {"ignore_exception_loc", method_ignore_exception_loc, METH_VARARGS, kIgnoreExceptionLocDoc},
    {"clear_exception_ignores", method_clear_exception_ignores, METH_VARARGS, kClearExceptionIgnoresDoc},
    {"exiting_on_exception", method_exiting_on_exception, METH_VARARGS, kExitingOnExceptionDoc},
    {"set_always_stop_excepts", method_set_always_stop_excepts, METH_VARARGS, kSetAlwaysStopExceptsDoc},
    {"get_always_stop_excepts", method_get_always_stop_excepts, METH_VARARGS, kGetAlwaysStopExceptsDoc},
    {"set_never_stop_excepts", method_set_never_stop_excepts, METH_VARARGS, kSetNeverStopExceptsDoc},
    {"get_never_stop_excepts", method_get_never_stop_excepts, METH_VARARGS, kGetNeverStopExceptsDoc},
    {"set_ignored_exception_handlers", method_set_ignored_exception_handlers, METH_VARARGS,
     kSetIgnoredExceptionHandlersDoc},
    {"set_exc_catch_info_list", method_set_exc_catch_info_list, METH_VARARGS, kSetExcCatchInfoListDoc},
    {"get_new_imports", method_get_new_imports, METH_VARARGS, kGetNewImportsDoc},
    {"set_import_cb", method_set_import_cb, METH_VARARGS, kSetImportCbDoc},
    {"register_module", method_register_module, METH_VARARGS, kRegisterModuleDoc},
    {"locals_to_fast", method_locals_to_fast, METH_VARARGS, kLocalsToFastDoc},
    {"get_frame_file", method_get_frame_file, METH_VARARGS, kGetFrameFileDoc},
    {"get_current_tstate_id", method_get_current_tstate_id, METH_VARARGS, kGetCurrentTstateIdDoc},
    {"get_thread_ident_for_tstate_id", method_get_thread_ident_for_tstate_id, METH_VARARGS,
     kGetThreadIdentForTstateIdDoc},
    {"is_internal_frame", method_is_internal_frame, METH_VARARGS, kIsInternalFrameDoc},
    {"add_to_tstate_tracing", method_add_to_tstate_tracing, METH_VARARGS, kAddToTstateTracingDoc},
    {"GetUserName", method_get_user_name, METH_VARARGS, kGetUserNameDoc},
    {"GetUserAppDataPath", method_get_user_app_data_path, METH_VARARGS, kGetUserAppDataPathDoc},
    {"WaitForInput", method_wait_for_input, METH_VARARGS, kWaitForInputDoc},
    {"CopyIntoBuffer", method_copy_into_buffer, METH_VARARGS, kCopyIntoBufferDoc},
    {"PyFrame_LocalsToFast", method_py_frame_locals_to_fast, METH_VARARGS, kPyFrameLocalsToFastDoc},
    {"trace_dispatch", method_trace_dispatch, METH_VARARGS, nullptr},
    {"bootstrap_new_thread", method_bootstrap_new_thread, METH_VARARGS, nullptr},
    {"quilldb_import_hook", reinterpret_cast<PyCFunction>(method_import_hook), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"exitfunc", method_exitfunc, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace
}  // namespace vigil

// This is the Python 2 module initialiser. The macro's expansion must be the init name that the
// import machinery looks up for VIGIL_MODULE_NAME, or the import fails.
PyMODINIT_FUNC VIGIL_INIT_FUNC() {  // PyMODINIT_FUNC is extern "C" in C++
  using namespace vigil;
  // Logged before anything is created, so a log holding this line without the "complete" line
  // shows that initialisation stopped partway.
  log_printf(kLogCore, "Initialize dbgtracer module started\n");
  // Builds the module from method_table with no module docstring and no self object. Under Python
  // 2 this returns a borrowed reference, so module_object holds no reference of its own.
  module_object = Py_InitModule4(VIGIL_MODULE_NAME, method_table, nullptr, nullptr, PYTHON_API_VERSION);
  // On failure, Py_InitModule4 has already set an exception, and returning leaves it for the
  // import statement to raise. Thread records are then never initialised.
  if (module_object == nullptr) return;
  // Runs only after the module exists, so a failed import leaves the thread records untouched.
  init_thread_records();
  // Written only when every step above has succeeded.
  log_printf(kLogCore, "Initialize dbgtracer module complete\n");
}
