"""Tracer lifecycle through the Python API: init's argument checks, reset and destroy,
the setters, methods used before init, and the exit function: sys.exitfunc saved,
chained and given back, at a manual call and at real interpreter exit."""
import __builtin__
import os
import StringIO
import sys
import tempfile

import vigiltest

ORIG_IMPORT = __builtin__.__import__


def noop(*args):
    return None


class DictSub(dict):
    pass


def init_args(**over):
    """init's twelve arguments, all valid, with `over` replacing some by name."""
    names = ('idle_period', 'exception_mode', 'install_thread_hooks_cb', 'idle_cb', 'line_cb',
             'return_cb', 'exception_cb', 'quit_cb', 'import_cb', 'default_import', 'dprintf_file',
             'internal_modules_map')
    values = dict(idle_period=0, exception_mode=0, install_thread_hooks_cb=noop, idle_cb=noop,
                  line_cb=noop, return_cb=noop, exception_cb=noop, quit_cb=noop, import_cb=None,
                  default_import=ORIG_IMPORT, dprintf_file=None, internal_modules_map={})
    values.update(over)
    return tuple(values[n] for n in names)


class LifecycleTests(vigiltest.IsolatedTestCase):

    def assert_init_error(self, mod, message, **over):
        try:
            mod.init(*init_args(**over))
        except TypeError as exc:
            self.assertEqual(str(exc), message)
        else:
            self.fail('init accepted %r' % (over,))

    def test_init_checks_in_order(self):
        mod = vigiltest.load()
        bad = 5
        self.assert_init_error(mod, 'install_thread_hooks_cb must be callable', install_thread_hooks_cb=bad,
                               quit_cb=bad)
        self.assert_init_error(mod, 'idle_cb must be callable', idle_cb=bad, line_cb=bad)
        self.assert_init_error(mod, 'line_cb must be callable', line_cb=bad, internal_modules_map=[])
        self.assert_init_error(mod, 'return_cb must be callable', return_cb=bad)
        self.assert_init_error(mod, 'exception_cb must be callable', exception_cb=bad)
        self.assert_init_error(mod, 'quit_cb must be callable', quit_cb=bad)
        self.assert_init_error(mod, 'import_cb must be None or callable', import_cb=bad)
        self.assert_init_error(mod, 'default_import must be callable', default_import=None)
        self.assert_init_error(mod, 'internal_modules_map must be a dict', internal_modules_map=[])
        self.assertRaises(TypeError, mod.init, *init_args(idle_period='x'))
        # No check has changed anything: nothing is initialised yet.
        self.assertRaises(RuntimeError, mod.reset)
        self.assertFalse(isinstance(getattr(sys, 'exitfunc', None), type(mod.init)))

        # Only the build for the newest interpreter accepts dict subtypes.
        if mod.__name__ == 'vigil22':
            self.assertIsNone(mod.init(*init_args(internal_modules_map=DictSub())))
        else:
            self.assert_init_error(mod, 'internal_modules_map must be a dict', internal_modules_map=DictSub())
        self.assertIsNone(mod.init(*init_args(dprintf_file=object(), import_cb=noop)))
        self.assertIsNone(mod.init(*init_args()))

    def test_failed_checks_keep_the_previous_init(self):
        mod = vigiltest.load()
        quit_cb = lambda: None
        mod.init(*init_args(quit_cb=quit_cb))
        refs = sys.getrefcount(quit_cb)
        other = lambda: None
        self.assertRaises(TypeError, mod.init, *init_args(quit_cb=other, idle_cb=5))
        self.assertEqual(sys.getrefcount(quit_cb), refs)
        self.assertEqual(sys.getrefcount(other), 2)
        # A default import equal to our own hook would forward every import to itself.
        self.assertRaises(AssertionError, mod.init, *init_args(quit_cb=other,
                                                               default_import=mod.quilldb_import_hook))
        self.assertEqual(sys.getrefcount(quit_cb), refs)
        self.assertEqual(sys.getrefcount(other), 2)
        import colorsys  # imports still reach the real import
        self.assertTrue(colorsys.rgb_to_hsv)

    def test_repeated_init_releases_previous_references(self):
        mod = vigiltest.load()
        cbs = [lambda *a: None for _ in range(8)]
        internal = {}
        before = [sys.getrefcount(c) for c in cbs] + [sys.getrefcount(internal)]
        mod.init(*init_args(install_thread_hooks_cb=cbs[0], idle_cb=cbs[1], line_cb=cbs[2], return_cb=cbs[3],
                            exception_cb=cbs[4], quit_cb=cbs[5], import_cb=cbs[6], internal_modules_map=internal))
        mod.set_debug_thread_cb(cbs[7])
        held = [sys.getrefcount(c) for c in cbs] + [sys.getrefcount(internal)]
        self.assertEqual(held, [n + 1 for n in before])
        mod.init(*init_args())
        self.assertEqual([sys.getrefcount(c) for c in cbs] + [sys.getrefcount(internal)], before)

    def test_methods_before_init(self):
        mod = vigiltest.load()
        for name, args in (('reset', ()), ('destroy', ()), ('set_autoquit', (0,)), ('set_idle_period', (1,)),
                           ('set_debug_all_threads', (0,)), ('set_debug_thread_cb', (noop,)),
                           ('exiting_on_exception', ())):
            try:
                getattr(mod, name)(*args)
            except RuntimeError as exc:
                self.assertEqual(str(exc), 'tracer is not initialized')
            else:
                self.fail('%s worked before init' % name)
        # A bad argument is still reported as such.
        self.assertRaises(TypeError, mod.set_autoquit)
        # These do not use the tracer state.
        self.assertIsInstance(mod.get_current_tstate_id(), (int, long))
        self.assertIsNone(mod.get_thread_ident_for_tstate_id(0))
        self.assertIsNone(mod.exitfunc())

    def test_setters_and_reset(self):
        mod = vigiltest.load()
        mod.init(*init_args())
        policy = lambda ident: 1
        self.assertIsNone(mod.set_debug_thread_cb(policy))
        self.assertEqual(sys.getrefcount(policy), 3)
        other = lambda ident: 0
        self.assertRaises(TypeError, mod.set_debug_thread_cb, other, other)
        self.assertEqual(sys.getrefcount(policy), 3)  # the old one stays
        self.assertIsNone(mod.set_debug_thread_cb(other))
        self.assertEqual(sys.getrefcount(policy), 2)
        self.assertEqual(sys.getrefcount(other), 3)
        self.assertIsNone(mod.set_autoquit(0))
        self.assertIsNone(mod.set_idle_period(7))
        self.assertIsNone(mod.set_debug_all_threads(0))
        self.assertRaises(TypeError, mod.set_idle_period, 'x')
        self.assertIsNone(mod.reset())
        self.assertEqual(sys.getrefcount(other), 2)  # the policy callback is gone
        self.assertEqual(mod.exiting_on_exception(), 0)
        self.assertEqual(sys.exitfunc, mod.exitfunc)  # reset keeps the exit hook

    def test_destroy_gives_back_exitfunc(self):
        mod = vigiltest.load()
        import atexit
        ran = []
        atexit.register(lambda: ran.append('early'))
        runner = sys.exitfunc
        quit_cb = lambda: ran.append('quit')
        mod.init(*init_args(quit_cb=quit_cb))
        self.assertEqual(sys.exitfunc, mod.exitfunc)
        atexit.register(lambda: ran.append('late'))
        mod.destroy()
        self.assertIs(sys.exitfunc, runner)
        self.assertEqual(sys.getrefcount(quit_cb), 3)  # destroy keeps the callbacks
        mod.destroy()  # a second destroy leaves the program's exit function in place
        self.assertIs(sys.exitfunc, runner)
        sys.exitfunc()
        self.assertEqual(ran, ['late', 'early'])

    def test_manual_exitfunc_chains_once(self):
        mod = vigiltest.load()
        import atexit  # so that what init saves is exactly the function set below
        ran = []
        sys.exitfunc = lambda: ran.append('previous')
        mod.init(*init_args(quit_cb=lambda: ran.append('quit')))
        self.assertIsNone(mod.exitfunc())
        self.assertEqual(ran, ['quit', 'previous'])
        self.assertIsNone(mod.exitfunc())
        self.assertEqual(ran, ['quit', 'previous', 'quit'])
        mod.destroy()  # the previous function was used up: sys.exitfunc is removed
        self.assertFalse(hasattr(sys, 'exitfunc'))

    def test_repeated_init_keeps_the_exit_chain(self):
        mod = vigiltest.load()
        import atexit
        ran = []
        sys.exitfunc = lambda: ran.append('previous')
        mod.init(*init_args(quit_cb=lambda: ran.append('quit1')))
        mod.init(*init_args(quit_cb=lambda: ran.append('quit2')))
        mod.exitfunc()
        self.assertEqual(ran, ['quit2', 'previous'])

    def test_exitfunc_failures(self):
        mod = vigiltest.load()
        import atexit
        ran = []

        def previous():
            ran.append('previous')
            raise ValueError('boom')

        def quit_cb():
            ran.append('quit')
            raise KeyError('quit failed')
        sys.exitfunc = previous
        mod.init(*init_args(quit_cb=quit_cb))
        err = StringIO.StringIO()
        saved, sys.stderr = sys.stderr, err
        try:
            self.assertIsNone(mod.exitfunc())
        finally:
            sys.stderr = saved
        self.assertEqual(ran, ['quit', 'previous'])
        text = err.getvalue()
        self.assertTrue(text.startswith('Error in sys.exitfunc (called from debugger core):\nTraceback'), text)
        self.assertIn('ValueError: boom', text)
        self.assertNotIn('KeyError', text)
        self.assertEqual(sys.exc_info(), (None, None, None))

    def run_exit_script(self, body, *args):
        d = tempfile.mkdtemp(prefix='vigil_exit_')
        script = vigiltest.write_file(d, 'prog.py', (
            'import sys\n'
            'mod = __import__(sys.argv[1])\n'
            'out = sys.stdout.write\n'
            'def noop(*a): pass\n'
            'def quit_cb(): out("quit_cb\\n")\n'
            'def init(): mod.init(0, 0, noop, noop, noop, noop, noop, quit_cb, None, __import__, None, {})\n'
            ) + body)
        return vigiltest.run_python([script, os.environ.get('VIGIL_MODULE', 'vigil22')] + list(args))

    def test_exit_at_interpreter_end(self):
        body = ('def previous(): out("previous exitfunc\\n")\n'
                'sys.exitfunc = previous\n'
                'init()\n'
                'import atexit\n'
                'atexit.register(lambda: out("late handler\\n"))\n'
                'out("main done\\n")\n'
                'if sys.argv[2] == "exit": sys.exit(3)\n'
                'if sys.argv[2] == "raise": raise KeyError("unhandled")\n')
        expected = 'main done\nquit_cb\nlate handler\nprevious exitfunc\n'
        rc, out, err, timed_out = self.run_exit_script(body, 'normal')
        self.assertEqual((rc, out, err), (0, expected, ''))
        rc, out, err, timed_out = self.run_exit_script(body, 'exit')
        self.assertEqual((rc, out, err), (3, expected, ''))
        rc, out, err, timed_out = self.run_exit_script(body, 'raise')
        self.assertEqual((rc, out), (1, expected))
        self.assertIn("KeyError: 'unhandled'", err)

    def test_exit_after_destroy_runs_only_the_program_handlers(self):
        body = ('init()\n'
                'import atexit\n'
                'atexit.register(lambda: out("handler\\n"))\n'
                'mod.destroy()\n')
        rc, out, err, timed_out = self.run_exit_script(body)
        self.assertEqual((rc, out, err), (0, 'handler\n', ''))

    def test_failing_previous_exitfunc_at_interpreter_end(self):
        body = ('def previous(): raise ValueError("previous failed")\n'
                'sys.exitfunc = previous\n'
                'init()\n')
        rc, out, err, timed_out = self.run_exit_script(body)
        self.assertEqual((rc, out), (0, 'quit_cb\n'))
        self.assertIn('Error in sys.exitfunc (called from debugger core):\n', err)
        self.assertIn('ValueError: previous failed', err)


if __name__ == '__main__':
    vigiltest.main()
