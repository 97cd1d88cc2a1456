// The tracer's lifecycle: init, reset and destroy of the one tracer state.
#ifndef VIGIL_CORE_LIFECYCLE_H
#define VIGIL_CORE_LIFECYCLE_H

#include "core/tracer.h"

namespace vigil {

int init_tracer(PyObject* module, int idle_period, int exception_mode, PyObject* install_thread_hooks_cb,
                PyObject* idle_cb, PyObject* line_cb, PyObject* return_cb, PyObject* exception_cb, PyObject* quit_cb,
                PyObject* import_cb, PyObject* default_import, PyObject* dprintf_file, PyObject* internal_modules_map);
void reset_tracer();
void destroy_tracer();

}  // namespace vigil

#endif
