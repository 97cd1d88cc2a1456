// Module entry: the method table, the docstrings and module initialisation.
#include "build_config.h"
#include "support/diagnostic_log.h"
#include "core/thread_records.h"
#include "core/tracer.h"
#include "core/methods.h"

PyObject* gModuleSelf = nullptr;

static const char _tracer_init_doc[] =
    "Initialize the tracer:  This must be called before using other\nfunctions in this module!  Pass in: idle period, \nexception mode (0=never stop, 1=always stop, 2=stop on unhandled only),\ninstall thread hooks callback, idle callback, line callback, return callback,\nand exception callback.\nCurrently there is also a default_import parameter which should get\n__builtins__['__import__'] until we can access this correctly on the C side";
static const char _tracer_reset_doc[] =
    "Reset the debug tracer core to blank initial state";
static const char _tracer_destroy_doc[] =
    "Clear all info from the tracer core and reset environment to initial state";
static const char _tracer_set_autoquit_doc[] =
    "Set the autoquit flag.  Set autoquit to 0 to prevent automatic\ndropping of the debug connection when the bottom frame is reached (as\nshould be done in embedded scripting, where the bottom frame is\njust the end of a single script invocation).";
static const char _tracer_set_idle_period_doc[] =
    "Set the idle period (in seconds):  The idle call back is called this often";
static const char _tracer_set_debug_all_threads_doc[] =
    "Determine whether to debug all threads.  Set to 1 to debug all threads, or 0 to debug only\none thread at a time and ignore all other threads entirely while one thread is stopped.\n";
static const char _tracer_set_debug_thread_cb_doc[] =
    "Set callback that determines whether or not to debug on a thread-by-thread\nbasis.  Returns 0 if the thread should be ignored, 1 if it should be stopped when\nany other thread is stopped, and 2 if it should be stopped only if it reaches a\nbreakpoint or exception [XXX the latter is unimplemented].\n";
static const char _tracer_start_trace_doc[] =
    " Set trace function to start tracing and set the trace in all frames.";
static const char _tracer_stop_trace_doc[] =
    "Remove trace function and stop debugging.";
static const char _tracer_step_into_doc[] =
    "Set up to step into next function or to next instruction";
static const char _tracer_step_over_doc[] =
    "Set up to step over the next instruction";
static const char _tracer_step_out_doc[] =
    "Set up to step out of the current stack frame";
static const char _tracer_continue_run_doc[] =
    "Set up to continue running freely until next breakpoint";
static const char _tracer_stop_doc[] =
    "Set up to stop at next reached run location";
static const char _tracer_get_threads_doc[] =
    "Get the a list of all threads' thread ids.  These can be passed to get_curr_frame\nfor access to the thread's stack, although some thread ids returned here may still\nbe running if in C code and thus have no obtainable stack.";
static const char _tracer_get_curr_frame_doc[] =
    "Get the current frame for the given thread id -- this is the frame where\nthe thread stopped, so the innermost aka top frame.  This may raise IndexError\nif the given thread is still running (which may happen if it's stuck in C code).";
static const char _tracer_get_thread_name_doc[] =
    "Get the name of the main function for the given thread.";
static const char _tracer_is_botframe_doc[] =
    "Checks given frame to see if it is the bottom frame for its thread, returns 1 if so.";
static const char get_tracing_doc[] =
    "Returns whether tracing is active in any thread";
static const char _tracer_set_break_doc[] =
    "Set a breakpoint at given file/line.  Pass in file, line, enabled flag,\ntemporary flag, conditional as string (or None), and ignore count.  If\na breakpoint exists, its values will be updated accordingly.  The new breakpoint\nid is returned as int.";
static const char _tracer_clear_breaks_doc[] =
    "Clear all breakpoints at given file/line";
static const char _tracer_enable_breaks_doc[] =
    "Enable/disable all breakpoints at given file and line number";
static const char _tracer_ignore_breaks_doc[] =
    "Ignore all breakpoints at given file and line number for a given number\nof hits";
static const char _tracer_set_breaks_cond_doc[] =
    "Set conditional for all breakpoints at given file and line number; empty string to set no conditional";
static const char _tracer_clear_all_breaks_doc[] =
    "Clear all defined breakpoints";
static const char _tracer_get_breaks_doc[] =
    "Get all breakpoints at given file and line number: Returns sequence of\n(id, enabled, temporary, cond, ignore_count, hit_count) tuples";
static const char _tracer_get_file_breaks_doc[] =
    "Get all breakpoints in given file: Returns sequence of (lineno, id\nenabled, temporary, cond, ignore_count, hit_count) tuples";
static const char wrap_break_here_doc[] =
    "Check whether we need to break on given execution line.  This will return\nTRUE when program should stop.  This does not update hit or ignore counts\n";
static const char _tracer_set_exception_mode_doc[] =
    "Set exception mode to use : One of kExcNeverStop=0 to never stop\non exceptions, kExcAlwaysStop=1 to always stop on exceptions,\nor kExcUnhandledStop=2 to only stop on unhandled exceptions.\n";
static const char _tracer_get_exception_mode_doc[] =
    "Get exception mode in use : One of kExcNeverStop=0 to never stop\non exceptions, kExcAlwaysStop=1 to always stop on exceptions,\nor kExcUnhandledStop=2 to only stop on unhandled exceptions.\n";
static const char _tracer_ignore_exception_loc_doc[] =
    "Ignore/un-ignore future exceptions at given file, lineno (filename must be as given\nin the reported exception)";
static const char _tracer_clear_exception_ignores_doc[] =
    "Clear exception ignores list to blank";
static const char _tracer_exiting_on_exception_doc[] =
    "Returns true when the debugger core has seen an unhandled exception at the\nbottom frame, and thus any further stepping, etc, will cause the program\nto exit.  This is used to make sure we close the client connection cleanly\nin all cases.  Note that this always returns false when autoquit is off\nsince the exception won't cause exit in an embedded environment.";
static const char set_always_stop_excepts_doc[] =
    "Set the tuple of exception types to always stop on";
static const char get_always_stop_excepts_doc[] =
    "Get the tuple of exception types to always stop on";
static const char set_never_stop_excepts_doc[] =
    "Set the tuple of exception types to never stop on";
static const char get_never_stop_excepts_doc[] =
    "Get the tuple of exception types to never stop on";
static const char set_ignored_exception_handlers_doc[] =
    "Sets the dictionary of ignored handlers.  Keys may be either frame or code objects to ignore";
static const char set_exc_catch_info_list_doc[] =
    "Set list of exception info instances.  Each instance should have co_name, module_name, prints, ignore, & parent attributes.  Class for these instances is defined in dbgserver.py.";
static const char _tracer_get_new_imports_doc[] =
    "Used to obtain list of full path names for modules that have been\nloaded or reloaded since the last call to this function.  Also clears\nthe table of new loaded/reloaded modules to blank.";
static const char _tracer_set_import_cb_doc[] =
    "Set the callback called when a module is imported (may be None)";
static const char register_module_doc[] =
    "Register module with the debugger";
static const char _tracer_locals_to_fast_doc[] =
    "Call LocalsToFast on given frame so changes made in the frame locals dict get\nput back into the real locals dict\n";
static const char get_frame_file_doc[] =
    "Returns the filename associated with the given frame";
static const char get_current_tstate_id_doc[] =
    "Returns id of current thread state";
static const char get_thread_ident_for_tstate_id_doc[] =
    "Returns id returned by thread.get_ident for given tstate_id";
static const char is_internal_frame_wrap_doc[] =
    "Returns 1 if the given frame belongs to one of the debugger's own modules, else 0.";
static const char add_to_tstate_tracing_doc[] =
    "Adds given value to tracing field of the current thread state.  The trace function will be called only if tracing == 0.  value can be < 0.";
static const char WrapGetUserName_doc[] =
    "Return username for process \n";
static const char GetUserAppDataPath_doc[] =
    "Returns path name of current users application data directory.  Returns None if unable to get path, either because there's no appropriate user or if the directory doesn't exist.";
static const char WrapWaitForInput_doc[] =
    "Wait until input is available on either the given file object or the socket file descriptor.  Returns -1 if it was unable to wait for any reason (e.g. if arg 1 is not a PyFileObject or an internal error occurs), 0 if input on the debug connection is available, or the number of bytes that can safely be read  for the file object.";
static const char CopyIntoBuffer_doc[] =
    "Put data into a writable buffer at given offset,  If data is longer than the remaining buffer space, it is truncated.  Returns # of bytes copied.";
static const char PyFrame_LocalsToFastWrap_doc[] =
    "Wrapper around PyFrame_LocalsToFast internal api call.";

static PyMethodDef TracerMethods[] = {
    {"init", _tracer_init, METH_VARARGS, _tracer_init_doc},
    {"reset", _tracer_reset, METH_VARARGS, _tracer_reset_doc},
    {"destroy", _tracer_destroy, METH_VARARGS, _tracer_destroy_doc},
    {"set_autoquit", _tracer_set_autoquit, METH_VARARGS, _tracer_set_autoquit_doc},
    {"set_idle_period", _tracer_set_idle_period, METH_VARARGS, _tracer_set_idle_period_doc},
    {"set_debug_all_threads", _tracer_set_debug_all_threads, METH_VARARGS, _tracer_set_debug_all_threads_doc},
    {"set_debug_thread_cb", _tracer_set_debug_thread_cb, METH_VARARGS, _tracer_set_debug_thread_cb_doc},
    {"start_trace", _tracer_start_trace, METH_VARARGS, _tracer_start_trace_doc},
    {"stop_trace", _tracer_stop_trace, METH_VARARGS, _tracer_stop_trace_doc},
    {"step_into", _tracer_step_into, METH_VARARGS, _tracer_step_into_doc},
    {"step_over", _tracer_step_over, METH_VARARGS, _tracer_step_over_doc},
    {"step_out", _tracer_step_out, METH_VARARGS, _tracer_step_out_doc},
    {"continue_run", _tracer_continue_run, METH_VARARGS, _tracer_continue_run_doc},
    {"stop", _tracer_stop, METH_VARARGS, _tracer_stop_doc},
    {"get_threads", _tracer_get_threads, METH_VARARGS, _tracer_get_threads_doc},
    {"get_curr_frame", _tracer_get_curr_frame, METH_VARARGS, _tracer_get_curr_frame_doc},
    {"get_thread_name", _tracer_get_thread_name, METH_VARARGS, _tracer_get_thread_name_doc},
    {"is_botframe", _tracer_is_botframe, METH_VARARGS, _tracer_is_botframe_doc},
    {"get_tracing", get_tracing, METH_VARARGS, get_tracing_doc},
    {"set_break", _tracer_set_break, METH_VARARGS, _tracer_set_break_doc},
    {"clear_breaks", _tracer_clear_breaks, METH_VARARGS, _tracer_clear_breaks_doc},
    {"enable_breaks", _tracer_enable_breaks, METH_VARARGS, _tracer_enable_breaks_doc},
    {"ignore_breaks", _tracer_ignore_breaks, METH_VARARGS, _tracer_ignore_breaks_doc},
    {"set_breaks_cond", _tracer_set_breaks_cond, METH_VARARGS, _tracer_set_breaks_cond_doc},
    {"clear_all_breaks", _tracer_clear_all_breaks, METH_VARARGS, _tracer_clear_all_breaks_doc},
    {"get_breaks", _tracer_get_breaks, METH_VARARGS, _tracer_get_breaks_doc},
    {"get_file_breaks", _tracer_get_file_breaks, METH_VARARGS, _tracer_get_file_breaks_doc},
    {"break_here", wrap_break_here, METH_VARARGS, wrap_break_here_doc},
    {"set_exception_mode", _tracer_set_exception_mode, METH_VARARGS, _tracer_set_exception_mode_doc},
    {"get_exception_mode", _tracer_get_exception_mode, METH_VARARGS, _tracer_get_exception_mode_doc},
    {"ignore_exception_loc", _tracer_ignore_exception_loc, METH_VARARGS, _tracer_ignore_exception_loc_doc},
    {"clear_exception_ignores", _tracer_clear_exception_ignores, METH_VARARGS, _tracer_clear_exception_ignores_doc},
    {"exiting_on_exception", _tracer_exiting_on_exception, METH_VARARGS, _tracer_exiting_on_exception_doc},
    {"set_always_stop_excepts", set_always_stop_excepts, METH_VARARGS, set_always_stop_excepts_doc},
    {"get_always_stop_excepts", get_always_stop_excepts, METH_VARARGS, get_always_stop_excepts_doc},
    {"set_never_stop_excepts", set_never_stop_excepts, METH_VARARGS, set_never_stop_excepts_doc},
    {"get_never_stop_excepts", get_never_stop_excepts, METH_VARARGS, get_never_stop_excepts_doc},
    {"set_ignored_exception_handlers", set_ignored_exception_handlers, METH_VARARGS, set_ignored_exception_handlers_doc},
    {"set_exc_catch_info_list", set_exc_catch_info_list, METH_VARARGS, set_exc_catch_info_list_doc},
    {"get_new_imports", _tracer_get_new_imports, METH_VARARGS, _tracer_get_new_imports_doc},
    {"set_import_cb", _tracer_set_import_cb, METH_VARARGS, _tracer_set_import_cb_doc},
    {"register_module", register_module, METH_VARARGS, register_module_doc},
    {"locals_to_fast", _tracer_locals_to_fast, METH_VARARGS, _tracer_locals_to_fast_doc},
    {"get_frame_file", get_frame_file, METH_VARARGS, get_frame_file_doc},
    {"get_current_tstate_id", get_current_tstate_id, METH_VARARGS, get_current_tstate_id_doc},
    {"get_thread_ident_for_tstate_id", get_thread_ident_for_tstate_id, METH_VARARGS, get_thread_ident_for_tstate_id_doc},
    {"is_internal_frame", is_internal_frame_wrap, METH_VARARGS, is_internal_frame_wrap_doc},
    {"add_to_tstate_tracing", add_to_tstate_tracing, METH_VARARGS, add_to_tstate_tracing_doc},
    {"GetUserName", WrapGetUserName, METH_VARARGS, WrapGetUserName_doc},
    {"GetUserAppDataPath", GetUserAppDataPath, METH_VARARGS, GetUserAppDataPath_doc},
    {"WaitForInput", WrapWaitForInput, METH_VARARGS, WrapWaitForInput_doc},
    {"CopyIntoBuffer", CopyIntoBuffer, METH_VARARGS, CopyIntoBuffer_doc},
    {"PyFrame_LocalsToFast", PyFrame_LocalsToFastWrap, METH_VARARGS, PyFrame_LocalsToFastWrap_doc},
    {"trace_dispatch", _tracer_trace_dispatch, METH_VARARGS, nullptr},
    {"bootstrap_new_thread", _tracer_bootstrap_new_thread, METH_VARARGS, nullptr},
    {"quilldb_import_hook", reinterpret_cast<PyCFunction>(_tracer_import_hook), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"exitfunc", _tracer_exitfunc, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyMODINIT_FUNC VIGIL_INIT_FUNC() {  // PyMODINIT_FUNC is extern "C" in C++
  do_dprintf(kDPrintfCore, "Initialize dbgtracer module started\n");
  gModuleSelf = Py_InitModule4(VIGIL_MODULE_NAME, TracerMethods, nullptr, nullptr, PYTHON_API_VERSION);
  if (gModuleSelf == nullptr) return;
  init_threadops();
  do_dprintf(kDPrintfCore, "Initialize dbgtracer module complete\n");
}
