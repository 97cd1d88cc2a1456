// The functions behind the module's methods (the method table is in module.cpp).
#ifndef TRACERMETHODS_H
#define TRACERMETHODS_H

#include "build_config.h"

#define VIGIL_METHOD(name) PyObject* name(PyObject* self, PyObject* args)

// Lifecycle and settings (core/lifecycle.cpp).
VIGIL_METHOD(_tracer_init);
VIGIL_METHOD(_tracer_reset);
VIGIL_METHOD(_tracer_destroy);
VIGIL_METHOD(_tracer_set_autoquit);
VIGIL_METHOD(_tracer_set_idle_period);
VIGIL_METHOD(_tracer_set_debug_all_threads);
VIGIL_METHOD(_tracer_set_debug_thread_cb);
VIGIL_METHOD(_tracer_exitfunc);
VIGIL_METHOD(_tracer_exiting_on_exception);
// Installing (core/install.cpp).
VIGIL_METHOD(_tracer_start_trace);
VIGIL_METHOD(_tracer_stop_trace);
VIGIL_METHOD(_tracer_bootstrap_new_thread);
// Dispatch (core/dispatch.cpp).
VIGIL_METHOD(_tracer_trace_dispatch);
// Stepping and threads (core/stepping.cpp).
VIGIL_METHOD(_tracer_step_into);
VIGIL_METHOD(_tracer_step_over);
VIGIL_METHOD(_tracer_step_out);
VIGIL_METHOD(_tracer_continue_run);
VIGIL_METHOD(_tracer_stop);
VIGIL_METHOD(_tracer_get_threads);
VIGIL_METHOD(_tracer_get_curr_frame);
VIGIL_METHOD(_tracer_get_thread_name);
VIGIL_METHOD(_tracer_is_botframe);
VIGIL_METHOD(get_tracing);
VIGIL_METHOD(add_to_tstate_tracing);
// Thread identity (core/thread_records.cpp).
VIGIL_METHOD(get_current_tstate_id);
VIGIL_METHOD(get_thread_ident_for_tstate_id);
// Breakpoints (breakpoints/breakpoint_store.cpp) and frame files (files/code_paths.cpp).
VIGIL_METHOD(_tracer_set_break);
VIGIL_METHOD(_tracer_clear_breaks);
VIGIL_METHOD(_tracer_enable_breaks);
VIGIL_METHOD(_tracer_ignore_breaks);
VIGIL_METHOD(_tracer_set_breaks_cond);
VIGIL_METHOD(_tracer_clear_all_breaks);
VIGIL_METHOD(_tracer_get_breaks);
VIGIL_METHOD(_tracer_get_file_breaks);
VIGIL_METHOD(wrap_break_here);
VIGIL_METHOD(get_frame_file);
// Exceptions (exceptions/ignored_locations.cpp).
VIGIL_METHOD(_tracer_set_exception_mode);
VIGIL_METHOD(_tracer_get_exception_mode);
VIGIL_METHOD(_tracer_ignore_exception_loc);
VIGIL_METHOD(_tracer_clear_exception_ignores);
VIGIL_METHOD(set_always_stop_excepts);
VIGIL_METHOD(get_always_stop_excepts);
VIGIL_METHOD(set_never_stop_excepts);
VIGIL_METHOD(get_never_stop_excepts);
VIGIL_METHOD(set_ignored_exception_handlers);
VIGIL_METHOD(set_exc_catch_info_list);
// Imports (core/import_hook.cpp).
VIGIL_METHOD(_tracer_get_new_imports);
VIGIL_METHOD(_tracer_set_import_cb);
VIGIL_METHOD(register_module);
VIGIL_METHOD(is_internal_frame_wrap);
PyObject* _tracer_import_hook(PyObject* self, PyObject* args, PyObject* kw);
// Host utilities (host/host_services.cpp).
VIGIL_METHOD(_tracer_locals_to_fast);
VIGIL_METHOD(WrapGetUserName);
VIGIL_METHOD(GetUserAppDataPath);
VIGIL_METHOD(WrapWaitForInput);
VIGIL_METHOD(CopyIntoBuffer);
VIGIL_METHOD(PyFrame_LocalsToFastWrap);

#endif
