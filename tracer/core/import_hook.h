// The import hook and module tracking.
#ifndef VIGIL_CORE_IMPORT_HOOK_H
#define VIGIL_CORE_IMPORT_HOOK_H

#include "build_config.h"
#include <frameobject.h>

namespace vigil {

void install_import_hook();
void call_import_cb(PyObject* mod);
// Returns the module's resolved path, or nullptr; also calls the import callback and moves the
// module's breakpoints.
const char* register_module_direct(PyObject* mod);
void initial_module_scan();
void top_level_call(PyObject* frame);
void detect_module_reloads(PyCodeObject* co);
int is_internal_frame(PyObject* frame);

}  // namespace vigil

#endif
