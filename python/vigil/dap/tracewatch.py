"""Telling the client when the program takes the trace function away from the debugger.

While tracing, the core puts its own sys.settrace in place: a thread whose trace
function the program removes or replaces (its own tracer, a coverage tool, pdb) is left
to the program until it puts back what sys.gettrace() returned. Breakpoints and
stepping cannot work in that thread meanwhile, so the client is told with an `output`
event, once per thread and client, instead of the stops silently not happening.

The watch wraps the core's sys.settrace from the session's thread-hooks callback (which
the core calls right after installing its own, and before removing it), so the core's
wrapper keeps doing its work underneath. Threads started after the program's own
threading.settrace pass through it as well: threading installs its hook with
sys.settrace.
"""
import sys
import thread


class TraceWatch(object):

    def __init__(self, session):
        self.session = session
        self.original = sys.settrace    # the interpreter's (tracing has not started)
        self.inner = None               # the core's, while tracing
        self.told = set()               # (client, thread ident) already told
        watch = self

        def settrace(function):
            (watch.inner or watch.original)(function)
            watch.noticed(function)
        settrace.__doc__ = getattr(self.original, '__doc__', None)
        self.function = settrace

    def hooks(self, flag):
        """The core started (1) or stopped (0) tracing."""
        if flag:
            current = sys.settrace
            if current is not self.function:
                self.inner = current
                sys.settrace = self.function
        elif sys.settrace is self.function:
            # The core would have put the interpreter's back, but found ours.
            sys.settrace = self.original
            self.inner = None

    def noticed(self, function):
        session = self.session
        core = session.core
        key = (id(session.conn), thread.get_ident())
        if function is core.trace_dispatch or function is core.bootstrap_new_thread:
            self.told.discard(key)  # given back: the debugger has the thread again
            return
        if not session._attached() or key in self.told:
            return
        self.told.add(key)
        number = session.thread_number(core.get_current_tstate_id())
        what = 'removed' if function is None else 'replaced'
        session.send_event('output', {'category': 'console', 'output': (
            'vigil: the program %s the debugger\'s trace function in thread %d '
            '(sys.settrace): breakpoints and stepping do not work there until it puts '
            'back what sys.gettrace() returned\n' % (what, number))})
