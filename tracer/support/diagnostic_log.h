// Diagnostic log: messages written to a Python file object, by category.
#ifndef DPRINTF_H
#define DPRINTF_H

#include "build_config.h"
#include <cstdarg>
#include <cstdint>

typedef int32_t tDPrintfLogMask;

constexpr tDPrintfLogMask kDPrintfPathnames = 0x02;
constexpr tDPrintfLogMask kDPrintfCore = 0x04;
constexpr tDPrintfLogMask kDPrintfBreakpoints = 0x08;
constexpr tDPrintfLogMask kDPrintfBytecode = 0x10;
constexpr tDPrintfLogMask kDPrintfSelect = 0x20;
constexpr tDPrintfLogMask kDPrintfDefaultMask = kDPrintfCore | kDPrintfBreakpoints;

extern tDPrintfLogMask gDPrintfMask;
extern PyObject* gDPrintfFile;

void set_dprintf_file(PyObject* file);
// `format` follows PyString_FromFormatV: %s %d %i %ld %x %p %%; addresses use %p.
void do_dprintf(tDPrintfLogMask kind, const char* format, ...);
void do_dprintfv(tDPrintfLogMask kind, const char* format, va_list vargs);
const char* check_str(const char* s);

// True while the calling thread is inside a log write: the file object's write and
// flush are Python code that may call back into the module, in the middle of an
// operation whose state is not consistent yet. The module's methods refuse to work then.
bool dprintf_writing();

// True when a message of this category would be written: callers test it before
// computing costly arguments.
inline bool dprintf_active(tDPrintfLogMask kind) { return gDPrintfFile != nullptr && (kind & gDPrintfMask); }

#endif
