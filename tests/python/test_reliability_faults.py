"""Faults: the server's code failing or misbehaving at every point where the tracer
calls it, and the debugged program never noticing.

Each scenario runs a small self-checking program under the tracer while one thing
goes wrong - a callback raising, a log file whose write and flush raise, stop_trace,
reset, destroy, init or stepping commands called from inside callbacks, stop_trace
while other threads wait for the tracer mutex, breakpoint conditions that raise, loop
until interrupted or start threads - and checks the documented outcome, that the
program computed what it computes untraced, that no exception is left pending (nor
sys.exc_info() changed inside an except block) and that errno is as the program set it.
"""
import __builtin__
import ctypes
import os
import signal
import sys
import tempfile
import thread
import threading
import time

import vigiltest

ORIG_IMPORT = __builtin__.__import__

PROGRAM = '''\
import ctypes
import sys
_errno = ctypes.CDLL(None).__errno_location
_errno.restype = ctypes.POINTER(ctypes.c_int)


def leaf(n):
    x = n * 2                                   # LEAF
    return x + 1


def middle(n):
    total = 0
    for i in range(n):
        total += leaf(i)                        # MIDDLE
    return total


def thrower(n):
    if n % 3 == 0:
        raise KeyError(n)                       # THROW
    return n


def run(n):
    """The program's own checks: the values below are what it computes untraced."""
    _errno().contents.value = 4242
    results = []
    try:
        raise ValueError('outer')
    except ValueError:
        results.append(middle(n))               # IN_EXCEPT
        results.append(sys.exc_info()[0].__name__)
    caught = 0
    for i in range(n):
        try:
            thrower(i)
        except KeyError:
            caught += 1
    results.append(caught)
    results.append(sys.exc_info()[0])
    results.append(_errno().contents.value)
    return results
'''

PyErr_Occurred = ctypes.pythonapi.PyErr_Occurred
PyErr_Occurred.restype = ctypes.c_void_p
PyErr_Occurred.argtypes = []


def line_of(marker):
    for i, line in enumerate(PROGRAM.splitlines()):
        if line.rstrip().endswith('# ' + marker):
            return i + 1
    raise KeyError(marker)


def expected(n):
    return [sum(2 * i + 1 for i in range(n)), 'ValueError', len([i for i in range(n) if i % 3 == 0]), KeyError, 4242]


def load_program():
    """The program module (written and imported once per process) and its file."""
    if 'faultprog' not in sys.modules:
        d = tempfile.mkdtemp(prefix='vigil-faults-')
        vigiltest.write_file(d, 'faultprog.py', PROGRAM)
        sys.path.insert(0, d)
    import faultprog
    return faultprog, faultprog.__file__.replace('.pyc', '.py')


def assert_nothing_pending(testcase):
    try:
        PyErr_Occurred()
    except BaseException, exc:
        testcase.fail('an exception was left pending: %r' % (exc,))


class Server(object):
    """Callbacks that record what they were called with and do what the scenario asks."""

    def __init__(self, mod, path, idle_period=0, exception_mode=0, log=None, **actions):
        self.mod = mod
        self.path = path
        self.calls = []
        self.actions = actions
        mod.init(idle_period, exception_mode, self.cb('hooks'), self.cb('idle'), self.cb('line'),
                 self.cb('return'), self.cb('exception'), self.cb('quit'), self.cb('import'),
                 ORIG_IMPORT, log, {})

    def cb(self, kind):
        def callback(*args):
            self.calls.append(kind)
            if kind == 'hooks':
                threading.settrace(self.mod.bootstrap_new_thread if args[0] else None)
            action = self.actions.get(kind)
            if action is not None:
                return action(self, *args)
            if kind in ('line', 'return', 'exception'):
                self.mod.continue_run()
        return callback

    def count(self, kind):
        return self.calls.count(kind)

    def __repr__(self):
        return 'calls: %r' % [c for c in self.calls if c != 'import']


def fail(server, *args):
    raise RuntimeError('server failure')


class CallbackFaultTests(vigiltest.IsolatedTestCase):

    def run_case(self, module, kind_to_fail, n=7):
        """One run of the program with the callback `kind_to_fail` raising every time."""
        mod = vigiltest.load(module)
        prog, path = load_program()
        actions = {kind_to_fail: fail}
        if kind_to_fail == 'return':
            # The breakpoint's callback steps out, so that the return stops.
            actions['line'] = lambda s, f, c: s.mod.step_out()
        mode = 1 if kind_to_fail == 'exception' else 0
        server = Server(mod, path, exception_mode=mode, idle_period=1 if kind_to_fail == 'idle' else 0,
                        **actions)
        if kind_to_fail in ('line', 'return'):
            mod.set_break(path, line_of('LEAF'), 1, 0, None, 0)
        mod.start_trace()
        result = prog.run(n)
        if kind_to_fail == 'import':
            import json  # a module not yet loaded: the import must work although import_cb raises
            self.assertTrue(hasattr(json, 'dumps'))
        if kind_to_fail == 'idle':
            deadline = time.time() + 2.5
            while time.time() < deadline:
                result = prog.run(n)
        mod.stop_trace()
        assert_nothing_pending(self)
        self.assertEqual(result, expected(n))
        return mod, server

    def test_stop_callbacks_that_raise_end_tracing_of_the_thread(self):
        for kind in ('line', 'return', 'exception'):
            mod, server = self.run_case('vigil22', kind)
            # The native entry removes the tracer from the thread at the first failure.
            self.assertEqual(server.count(kind), 1, (kind, server))
            self.assertEqual(sys.gettrace(), None)
            mod.destroy()

    def test_stop_callbacks_that_raise_in_the_settrace_build(self):
        # The Python-level entry stops tracing of the frame whose event failed.
        for kind in ('line', 'return', 'exception'):
            mod, server = self.run_case('vigil20', kind)
            self.assertTrue(server.count(kind) >= 1, (kind, server))

    def test_idle_quit_import_and_hooks_callbacks_that_raise_are_ignored(self):
        mod, server = self.run_case('vigil22', 'idle')
        self.assertTrue(server.count('idle') >= 1)
        for kind in ('import', 'hooks'):
            mod, server = self.run_case('vigil22', kind)
            self.assertTrue(server.count(kind) >= 1, (kind, server))
        # quit_cb: the bottom frame of a thread returns (autoquit), and tracing goes on.
        mod = vigiltest.load()
        prog, path = load_program()
        server = Server(mod, path, quit=fail)
        mod.set_break(path, line_of('LEAF'), 1, 0, None, 0)
        mod.start_trace()
        out = []
        t = threading.Thread(target=lambda: out.append(prog.run(4)))
        t.start()
        t.join()
        self.assertEqual(out, [expected(4)])
        # join() returns before the thread's bottom frame (threading's bootstrap) has
        # returned: its quit call may come a moment later.
        deadline = time.time() + 10
        while server.count('quit') < 1 and time.time() < deadline:
            time.sleep(0.01)
        self.assertTrue(server.count('quit') >= 1)
        lines_before = server.count('line')
        self.assertEqual(prog.run(4), expected(4))
        self.assertTrue(server.count('line') > lines_before, 'tracing ended after quit_cb raised')
        mod.stop_trace()
        assert_nothing_pending(self)

    def test_debug_thread_cb_that_raises_debugs_the_thread(self):
        mod = vigiltest.load()
        prog, path = load_program()
        server = Server(mod, path)
        asked = []

        def policy(ident):
            asked.append(ident)
            raise RuntimeError('policy fails')
        mod.set_debug_thread_cb(policy)
        mod.set_break(path, line_of('LEAF'), 1, 0, None, 0)
        mod.start_trace()
        out = []
        workers = [threading.Thread(target=lambda: out.append(prog.run(3))) for _ in range(3)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        mod.stop_trace()
        self.assertEqual(out, [expected(3)] * 3)
        self.assertEqual(server.count('line'), 3 * 3)
        # Asked once per thread (idents of ended threads may be reused by later ones).
        self.assertTrue(1 <= len(asked) <= 4, asked)
        assert_nothing_pending(self)


class BadLogFile(object):
    """A log file whose write and flush raise (or call back into the tracer)."""

    def __init__(self, mod, how):
        self.mod = mod
        self.how = how
        self.writes = 0
        self.refusals = []

    def write(self, text):
        self.writes += 1
        if self.how == 'raise':
            raise IOError('disk full')
        if self.how == 'reenter':
            # The write runs in the middle of some operation of the tracer: calls back
            # into it are refused rather than allowed to see a half-done state.
            for call in (self.mod.get_threads, self.mod.clear_all_breaks, self.mod.step_into,
                         lambda: self.mod.set_break('/nowhere/x.py', 1, 1, 0, None, 0),
                         lambda: self.mod.init(0, 0, len, len, len, len, len, len, None, len, None, {})):
                try:
                    call()
                    self.refusals.append(None)
                except RuntimeError:
                    self.refusals.append(RuntimeError)
            raise ValueError('after re-entering')
        if self.how == 'exit':
            raise SystemExit(9)

    def flush(self):
        if self.how in ('raise', 'reenter'):
            raise IOError('flush failed')
        if self.how == 'exit':
            raise KeyboardInterrupt


class LogFaultTests(vigiltest.IsolatedTestCase):

    def test_log_file_whose_write_and_flush_raise(self):
        # (The first init with the re-entering log writes while its state is half built.)
        for how in ('reenter', 'raise', 'exit'):
            # A KeyboardInterrupt from the log is the program's SIGINT when a handler of
            # its could have raised it (it goes back to the program); here none could.
            signal.signal(signal.SIGINT, signal.SIG_IGN if how == 'exit' else signal.default_int_handler)
            mod = vigiltest.load()
            prog, path = load_program()
            log = BadLogFile(mod, how)
            server = Server(mod, path, exception_mode=2, log=log)
            mod.set_break(path, line_of('LEAF'), 1, 0, 'n >= 0', 0)
            mod.set_break(path, line_of('MIDDLE'), 1, 1, None, 0)
            mod.start_trace()
            result = prog.run(5)
            mod.stop_trace()
            assert_nothing_pending(self)
            self.assertEqual(result, expected(5))
            self.assertTrue(log.writes > 10, (how, log.writes))
            self.assertEqual(set(log.refusals), set([RuntimeError]) if how == 'reenter' else set())
            self.assertEqual(server.count('line'), 5 + 1, (how, server))
            mod.destroy()


class CommandsInCallbacksTests(vigiltest.IsolatedTestCase):

    def run_with(self, n=6, breaks=('LEAF',), exception_mode=0, threads=0, **actions):
        mod = vigiltest.load()
        prog, path = load_program()
        server = Server(mod, path, exception_mode=exception_mode, **actions)
        for marker in breaks:
            mod.set_break(path, line_of(marker), 1, 0, None, 0)
        mod.start_trace()
        out = []
        workers = [threading.Thread(target=lambda: out.append(prog.run(n))) for _ in range(threads)]
        for t in workers:
            t.start()
        out.append(prog.run(n))
        for t in workers:
            t.join()
        assert_nothing_pending(self)
        self.assertEqual(out, [expected(n)] * (threads + 1))
        return mod, server, path

    def test_stop_trace_reset_and_destroy_inside_a_line_callback(self):
        for command in ('stop_trace', 'reset', 'destroy'):
            def act(s, frame, changed, command=command):
                getattr(s.mod, command)()
            mod, server, path = self.run_with(line=act)
            self.assertEqual(server.count('line'), 1, (command, server))
            self.assertEqual(sys.gettrace(), None)
            if command != 'stop_trace':
                self.assertEqual(mod.get_file_breaks(path), [])

    def test_reset_inside_exception_and_return_callbacks(self):
        mod, server, path = self.run_with(exception_mode=1, breaks=(), exception=lambda s, *a: s.mod.reset())
        self.assertEqual(server.count('exception'), 1)

        def out(s, frame, changed):
            s.mod.step_out()
        mod, server, path = self.run_with(line=out, breaks=('LEAF',), **{'return': lambda s, *a: s.mod.reset()})
        self.assertEqual(server.count('return'), 1)

    def test_init_inside_a_callback_keeps_the_tracer_usable(self):
        # A server that re-initialises from a stop: the thread that re-initialised still
        # holds the tracer mutex; it must be released, or every later event would wait.
        def reinit(s, frame, changed):
            if s.count('line') == 1:
                s.mod.init(0, 0, s.cb('hooks'), s.cb('idle'), s.cb('line'), s.cb('return'),
                           s.cb('exception'), s.cb('quit'), None, ORIG_IMPORT, None, {})
                s.mod.set_break(s.path, line_of('LEAF'), 1, 0, None, 0)
                s.mod.start_trace()
            s.mod.continue_run()
        mod, server, path = self.run_with(line=reinit, threads=2)
        self.assertTrue(server.count('line') > 1, server)
        mod.stop_trace()

    def test_stepping_commands_from_every_callback(self):
        commands = ('step_into', 'step_over', 'step_out', 'continue_run', 'stop')
        for i, command in enumerate(commands):
            limit = [40]

            def act(s, *args, **kw):
                limit[0] -= 1
                if limit[0] > 0:
                    getattr(s.mod, command)()
                else:
                    s.mod.continue_run()
            other = commands[(i + 1) % len(commands)]

            def act_other(s, *args):
                getattr(s.mod, other)()
            mod, server, path = self.run_with(
                exception_mode=1, line=act, exception=act, idle=act_other, quit=act_other,
                **{'return': act, 'import': act_other})
            self.assertTrue(server.count('line') >= 1, (command, server))
            mod.stop_trace()

    def test_stop_trace_while_other_threads_wait_for_the_mutex(self):
        nthreads = 6
        mod = vigiltest.load()
        prog, path = load_program()
        waited = []

        def first_stop(s, frame, changed):
            if s.count('line') == 1:
                me = s.mod.get_current_tstate_id()
                deadline = time.time() + 20
                # Every other thread reaches the tracer and waits for the mutex: its
                # current frame is published while it waits.
                while time.time() < deadline:
                    waiting = [tid for tid in s.mod.get_threads() if tid != me
                               and s.mod.get_curr_frame(tid) is not None]
                    # The main thread joins the workers in traced code: it waits too.
                    if len(waiting) >= nthreads:
                        break
                    time.sleep(0.01)
                waited.append(len(waiting))
                s.mod.stop_trace()
            s.mod.continue_run()
        server = Server(mod, path, line=first_stop)
        mod.set_break(path, line_of('LEAF'), 1, 0, None, 0)
        mod.start_trace()
        go = []
        out = []

        def worker():
            # A spin on a plain flag, not an Event: a thread woken from an Event holds
            # its lock while it re-enters traced code, so the others would wait for
            # that lock instead of at the tracer.
            while not go:
                time.sleep(0.001)
            out.append(prog.run(5))
        workers = [threading.Thread(target=worker) for _ in range(nthreads)]
        for t in workers:
            t.start()
        go.append(True)
        for t in workers:
            t.join(30)
            self.assertFalse(t.is_alive(), 'a thread never got past the tracer')
        self.assertEqual(waited, [nthreads])
        self.assertEqual(out, [expected(5)] * nthreads)
        self.assertEqual(server.count('line'), 1, server)
        assert_nothing_pending(self)


class ConditionFaultTests(vigiltest.IsolatedTestCase):

    def run_condition(self, cond, n=5, module='vigil22'):
        mod = vigiltest.load(module)
        prog, path = load_program()
        server = Server(mod, path)
        mod.set_break(path, line_of('LEAF'), 1, 0, cond, 0)
        mod.start_trace()
        result = prog.run(n)
        mod.stop_trace()
        assert_nothing_pending(self)
        self.assertEqual(result, expected(n))
        return mod, server, path

    CONDITION_ERRORS = ('1/0', 'undefined_name', 'sys.exit(3)', '(_ for _ in ()).throw(KeyboardInterrupt)',
                        '[][5]', 'n ==')

    def check_condition_errors(self, module):
        for cond in self.CONDITION_ERRORS:
            mod, server, path = self.run_condition(cond, module=module)
            # A condition error stops the program at every arrival; the error is
            # discarded (compile errors included).
            self.assertEqual(server.count('line'), 5, (cond, module, server))

    def test_condition_that_raises_stops_silently(self):
        self.check_condition_errors('vigil22')
        # A condition that cannot be passed as text is refused when it is set.
        mod = vigiltest.load()
        self.assertRaises(TypeError, mod.set_break, 'x.py', 1, 1, 0, 'a\0b', 0)

    def test_condition_that_raises_in_the_settrace_build(self):
        self.check_condition_errors('vigil20')

    def test_condition_that_loops_until_interrupted(self):
        # The condition never ends by itself; an untraced watchdog thread interrupts the
        # main thread, which makes the condition raise: the program stops there once
        # and then runs on, the KeyboardInterrupt discarded with the condition's error.
        fired = []

        def watchdog():
            time.sleep(0.5)
            fired.append(time.time())
            thread.interrupt_main()
        thread.start_new_thread(watchdog, ())
        mod, server, path = self.run_condition('n == 0 and sum(1 for _ in iter(int, 1))')
        self.assertEqual(len(fired), 1)
        self.assertEqual(server.count('line'), 1, server)

    def test_condition_that_starts_threads_and_changes_breakpoints(self):
        # The started thread runs Python code that reaches the breakpoint's line too
        # (while the condition's thread holds the tracer) and finishes; the condition
        # also clears and sets breakpoints while the walk stands on its record.
        box = []
        __builtin__._vigil_box = box

        def child():
            import faultprog
            box.append(faultprog.leaf(100))
        __builtin__._vigil_child = child
        cond = ('__import__("thread").start_new_thread(_vigil_child, ()) is None and '
                '__import__("vigil22").clear_all_breaks() is None and '
                '__import__("vigil22").set_break(__import__("faultprog").__file__, n + 900, 1, 0, "1/0", 0) > 0 '
                'and n % 2 == 0')
        mod, server, path = self.run_condition(cond, n=6)
        deadline = time.time() + 10
        while len(box) < 1 and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(box[:1], [201])
        # The first arrival cleared its own breakpoint: the condition's answer no longer counts.
        self.assertEqual(server.count('line'), 0, server)


if __name__ == '__main__':
    vigiltest.main()
