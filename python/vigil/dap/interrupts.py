"""The program's signals while the debugger's code runs in its process.

Python runs a signal's handler on the main thread at the next bytecode check, whatever
code that is: while the main thread is stopped and answers the client, that is the
debugger's code, and the program's SIGINT would raise KeyboardInterrupt there (in the
middle of taking a request off the stop's queue, leaving it unable to take the next).
A stop on the main thread therefore holds SIGINT (SigintHold) and gives it back to the
program when it runs again; the core trips SIGINT again when a KeyboardInterrupt leaves
one of the debugger's callbacks, so the program's handler runs at the program's next
instruction, as it would have without the debugger.
"""
import ctypes
import signal

# Faults a thread causes itself: blocking them would make such a fault kill the process
# silently instead of running its handler.
_SYNCHRONOUS = [getattr(signal, name) for name in ('SIGSEGV', 'SIGBUS', 'SIGFPE', 'SIGILL', 'SIGTRAP',
                                                   'SIGSYS', 'SIGABRT') if hasattr(signal, name)]
_SIG_BLOCK = 0
_SIGSET_BYTES = 128  # glibc's sigset_t

_libc = None


def _load_libc():
    global _libc
    if _libc is None:
        # The process's own symbols: find_library would run a program (ldconfig).
        _libc = ctypes.CDLL(None, use_errno=True)
    return _libc


def block_async_signals():
    """Block every signal but the synchronous faults in the calling thread (one of the
    debugger's): the kernel then hands the program's signals to the program's threads,
    as it would without the debugger."""
    try:
        libc = _load_libc()
        mask = ctypes.create_string_buffer(_SIGSET_BYTES)
        libc.sigfillset(mask)
        for number in _SYNCHRONOUS:
            libc.sigdelset(mask, number)
        libc.pthread_sigmask(_SIG_BLOCK, mask, None)
    except (OSError, AttributeError):
        pass  # no C library to ask: signals may reach this thread, as before


def give_back():
    """Trip SIGINT again for the program, whose handler then runs at its main thread's
    next bytecode check (nothing to trip when SIGINT is ignored or left to the system:
    then no KeyboardInterrupt came from it)."""
    if callable(signal.getsignal(signal.SIGINT)):
        ctypes.pythonapi.PyErr_SetInterrupt()


class SigintHold(object):
    """While the main thread waits in a stop, the program's SIGINT handler is replaced
    by one that only notes the signal; `release` puts the program's back and says
    whether SIGINT came meanwhile. Elsewhere than on the main thread, or when SIGINT
    has no Python handler, nothing is replaced."""

    def __init__(self):
        self.came = False
        self._previous = None
        try:
            previous = signal.getsignal(signal.SIGINT)
            if callable(previous):
                signal.signal(signal.SIGINT, self._note)
                self._previous = previous
        except ValueError:
            pass  # not the main thread: signals are not handled here

    def _note(self, number, frame):
        self.came = True

    def release(self):
        previous, self._previous = self._previous, None
        # Put back only if still ours: the client may have had the program set another.
        if previous is not None and signal.getsignal(signal.SIGINT) == self._note:
            signal.signal(signal.SIGINT, previous)
        return self.came
