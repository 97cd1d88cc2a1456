// Installing the tracer into threads and frames, and removing it.
#ifndef VIGIL_CORE_INSTALL_H
#define VIGIL_CORE_INSTALL_H

#include "build_config.h"

namespace vigil {

int start_trace();
void stop_trace();
void install_tracer(PyInterpreterState* interp);
void remove_tracer(PyInterpreterState* interp);
void install_tracer_into_frames(PyThreadState* tstate);
void remove_tracer_from_frames(PyThreadState* tstate);
// Gives the frames of the thread without a frame-level trace function the tracer's:
// the Python-level entry reaches a running frame only through its f_trace.
void retrace_untraced_frames(PyThreadState* tstate);
int set_global_trace_function(int flag);
void install_start_thread_hooks(int flag);
int is_threading_bootstrap(PyObject* frame);
// Whether the thread already has the module's thread-wide trace function.
bool thread_has_global_tracer(PyThreadState* tstate);
// Whether `o` is the module's bootstrap_new_thread (the hook for threads started later).
bool is_bootstrap_function(PyObject* o);

}  // namespace vigil

#endif
