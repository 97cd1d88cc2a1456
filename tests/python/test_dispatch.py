"""Trace dispatch: the gate, idle accounting, callbacks that fail, errno, the
bottom frame and the quit callback, the Python-level entry point."""
import ctypes
import os
import signal
import StringIO
import sys
import tempfile
import thread
import threading
import time

import vigiltest
from test_stepping import Session, always, load_target, markers, script

TARGET = '''\
import ctypes
import sys
import time
_errno = ctypes.CDLL(None).__errno_location
_errno.restype = ctypes.POINTER(ctypes.c_int)

def body():
    a = 1                                       # B1
    b = a + 1                                   # B2
    c = b + 1                                   # B3
    return (a, b, c, sys.exc_info()[0])         # B4

def errno_body():
    _errno().contents.value = 4242              # E1
    x = 1                                       # E2
    y = x + 1                                   # E3
    return _errno().contents.value              # E4

def spin(flag, limit, deadline):
    n = 0
    while not flag and n < limit and time.time() < deadline:    # S1
        n += 1                                                  # S2
    return n
'''
L = markers(TARGET)

_errno_location = ctypes.CDLL(None).__errno_location
_errno_location.restype = ctypes.POINTER(ctypes.c_int)


def set_errno(value):
    _errno_location().contents.value = value


def get_errno():
    return _errno_location().contents.value


def raise_in_callback(session, kind, frame):
    raise RuntimeError('server failure')


def interrupted_in_callback(session, kind, frame):
    """The program's SIGINT arriving while the server's first callback runs: Python
    runs the program's handler at the callback's next bytecode check."""
    if len(session.trail) == 1:
        session.mod.step_into()
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(3):
            pass
    return 'step_into'


class DispatchTests(vigiltest.IsolatedTestCase):
    MODULE = 'vigil22'

    def setUp(self):
        self.mod = vigiltest.load(self.MODULE)
        self.target = load_target(TARGET, 'dispatchtarget')
        self.native = self.MODULE == 'vigil22'

    def test_no_stop_without_stepping_state_or_breakpoint(self):
        log = StringIO.StringIO()
        s = Session(self.mod, self.target, always('continue_run'), log=log)
        self.mod.start_trace()
        try:
            self.mod.continue_run()
            result = self.target.body()
        finally:
            self.mod.stop_trace()
        self.assertEqual(result, (1, 2, 3, None))
        self.assertEqual(s.trail, [])
        self.assertTrue('Not stopping here because stop_frame == NULL\n' in log.getvalue())

    def test_callbacks_get_frame_and_changed_lists_and_curr_frame_is_published(self):
        seen = []

        def policy(session, kind, frame):
            me = self.mod.get_current_tstate_id()
            seen.append((self.mod.get_curr_frame(me) is frame, session.recorder.changed[-1]))
            return 'step_into'
        s = Session(self.mod, self.target, policy)
        self.assertEqual(s.run(self.target.body), (1, 2, 3, None))
        self.assertEqual(len(seen), 5)  # four lines and the return
        for same, changed in seen:
            self.assertTrue(same)
            self.assertTrue(isinstance(changed, tuple) and len(changed) == 2, changed)
            self.assertTrue(isinstance(changed[0], list) and isinstance(changed[1], list), changed)
        # Between events the thread is running: no current frame.
        self.assertEqual(self.mod.get_curr_frame(self.mod.get_current_tstate_id()), None)

    def test_raising_line_callback_ends_tracing_and_is_cleared(self):
        log = StringIO.StringIO()
        s = Session(self.mod, self.target, raise_in_callback, log=log)
        self.mod.start_trace()
        self.mod.step_into()
        result = self.target.body()
        after_trace = sys.gettrace()
        here_trace = sys._getframe().f_trace
        self.mod.stop_trace()
        # The program goes on undisturbed: no exception reaches it.
        self.assertEqual(result, (1, 2, 3, None))
        self.assertEqual(s.trail, [('line', 'body', L['B1'])])
        text = log.getvalue()
        self.assertTrue('RuntimeError; exception cleared' in text, text)
        if self.native:
            # The whole thread is no longer traced.
            self.assertEqual(after_trace, None)
            self.assertEqual(here_trace, None)
            self.assertEqual(s.outside, [('line', 'test_raising_line_callback_ends_tracing_and_is_cleared')])
            self.assertTrue('TRACER LINE STOPPED TRACER\n' in text)
        else:
            # Only the frame is no longer traced; the caller still is.
            self.assertTrue(after_trace is self.mod.trace_dispatch)
            self.assertTrue(here_trace is self.mod.trace_dispatch)
            self.assertTrue('LINE BORKED\n' in text)

    def test_program_sigint_in_a_callback_goes_back_to_the_program(self):
        """Not the server's failure: the KeyboardInterrupt is the program's, raised at its
        next check of signals (in B1's line, or B2's: B1 runs no instruction that checks),
        and tracing goes on. With SIGINT ignored no handler could have raised it:
        discarded as any other."""
        signal.signal(signal.SIGINT, signal.default_int_handler)
        # A real file: a log of Python code would run (and discard) the interrupt itself.
        log = tempfile.TemporaryFile()
        s = Session(self.mod, self.target, interrupted_in_callback, log=log)
        self.mod.start_trace()
        self.mod.step_into()
        try:
            self.target.body()
            got = None
        except KeyboardInterrupt:
            got = sys.exc_info()[2]
        still_traced = sys.gettrace() is not None if self.native else \
            sys._getframe().f_trace is self.mod.trace_dispatch
        self.mod.stop_trace()
        self.assertNotEqual(got, None, 'the program got no KeyboardInterrupt')
        while got.tb_next is not None:
            got = got.tb_next
        self.assertEqual(got.tb_frame.f_code.co_name, 'body')
        self.assertIn(got.tb_lineno, (L['B1'], L['B2']))
        self.assertEqual(s.trail[0], ('line', 'body', L['B1']))
        self.assertTrue(still_traced)
        log.seek(0)
        text = log.read()
        self.assertFalse('STOPPED TRACER' in text or 'BORKED' in text, text)

        signal.signal(signal.SIGINT, signal.SIG_IGN)
        sys.exc_clear()  # the interrupt caught above
        s.trail, s.entered = [], False
        s.policy = lambda session, kind, frame: (_ for _ in ()).throw(KeyboardInterrupt())
        self.mod.start_trace()
        self.mod.step_into()
        result = self.target.body()
        self.mod.stop_trace()
        self.assertEqual(result, (1, 2, 3, None))
        log.seek(0)
        text = log.read()
        self.assertTrue('KeyboardInterrupt; exception cleared' in text, text[-2000:])

    def test_reset_inside_a_callback(self):
        # The server may reset the core while stopped: the event ends without
        # touching the freed thread records, and leaves the table empty.
        def policy(session, kind, frame):
            self.mod.reset()
        s = Session(self.mod, self.target, policy)
        self.assertEqual(s.run(self.target.body), (1, 2, 3, None))
        self.assertEqual(s.trail, [('line', 'body', L['B1'])])
        self.assertEqual(self.mod.get_tracing(), 0)
        self.assertEqual(sys.gettrace(), None)

    def test_errno_unchanged_across_stops(self):
        self.assertEqual(self.target.errno_body(), 4242)  # the interpreter keeps it

        def policy(session, kind, frame):
            try:
                os.stat('/nonexistent/vigil/file')  # the callback's own errno: ENOENT
            except OSError:
                pass
            return 'step_into'
        s = Session(self.mod, self.target, policy)
        self.assertEqual(s.run(self.target.errno_body), 4242)
        self.assertTrue(('line', 'errno_body', L['E4']) in s.trail, s.trail)

    def test_events_inside_a_callback_are_ignored(self):
        if not self.native:
            return  # the Python-level entry gets no events from the callback's new frames
        log = StringIO.StringIO()
        inner = []

        def policy(session, kind, frame):
            if len(session.trail) == 1:
                # Let the interpreter report this callback's own lines: they reach the
                # tracer on the thread that holds the mutex and are ignored.
                self.mod.add_to_tstate_tracing(-1)
                try:
                    set_errno(5151)
                    x = 1
                    x += 1
                    inner.append(get_errno())
                finally:
                    self.mod.add_to_tstate_tracing(1)
            return 'step_into'
        s = Session(self.mod, self.target, policy, log=log)
        s.run(self.target.body)
        self.assertEqual(inner, [5151])
        self.assertTrue('recursive c_dispatch\n' in log.getvalue())
        self.assertEqual([e[0] for e in s.trail], ['line'] * 4 + ['return'])

    def test_idle_callback_period_and_stop_from_idle(self):
        idles = []
        flag = []

        class Server(vigiltest.Recorder):
            def idle_cb(rec):
                idles.append(time.time())
                if len(idles) == 2:
                    self.mod.stop()

        stops = []

        def on_stop(rec, kind, frame):
            stops.append((kind, frame.f_code.co_name, frame.f_lineno))
            flag.append(1)
            self.mod.continue_run()
        Server(self.mod, on_stop=on_stop, idle_period=1)
        start = time.time()
        self.mod.start_trace()
        try:
            self.target.spin(flag, 10 ** 9, start + 20)
        finally:
            self.mod.stop_trace()
        elapsed = time.time() - start
        self.assertTrue(flag, 'the idle callback never stopped the loop')
        # The stop happens at the event during which the idle callback ran.
        self.assertEqual(len(stops), 1)
        self.assertEqual(stops[0][:2], ('line', 'spin'))
        self.assertTrue(stops[0][2] in (L['S1'], L['S2']), stops)
        # At most one idle call per period (the first one comes at once).
        self.assertEqual(len(idles), 2)
        self.assertTrue(idles[1] - idles[0] >= 0.5, idles)
        self.assertTrue(elapsed >= 1.0)

    def test_idle_period_zero_never_calls_idle(self):
        r = vigiltest.Recorder(self.mod, idle_period=0)
        self.mod.start_trace()
        try:
            self.target.spin([], 20000, time.time() + 20)
        finally:
            self.mod.stop_trace()
        self.assertEqual([e for e in r.events if e == ('idle',)], [])

    def test_failing_idle_callback_does_not_end_tracing(self):
        class Server(vigiltest.Recorder):
            def idle_cb(rec):
                rec.events.append(('idle',))
                raise ValueError('idle failure')

        stops = []
        Server(self.mod, on_stop=lambda rec, kind, frame: (stops.append(frame.f_lineno),
                                                           self.mod.step_into()), idle_period=1)
        self.mod.start_trace()
        try:
            self.target.spin([], 500, time.time() + 20)
            self.mod.step_into()
            self.target.body()
        finally:
            self.mod.stop_trace()
        self.assertTrue(L['B4'] in stops, stops)
        self.assertEqual(sys.exc_info()[0], None)

    def test_python_level_entry_hands_over_to_native_entry(self):
        # A thread with the module's trace_dispatch as its Python trace function:
        # its first processed event installs the tracer and, in the native build,
        # gives it c_dispatch.
        stops = []
        r = vigiltest.Recorder(self.mod, on_stop=lambda rec, kind, frame: (
            stops.append((kind, frame.f_code.co_name, frame.f_lineno, thread.get_ident())),
            self.mod.continue_run()))
        done = threading.Event()
        out = {}

        settrace = sys.settrace  # the interpreter's: the program took it before tracing

        def worker():
            settrace(self.mod.trace_dispatch)
            out['result'] = self.call_with_stop()
            out['trace'] = sys.gettrace()
            # Frames the Python-level entry sees get it as their f_trace; the native
            # entry needs none.
            out['frame_trace'] = (lambda: sys._getframe().f_trace)()
            sys.settrace(None)
            out['ident'] = thread.get_ident()
            done.set()
        self.mod.start_trace()
        try:
            thread.start_new_thread(worker, ())
            self.assertTrue(done.wait(20))
        finally:
            self.mod.stop_trace()
        self.assertEqual(out['result'], 3)
        self.assertEqual(stops, [('line', 'call_with_stop', self.stop_line, out['ident'])])
        self.assertTrue(out['trace'] is self.mod.trace_dispatch)
        if self.native:
            self.assertTrue(out['frame_trace'] is None)
        else:
            self.assertTrue(out['frame_trace'] is self.mod.trace_dispatch)

    def call_with_stop(self):
        self.mod.stop()
        a = 1; self.__class__.stop_line = sys._getframe().f_lineno  # noqa: E702
        return a + 2

    def test_trace_dispatch_arguments_and_use_before_init(self):
        frame = sys._getframe()
        self.assertEqual(self.mod.trace_dispatch(frame, 'line', None), None)  # before init: nothing
        self.assertEqual(self.mod.bootstrap_new_thread(frame, 'line', None), None)
        self.assertRaises(TypeError, self.mod.trace_dispatch, frame, 'line')
        vigiltest.Recorder(self.mod)
        self.assertRaises(TypeError, self.mod.trace_dispatch)
        # Not tracing: the event is not processed and the frame stops being traced.
        self.assertEqual(self.mod.trace_dispatch(frame, 'line', None), None)
        self.assertEqual(self.mod.trace_dispatch(frame, 'bogus', None), None)


class DispatchTestsSettrace(DispatchTests):
    MODULE = 'vigil20'


QUIT_SCRIPT = r'''
import sys
import %(module)s as mod
def quit_cb():
    try:
        where = sys._getframe(1).f_code.co_name
    except ValueError:
        where = 'exit'
    sys.stdout.write('QUIT %%s\n' %% where)
def ignore(*args): mod.continue_run()
mod.init(0, 0, ignore, ignore, ignore, ignore, ignore, quit_cb, None, __import__, None, {})
mod.set_autoquit(%(autoquit)d)
mod.start_trace()
x = 1
sys.stdout.write('END\n')
'''


class BottomFrameQuitTests(vigiltest.IsolatedTestCase):
    MODULE = 'vigil22'

    def run_script(self, autoquit):
        d = tempfile.mkdtemp(prefix='vigil-quit-')
        path = vigiltest.write_file(d, 'quitter.py', QUIT_SCRIPT % {'module': self.MODULE, 'autoquit': autoquit})
        rc, out, err, timed_out = vigiltest.run_python([path], timeout=30)
        self.assertFalse(timed_out)
        self.assertEqual(rc, 0, err)
        return out.splitlines()

    def test_bottom_frame_return_calls_quit_with_autoquit(self):
        lines = self.run_script(1)
        self.assertEqual(lines[:2], ['END', 'QUIT <module>'])

    def test_bottom_frame_return_without_autoquit(self):
        lines = self.run_script(0)
        self.assertEqual(lines[0], 'END')
        self.assertFalse('QUIT <module>' in lines, lines)


class BottomFrameQuitTestsSettrace(BottomFrameQuitTests):
    MODULE = 'vigil20'


if __name__ == '__main__':
    vigiltest.main()
