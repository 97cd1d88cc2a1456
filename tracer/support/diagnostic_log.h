// Diagnostic log: messages written to a Python file object, by category.
#ifndef VIGIL_SUPPORT_DIAGNOSTIC_LOG_H
#define VIGIL_SUPPORT_DIAGNOSTIC_LOG_H

#include "build_config.h"
#include <cstdarg>
#include <cstdint>

namespace vigil {

typedef int32_t LogMask;

constexpr LogMask kLogPathnames = 0x02;
constexpr LogMask kLogCore = 0x04;
constexpr LogMask kLogBreakpoints = 0x08;
constexpr LogMask kLogBytecode = 0x10;
constexpr LogMask kLogSelect = 0x20;
constexpr LogMask kLogDefaultMask = kLogCore | kLogBreakpoints;

extern LogMask log_mask;
extern PyObject* log_file;

void set_log_file(PyObject* file);
// `format` follows PyString_FromFormatV: %s %d %i %ld %x %p %%; addresses use %p.
void log_printf(LogMask kind, const char* format, ...);
void log_vprintf(LogMask kind, const char* format, va_list vargs);
const char* check_str(const char* s);

// True while the calling thread is inside a log write: the file object's write and
// flush are Python code that may call back into the module, in the middle of an
// operation whose state is not consistent yet. The module's methods refuse to work then.
bool log_writing();

// True when a message of this category would be written: callers test it before
// computing costly arguments.
inline bool log_active(LogMask kind) { return log_file != nullptr && (kind & log_mask); }

}  // namespace vigil

#endif
