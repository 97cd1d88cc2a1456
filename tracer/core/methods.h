// The functions behind the module's methods (the method table is in module.cpp).
#ifndef VIGIL_CORE_METHODS_H
#define VIGIL_CORE_METHODS_H

#include "build_config.h"

namespace vigil {

// Gives each method the signature a METH_VARARGS entry needs: the self object and the tuple of
// positional arguments, which each method parses itself.
#define VIGIL_METHOD(name) PyObject* name(PyObject* self, PyObject* args)

// Lifecycle and settings (core/lifecycle.cpp).
VIGIL_METHOD(method_init);
VIGIL_METHOD(method_reset);
// Runs a full reset, then hands sys.exitfunc back to the saved one if it is still the module's
// own, and drops the saved reference; like reset, it raises RuntimeError before any init.
VIGIL_METHOD(method_destroy);
// This and the next two setters parse one int first and store it only once the tracer is
// initialised; otherwise they raise and change nothing.
VIGIL_METHOD(method_set_autoquit);
VIGIL_METHOD(method_set_idle_period);
VIGIL_METHOD(method_set_debug_all_threads);
// Setting the callback also empties the debug thread map, so each thread's answer comes from the
// new callback.
VIGIL_METHOD(method_set_debug_thread_cb);
// Installed as sys.exitfunc by init: calls quit_cb, clearing its failure, then the exit function
// in force before init, at most once because that field is emptied before the call.
VIGIL_METHOD(method_exitfunc);
// Answers 0 whenever autoquit is set; otherwise the calling thread record's exiting_on_exception
// flag, or 0 when the thread has no record.
VIGIL_METHOD(method_exiting_on_exception);
// Installing (core/install.cpp).
VIGIL_METHOD(method_start_trace);
VIGIL_METHOD(method_stop_trace);
VIGIL_METHOD(method_bootstrap_new_thread);
// Dispatch (core/dispatch.cpp).
VIGIL_METHOD(method_trace_dispatch);
// Stepping and threads (core/stepping.cpp).
VIGIL_METHOD(method_step_into);
VIGIL_METHOD(method_step_over);
VIGIL_METHOD(method_step_out);
VIGIL_METHOD(method_continue_run);
VIGIL_METHOD(method_stop);
VIGIL_METHOD(method_get_threads);
VIGIL_METHOD(method_get_curr_frame);
VIGIL_METHOD(method_get_thread_name);
VIGIL_METHOD(method_is_botframe);
VIGIL_METHOD(method_get_tracing);
VIGIL_METHOD(method_add_to_tstate_tracing);
// Thread identity (core/thread_records.cpp).
VIGIL_METHOD(method_get_current_tstate_id);
VIGIL_METHOD(method_get_thread_ident_for_tstate_id);
// Breakpoints (core/breakpoint_methods.cpp) and frame files (core/import_hook.cpp).
VIGIL_METHOD(method_set_break);
VIGIL_METHOD(method_clear_breaks);
VIGIL_METHOD(method_enable_breaks);
VIGIL_METHOD(method_ignore_breaks);
VIGIL_METHOD(method_set_breaks_cond);
VIGIL_METHOD(method_clear_all_breaks);
VIGIL_METHOD(method_get_breaks);
VIGIL_METHOD(method_get_file_breaks);
VIGIL_METHOD(method_break_here);
VIGIL_METHOD(method_get_frame_file);
// Exceptions (core/exception_methods.cpp).
VIGIL_METHOD(method_set_exception_mode);
VIGIL_METHOD(method_get_exception_mode);
VIGIL_METHOD(method_ignore_exception_loc);
VIGIL_METHOD(method_clear_exception_ignores);
VIGIL_METHOD(method_set_always_stop_excepts);
VIGIL_METHOD(method_get_always_stop_excepts);
VIGIL_METHOD(method_set_never_stop_excepts);
VIGIL_METHOD(method_get_never_stop_excepts);
VIGIL_METHOD(method_set_ignored_exception_handlers);
VIGIL_METHOD(method_set_exc_catch_info_list);
// Imports (core/import_hook.cpp).
VIGIL_METHOD(method_get_new_imports);
VIGIL_METHOD(method_set_import_cb);
VIGIL_METHOD(method_register_module);
VIGIL_METHOD(method_is_internal_frame);
// Takes a keyword dict as well, which the two-parameter VIGIL_METHOD signature cannot express.
PyObject* method_import_hook(PyObject* self, PyObject* args, PyObject* kw);
// Host utilities (host/host_services.cpp).
VIGIL_METHOD(method_locals_to_fast);
VIGIL_METHOD(method_get_user_name);
VIGIL_METHOD(method_get_user_app_data_path);
VIGIL_METHOD(method_wait_for_input);
VIGIL_METHOD(method_copy_into_buffer);
VIGIL_METHOD(method_py_frame_locals_to_fast);

}  // namespace vigil

#endif
