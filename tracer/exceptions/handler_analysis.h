// Handler analysis internals: the bounds-checked bytecode decoder and the clause
// reader behind exception_handled (exposed for the unit tests).
#ifndef VIGIL_EXCEPTIONS_HANDLER_ANALYSIS_H
#define VIGIL_EXCEPTIONS_HANDLER_ANALYSIS_H

#include "build_config.h"
#include <frameobject.h>
#include <cstdint>

namespace vigil {

typedef unsigned char CodeByte;

// Sets *start and *end to the first byte and one past the last byte of f's bytecode,
// or both to NULL when f is not a frame or its code string cannot be read.
void get_frame_pyc(PyFrameObject* f, const CodeByte** start, const CodeByte** end);

// Decodes the instruction at *pyc_ptr (through an EXTENDED_ARG prefix), advances past
// it, stores its argument in *arg when it has one and returns the opcode. Returns -1
// and leaves *pyc_ptr at `end` when the instruction does not fit before `end`.
int next_op(const CodeByte** pyc_ptr, const CodeByte* end, uint32_t* arg);

// The opcode of the instruction at `pyc` without advancing (an EXTENDED_ARG prefix is
// looked through); -1 when nothing complete is there.
int peek_op(const CodeByte* pyc, const CodeByte* end);

// Answers of the clause reader and of one try block's handler.
constexpr unsigned char kClauseNoMatch = 0;  // no clause matches, or the clauses cannot be read
constexpr unsigned char kClauseMatch = 1;
// Evaluating a clause expression raises (a name bound nowhere, an unbound local, a missing
// attribute): the exception analysed is replaced there, and no clause can catch it any more.
constexpr unsigned char kClauseRaises = 2;

// Whether the handler of one SETUP_EXCEPT block catches exc_value (one of the above).
unsigned char try_block_handles(PyFrameObject* f, PyTryBlock* block, PyObject* exc_value, const CodeByte* pyc_start,
                                const CodeByte* end_of_pyc, int explicit_only);

// Reads one `except <expr>:` clause starting just after its DUP_TOP. Returns kClauseMatch
// or kClauseNoMatch and leaves *pyc at the next clause, or at end_of_pyc when the clause
// cannot be read; kClauseRaises (with *pyc at end_of_pyc) when its expression raises.
unsigned char read_except_clause(PyFrameObject* f, PyObject* exc_value, const CodeByte* pyc_start, const CodeByte** pyc,
                                 const CodeByte* end_of_pyc, int explicit_only);

// In the unhandled-only mode: does the exception, raised in f or in a frame it called,
// end an iteration rather than the program? StopIteration (and IndexError from
// __getitem__) that leaves a generator, an iterator's `next` or a sequence's __getitem__
// goes to the iteration protocol's own C code first, which may end a loop quietly; if it
// comes out of that code into Python code, the frame it reaches has an exception event
// of its own, decided there. StopIteration that reaches a `for` loop ends the loop.
// GeneratorExit in a generator is how close() ends it, and close() catches it.
unsigned char exception_ends_iteration(PyFrameObject* f, PyObject* exc_value, PyObject* ignored_handlers);

}  // namespace vigil

#endif
