// Build switches: one source, three builds of the tracer module.
//
// CMake sets VIGIL_PYVER to 22, 20 or 15. Every difference between the builds is
// derived here, as a named feature flag, from that one number. Facts of the running
// interpreter (opcodes, thread-state layout, bytecode) are those of CPython 2.7 in
// every build.
#ifndef VIGIL_BUILD_CONFIG_H
#define VIGIL_BUILD_CONFIG_H

#include <Python.h>

#ifndef VIGIL_PYVER
#error "VIGIL_PYVER must be 22, 20 or 15"
#endif
#if VIGIL_PYVER != 22 && VIGIL_PYVER != 20 && VIGIL_PYVER != 15
#error "VIGIL_PYVER must be 22, 20 or 15"
#endif

// The native trace function c_dispatch, installed with PyEval_SetTrace. Without it,
// trace_dispatch is installed through sys.settrace.
#define VIGIL_HAS_C_DISPATCH (VIGIL_PYVER >= 22)
// Type tests accept instances of subtypes (else: exact types only).
#define VIGIL_SUBTYPE_CHECKS (VIGIL_PYVER >= 22)
// New-style classes are scanned for a function's containing class.
#define VIGIL_NEWSTYLE_CLASSES (VIGIL_PYVER >= 22)
// The recursion limit is raised around the exception callback.
#define VIGIL_RECURSION_HEADROOM (VIGIL_PYVER >= 20)
// The GetUserName and GetUserAppDataPath methods return unicode (else 8-bit strings).
#define VIGIL_UNICODE_HOST_STRINGS (VIGIL_PYVER >= 22)
// Diagnostic messages are formatted into a buffer of this many characters (0: no limit).
#define VIGIL_DPRINTF_LIMIT (VIGIL_PYVER >= 22 ? 0 : 200)
// The routine internal IndexError of sre_parse's SubPattern.__getitem__ (2.7.18).
#define VIGIL_SRE_PARSE_LINE 145

#define VIGIL_STR2(x) #x
#define VIGIL_STR(x) VIGIL_STR2(x)
#define VIGIL_CAT2(a, b) a##b
#define VIGIL_CAT(a, b) VIGIL_CAT2(a, b)
#define VIGIL_MODULE_NAME "vigil" VIGIL_STR(VIGIL_PYVER)
#define VIGIL_INIT_FUNC VIGIL_CAT(initvigil, VIGIL_PYVER)

// Type tests as each build makes them.
#if VIGIL_SUBTYPE_CHECKS
#define VIGIL_DICT_CHECK(o) PyDict_Check(o)
#define VIGIL_STRING_CHECK(o) PyString_Check(o)
#define VIGIL_TUPLE_CHECK(o) PyTuple_Check(o)
#define VIGIL_LIST_CHECK(o) PyList_Check(o)
#define VIGIL_MODULE_CHECK(o) PyModule_Check(o)
#define VIGIL_TYPE_CHECK(o) PyType_Check(o)
#else
#define VIGIL_DICT_CHECK(o) PyDict_CheckExact(o)
#define VIGIL_STRING_CHECK(o) PyString_CheckExact(o)
#define VIGIL_TUPLE_CHECK(o) PyTuple_CheckExact(o)
#define VIGIL_LIST_CHECK(o) PyList_CheckExact(o)
#define VIGIL_MODULE_CHECK(o) PyModule_CheckExact(o)
#define VIGIL_TYPE_CHECK(o) PyType_CheckExact(o)
#endif

#endif
