"""Stepping commands: step into / over / out, continue, stop, through calls and
recursion, return stops, and the bottom frame; for the native build and for the
build that traces through sys.settrace."""
import os
import sys
import tempfile

import vigiltest

TARGET = '''\
def fact(n):
    if n <= 1:                      # F_IF
        return 1                    # F_BASE
    return n * fact(n - 1)          # F_REC

def helper(v):
    w = v * 2                       # H1
    return w + 1                    # H2

def main():
    x = fact(3)                     # M1
    y = helper(x)                   # M2
    z = x + y                       # M3
    return z                        # M4

def raiser():
    raise ValueError('boom')        # R1

def catcher():
    try:
        raiser()                    # C2
    except ValueError, e:           # C3
        got = str(e)                # C4
    return got                      # C5

def pauser(mod):
    a = 1                           # P1
    mod.stop()                      # P2
    b = 2                           # P3
    return a + b                    # P4
'''


def markers(text):
    """Line numbers of the `# NAME` markers of a source text."""
    found = {}
    for number, line in enumerate(text.splitlines(), 1):
        if '# ' in line:
            found[line.rsplit('# ', 1)[1].strip()] = number
    return found


L = markers(TARGET)


def load_target(source=TARGET, name='steptarget'):
    """Import `source` as a module from a fresh directory."""
    d = tempfile.mkdtemp(prefix='vigil-step-')
    vigiltest.write_file(d, name + '.py', source)
    sys.path.insert(0, d)
    try:
        return __import__(name)
    finally:
        sys.path.remove(d)


class Session(object):
    """One traced run of a call into the target module.

    Stops outside the target step on until the target is reached; once the run has
    been in the target and leaves it, the thread continues. At each stop in the
    target `policy(session, kind, frame)` returns the command to issue (a method name
    of the module, or None for no command). `trail` holds the target's stops as
    (kind, function, line) tuples, with the local `n` added for `fact`."""

    def __init__(self, mod, target, policy, **kw):
        self.mod = mod
        self.target_file = os.path.splitext(target.__file__)[0] + '.py'
        self.policy = policy
        self.trail = []
        self.outside = []
        self.entered = False
        self.recorder = vigiltest.Recorder(mod, on_stop=self.on_stop, **kw)

    def in_target(self, frame):
        return os.path.splitext(frame.f_code.co_filename)[0] + '.py' == self.target_file

    def on_stop(self, recorder, kind, frame):
        if not self.in_target(frame):
            self.outside.append((kind, frame.f_code.co_name))
            if self.entered or len(self.outside) > 50:
                self.mod.continue_run()
            else:
                self.mod.step_into()
            return
        self.entered = True
        entry = (kind, frame.f_code.co_name, frame.f_lineno)
        if frame.f_code.co_name == 'fact':
            entry += (frame.f_locals['n'],)
        self.trail.append(entry)
        command = self.policy(self, kind, frame) if len(self.trail) < 200 else 'continue_run'
        if command is not None:
            getattr(self.mod, command)()

    def run(self, func, *args):
        self.mod.start_trace()
        try:
            self.mod.step_into()
            return func(*args)
        finally:
            self.mod.stop_trace()


def script(*commands):
    """A policy issuing `commands` in order, then continue_run."""
    queue = list(commands)

    def policy(session, kind, frame):
        return queue.pop(0) if queue else 'continue_run'
    return policy


def always(command):
    return lambda session, kind, frame: command


class SteppingTests(vigiltest.IsolatedTestCase):
    MODULE = 'vigil22'

    def session(self, policy, **kw):
        self.mod = vigiltest.load(self.MODULE)
        self.target = load_target()
        return Session(self.mod, self.target, policy, **kw)

    def test_step_into_through_recursion_and_calls(self):
        s = self.session(always('step_into'))
        self.assertEqual(s.run(self.target.main), 19)
        self.assertEqual(s.trail, [
            ('line', 'main', L['M1']),
            ('line', 'fact', L['F_IF'], 3), ('line', 'fact', L['F_REC'], 3),
            ('line', 'fact', L['F_IF'], 2), ('line', 'fact', L['F_REC'], 2),
            ('line', 'fact', L['F_IF'], 1), ('line', 'fact', L['F_BASE'], 1),
            ('return', 'fact', L['F_BASE'], 1), ('return', 'fact', L['F_REC'], 2),
            ('return', 'fact', L['F_REC'], 3),
            ('line', 'main', L['M2']), ('line', 'helper', L['H1']), ('line', 'helper', L['H2']),
            ('return', 'helper', L['H2']),
            ('line', 'main', L['M3']), ('line', 'main', L['M4']), ('return', 'main', L['M4'])])

    def test_step_over_skips_called_functions_and_stops_at_return(self):
        s = self.session(always('step_over'))
        self.assertEqual(s.run(self.target.main), 19)
        self.assertEqual(s.trail, [
            ('line', 'main', L['M1']), ('line', 'main', L['M2']), ('line', 'main', L['M3']),
            ('line', 'main', L['M4']), ('return', 'main', L['M4'])])
        # Once main has returned, the first event in its caller stops (the walk meets
        # the bottom frame before the stop frame), outside the target.
        self.assertTrue(s.outside[-1][0] in ('line', 'return'), s.outside)

    def test_step_over_inside_recursion(self):
        # Into fact(3); step over its recursive line: the nested calls do not stop,
        # the next stop is fact(3)'s own return; then into main's next line.
        s = self.session(script('step_into', 'step_into', 'step_over', 'step_into'))
        s.run(self.target.main)
        self.assertEqual(s.trail[:5], [
            ('line', 'main', L['M1']), ('line', 'fact', L['F_IF'], 3), ('line', 'fact', L['F_REC'], 3),
            ('return', 'fact', L['F_REC'], 3), ('line', 'main', L['M2'])])
        self.assertEqual(len(s.trail), 5)

    def test_step_out_stops_at_return_then_in_caller(self):
        s = self.session(script('step_over', 'step_into', 'step_out', 'step_into'))
        self.assertEqual(s.run(self.target.main), 19)
        self.assertEqual(s.trail, [
            ('line', 'main', L['M1']), ('line', 'main', L['M2']), ('line', 'helper', L['H1']),
            ('return', 'helper', L['H2']), ('line', 'main', L['M3'])])

    def test_step_out_with_state_left_stops_at_caller_next_event(self):
        # No command at the return stop: the stop frame (the caller) still stops.
        s = self.session(script('step_into', 'step_into', 'step_into', 'step_out', None))
        s.run(self.target.main)
        self.assertEqual(s.trail, [
            ('line', 'main', L['M1']), ('line', 'fact', L['F_IF'], 3), ('line', 'fact', L['F_REC'], 3),
            ('line', 'fact', L['F_IF'], 2), ('return', 'fact', L['F_REC'], 2),
            ('return', 'fact', L['F_REC'], 3)])

    def test_continue_stops_only_at_breakpoint(self):
        s = self.session(always('continue_run'))
        s.mod.set_break(s.target_file, L['H2'], 1, 0, None, 0)
        self.assertEqual(s.run(self.target.main), 19)
        self.assertEqual(s.trail, [('line', 'main', L['M1']), ('line', 'helper', L['H2'])])

    def test_stop_from_running_code_stops_at_next_line(self):
        s = self.session(always('continue_run'))
        self.assertEqual(s.run(self.target.pauser, s.mod), 3)
        self.assertEqual(s.trail, [('line', 'pauser', L['P1']), ('line', 'pauser', L['P3'])])

    def test_step_out_sets_return_frame_of_inner_recursion(self):
        # step_out in fact(1): its own return stops (return frame), the lines of
        # fact(1) in between do not; continue then runs to the end.
        s = self.session(script('step_into', 'step_into', 'step_into', 'step_into', 'step_into',
                                'step_out', 'continue_run'))
        s.run(self.target.main)
        self.assertEqual(s.trail[5:], [('line', 'fact', L['F_IF'], 1), ('return', 'fact', L['F_BASE'], 1)])

    def test_return_stop_of_frame_left_by_exception(self):
        s = self.session(always('step_into'))
        self.assertEqual(s.run(self.target.catcher), 'boom')
        kinds = [(k, name) for (k, name, line) in s.trail]
        self.assertTrue(('return', 'raiser') in kinds, s.trail)
        self.assertTrue(('line', 'catcher', L['C4']) in s.trail, s.trail)
        self.assertEqual(s.trail[-1], ('return', 'catcher', L['C5']))
        self.assertEqual(sys.exc_info()[0], None)

    def test_stepping_commands_without_record_or_init(self):
        mod = vigiltest.load(self.MODULE)
        for name in ('step_into', 'step_over', 'step_out', 'continue_run', 'stop'):
            self.assertRaises(RuntimeError, getattr(mod, name))
        vigiltest.Recorder(mod)
        # Outside any callback the commands make the record they need; extra
        # positional arguments are ignored.
        self.assertEqual(mod.get_tracing(), 0)
        mod.step_over(1, 2)
        self.assertEqual(mod.get_tracing(), 1)
        for name in ('step_into', 'step_out', 'continue_run', 'stop'):
            self.assertEqual(getattr(mod, name)('ignored'), None)
        self.assertEqual(mod.get_threads(), [mod.get_current_tstate_id()])


class SteppingTestsSettrace(SteppingTests):
    """The same scenarios through sys.settrace (no native trace function)."""
    MODULE = 'vigil20'


BOTTOM_SCRIPT = r'''
import sys
import %(module)s as mod
log = []
def hooks(flag): pass
def idle(): pass
def stop(kind, frame):
    log.append((kind, frame.f_code.co_name, frame.f_lineno, mod.is_botframe(frame)))
    if len(log) == 1:
        mod.step_out()
    else:
        mod.continue_run()
def line_cb(frame, changed): stop('line', frame)
def return_cb(frame, changed): stop('return', frame)
def exc_cb(frame, info, changed): stop('exception', frame)
def quit_cb(): log.append(('quit',))
mod.init(0, 0, hooks, idle, line_cb, return_cb, exc_cb, quit_cb, None, __import__, None, {})
mod.set_autoquit(%(autoquit)d)
mod.start_trace()
mod.step_into()
a = 1
b = 2
mod.stop_trace()
sys.stdout.write(repr(log) + '\n')
'''


class BottomFrameTests(vigiltest.IsolatedTestCase):
    MODULE = 'vigil22'

    def run_script(self, autoquit=1):
        d = tempfile.mkdtemp(prefix='vigil-bottom-')
        path = vigiltest.write_file(d, 'bottom.py', BOTTOM_SCRIPT % {'module': self.MODULE, 'autoquit': autoquit})
        rc, out, err, timed_out = vigiltest.run_python([path], timeout=30)
        self.assertFalse(timed_out)
        self.assertEqual(rc, 0, err)
        return eval(out.strip().splitlines()[-1])

    def test_step_out_from_bottom_frame_stops_at_next_event(self):
        # The script's module frame has no caller: step_out leaves stop_frame None,
        # so the very next line stops.
        log = self.run_script()
        a_line = BOTTOM_SCRIPT.split('\n').index('a = 1') + 1
        self.assertEqual(log[:2], [('line', '<module>', a_line, 1), ('line', '<module>', a_line + 1, 1)])


class BottomFrameTestsSettrace(BottomFrameTests):
    MODULE = 'vigil20'


if __name__ == '__main__':
    vigiltest.main()
