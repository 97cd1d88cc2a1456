"""The smallest debug server: stops at a conditional breakpoint, then steps.

Run from the repository root after building: python2.7 examples/minimal_server.py
"""
import __builtin__
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get('VIGIL_LIB') or os.path.join(HERE, '..', 'build', 'lib'))
import vigil22 as core  # noqa: E402

TARGET = os.path.join(HERE, 'recursion.py')


def on_line(frame, changed):
    print 'stop at %s:%d  n=%r' % (frame.f_code.co_name, frame.f_lineno, frame.f_locals.get('n'))
    core.step_into()  # every stop ends with one stepping command


def on_return(frame, changed):
    print 'return from %s' % frame.f_code.co_name
    core.continue_run()


def on_exception(frame, exc_info, changed):
    core.continue_run()


def hooks(flag):
    threading.settrace(core.bootstrap_new_thread if flag else None)


def noop(*args):
    pass


core.init(0, 0, hooks, noop, on_line, on_return, on_exception, noop, None,
          __builtin__.__import__, None, {})
# file, line, enabled, temporary, condition, ignore count
core.set_break(TARGET, 9, 1, 0, 'n == 2', 0)
core.start_trace()
execfile(TARGET, {'__name__': '__main__'})
core.stop_trace()
