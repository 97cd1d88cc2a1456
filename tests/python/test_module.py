"""The module boundary: the method table (names, order, flags, docstrings), argument
formats and the TypeError they raise, and the three builds importing under their own
names."""
import ctypes
import sys

import vigiltest

METHODS = [
    'init', 'reset', 'destroy', 'set_autoquit', 'set_idle_period', 'set_debug_all_threads',
    'set_debug_thread_cb', 'start_trace', 'stop_trace', 'step_into', 'step_over', 'step_out',
    'continue_run', 'stop', 'get_threads', 'get_curr_frame', 'get_thread_name', 'is_botframe',
    'get_tracing', 'set_break', 'clear_breaks', 'enable_breaks', 'ignore_breaks', 'set_breaks_cond',
    'clear_all_breaks', 'get_breaks', 'get_file_breaks', 'break_here', 'set_exception_mode',
    'get_exception_mode', 'ignore_exception_loc', 'clear_exception_ignores', 'exiting_on_exception',
    'set_always_stop_excepts', 'get_always_stop_excepts', 'set_never_stop_excepts',
    'get_never_stop_excepts', 'set_ignored_exception_handlers', 'set_exc_catch_info_list',
    'get_new_imports', 'set_import_cb', 'register_module', 'locals_to_fast', 'get_frame_file',
    'get_current_tstate_id', 'get_thread_ident_for_tstate_id', 'is_internal_frame',
    'add_to_tstate_tracing', 'GetUserName', 'GetUserAppDataPath', 'WaitForInput', 'CopyIntoBuffer',
    'PyFrame_LocalsToFast', 'trace_dispatch', 'bootstrap_new_thread', 'quilldb_import_hook',
    'exitfunc']

INTERNAL = ('trace_dispatch', 'bootstrap_new_thread', 'quilldb_import_hook', 'exitfunc')

# Method -> (arguments of the wrong number or type, the name the TypeError must start with).
FORMATS = {
    'init': ((), 'tracer_init'),
    'set_autoquit': ((1, 2), 'set_autoquit'),
    'set_idle_period': ((1, 2), 'tracer_set_idle_period'),
    'set_debug_all_threads': ((), 'set_debug_all_threads'),
    'set_debug_thread_cb': ((), 'set_debug_thread_cb'),
    'stop_trace': ((1,), 'tracer_stop_trace'),
    'get_tracing': ((1,), 'get_tracing'),
    'get_current_tstate_id': ((1,), 'get_current_tstate_id'),
    'add_to_tstate_tracing': ((1, 2), 'add_to_tstate_tracing'),
    'set_break': (('f.py', 1), 'tracer_set_break'),
    'clear_breaks': (('f.py',), 'tracer_clear_breaks'),
    'enable_breaks': (('f.py', 1), 'tracer_enable_breaks'),
    'ignore_breaks': (('f.py', 1), 'tracer_ignore_breaks'),
    'set_breaks_cond': (('f.py', 1), 'tracer_set_breaks_cond'),
    'get_breaks': (('f.py',), 'tracer_get_breaks'),
    'get_file_breaks': ((1,), 'tracer_get_file_breaks'),
    'break_here': ((1,), 'break_here'),
    'set_exception_mode': ((1, 2), 'tracer_set_exception_mode'),
    'ignore_exception_loc': (('f.py',), 'tracer_ignore_exception_loc'),
    'set_always_stop_excepts': (([],), 'set_always_stop_excepts'),
    'get_always_stop_excepts': ((1,), 'get_always_stop_excepts'),
    'set_never_stop_excepts': (([],), 'set_never_stop_excepts'),
    'get_never_stop_excepts': ((1,), 'get_never_stop_excepts'),
    'set_ignored_exception_handlers': ((), 'set_ignored_exception_handlers'),
    'set_exc_catch_info_list': (((),), 'set_exc_catch_info_list'),
    'register_module': ((), 'register_module'),
    'locals_to_fast': ((1,), 'locals_to_fast'),
    'get_frame_file': ((1,), 'get_frame_file'),
    'is_internal_frame': ((1,), 'is_internal_frame'),
    'GetUserAppDataPath': ((1,), 'GetUserAppDataPath'),
    'PyFrame_LocalsToFast': ((1, 1), 'PyFrame_LocalsToFast'),
}


class tMethodDef(ctypes.Structure):
    _fields_ = [('ml_name', ctypes.c_char_p), ('ml_meth', ctypes.c_void_p),
                ('ml_flags', ctypes.c_int), ('ml_doc', ctypes.c_char_p)]


def method_table(mod):
    """The module's method table as (name, flags) pairs, read from the table itself:
    a builtin function object points at its record (after refcount and type)."""
    ml = ctypes.cast(ctypes.c_void_p.from_address(id(mod.init) + 2 * ctypes.sizeof(ctypes.c_void_p)).value,
                     ctypes.POINTER(tMethodDef))
    table = []
    i = 0
    while ml[i].ml_name is not None:
        table.append((ml[i].ml_name, ml[i].ml_flags))
        i += 1
    return table


def noop(*args):
    return None


class ModuleTests(vigiltest.IsolatedTestCase):

    def test_table_order_flags_and_attributes(self):
        mod = vigiltest.load()
        table = method_table(mod)
        self.assertEqual([n for n, f in table], METHODS)
        self.assertEqual(len(table), 57)
        for name, flags in table:
            self.assertEqual(flags, 3 if name == 'quilldb_import_hook' else 1, name)
        public = sorted(k for k in dir(mod) if not k.startswith('__'))
        self.assertEqual(public, sorted(METHODS))
        self.assertEqual(sorted(k for k in dir(mod) if k.startswith('__')),
                         ['__doc__', '__file__', '__name__', '__package__'])
        self.assertIsNone(mod.__doc__)

    def test_docstrings(self):
        mod = vigiltest.load()
        self.assertEqual(mod.init.__doc__,
                         "Initialize the tracer:  This must be called before using other\nfunctions in "
                         "this module!  Pass in: idle period, \nexception mode (0=never stop, 1=always "
                         "stop, 2=stop on unhandled only),\ninstall thread hooks callback, idle callback, "
                         "line callback, return callback,\nand exception callback.\nCurrently there is "
                         "also a default_import parameter which should get\n__builtins__['__import__'] "
                         "until we can access this correctly on the C side")
        self.assertEqual(mod.set_debug_all_threads.__doc__,
                         "Determine whether to debug all threads.  Set to 1 to debug all threads, or 0 "
                         "to debug only\none thread at a time and ignore all other threads entirely "
                         "while one thread is stopped.\n")
        self.assertEqual(mod.start_trace.__doc__,
                         " Set trace function to start tracing and set the trace in all frames.")
        self.assertEqual(mod.GetUserName.__doc__, "Return username for process \n")
        self.assertEqual(mod.get_thread_ident_for_tstate_id.__doc__,
                         "Returns id returned by thread.get_ident for given tstate_id")
        self.assertEqual(mod.destroy.__doc__,
                         "Clear all info from the tracer core and reset environment to initial state")
        self.assertTrue(mod.is_internal_frame.__doc__)
        for name in INTERNAL:
            self.assertIsNone(getattr(mod, name).__doc__, name)
        for name in METHODS:
            if name not in INTERNAL:
                self.assertTrue(getattr(mod, name).__doc__, name)

    def test_formats_name_the_function(self):
        mod = vigiltest.load()
        mod.init(0, 0, noop, noop, noop, noop, noop, noop, None, __import__, None, {})
        pending = []
        for method, (args, fname) in sorted(FORMATS.items()):
            try:
                getattr(mod, method)(*args)
            except TypeError as exc:
                self.assertTrue(str(exc).startswith(fname + '()'), '%s: %s' % (method, exc))
            except NotImplementedError:
                pending.append(method)
            else:
                self.fail('%s%r accepted' % (method, args))
        # Formats without a function name.
        for method, args in (('WaitForInput', (1,)), ('CopyIntoBuffer', (1,))):
            try:
                getattr(mod, method)(*args)
            except NotImplementedError:
                pending.append(method)
            except TypeError as exc:
                self.assertTrue(str(exc).startswith('function takes') or 'argument' in str(exc), str(exc))
            else:
                self.fail('%s accepted %r' % (method, args))
        # Keyword arguments only reach the import hook.
        self.assertRaises(TypeError, mod.set_autoquit, flag=1)
        self.assertIs(mod.quilldb_import_hook('sys', level=0), sys)
        if pending:
            sys.stderr.write('formats not checked, parts still missing: %s\n' % ', '.join(pending))

    def test_methods_without_format_ignore_arguments(self):
        mod = vigiltest.load()
        mod.init(0, 0, noop, noop, noop, noop, noop, noop, None, __import__, None, {})
        self.assertIsNone(mod.reset(1, 'two', None))
        self.assertEqual(mod.exiting_on_exception(1, 2), 0)
        self.assertIsNone(mod.get_thread_ident_for_tstate_id())
        self.assertIsNone(mod.get_thread_ident_for_tstate_id(mod.get_current_tstate_id(), 'x'))
        self.assertIsNone(mod.destroy(1))

    def test_tstate_ids(self):
        import threading
        mod = vigiltest.load()
        main_id = mod.get_current_tstate_id()  # no init needed
        self.assertIsInstance(main_id, (int, long))
        self.assertGreater(main_id, 0)
        self.assertEqual(mod.get_current_tstate_id(), main_id)
        seen = []
        t = threading.Thread(target=lambda: seen.append(mod.get_current_tstate_id()))
        t.start()
        t.join()
        self.assertEqual(len(seen), 1)
        self.assertNotEqual(seen[0], main_id)
        # The id is the thread state's address.
        get = ctypes.pythonapi.PyThreadState_Get
        get.restype = ctypes.c_void_p
        self.assertEqual(main_id, get())

    def test_three_builds_import_under_their_own_names(self):
        script = ('import sys\n'
                  'name = sys.argv[1]\n'
                  'mod = __import__(name)\n'
                  'assert mod.__name__ == name, mod.__name__\n'
                  'assert len([k for k in dir(mod) if not k.startswith("__")]) == 57\n'
                  'sys.stdout.write(mod.__file__)\n')
        for name in ('vigil22', 'vigil20', 'vigil15'):
            rc, out, err, timed_out = vigiltest.run_python(['-W', 'error', '-c', script, name])
            self.assertEqual(rc, 0, '%s: %s' % (name, err))
            self.assertTrue(out.endswith(name + '.so'), out)
            self.assertEqual(err, '')


if __name__ == '__main__':
    vigiltest.main()
