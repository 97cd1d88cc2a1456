"""The import hook and module tracking: breakpoints in modules imported or reloaded
while tracing, the arguments and results of imports passing through the hook
unchanged, get_new_imports, the import callback, register_module, threads brought
under the tracer by their first import, the internal-frame test, and a few dozen
standard-library imports loading exactly the modules they load without the tracer."""
import __builtin__
import ast
import ctypes
import os
import py_compile
import shutil
import sys
import tempfile
import threading

import vigiltest

ORIG_IMPORT = __builtin__.__import__


def real(path):
    return os.path.realpath(path)


def noop(*args):
    return None


def init_with_default_import(mod, default_import):
    mod.init(0, 0, noop, noop, noop, noop, noop, noop, None, default_import, None, {})


# A pythonapi call raises any exception left pending, else PyErr_Occurred gives None.
# Call it on the same line as the code under test: the tracer's next line event could
# otherwise clear a leftover exception before it is seen.
PYERR_OCCURRED = ctypes.pythonapi.PyErr_Occurred
PYERR_OCCURRED.restype = ctypes.c_void_p


def errno_cell():
    """The calling thread's C errno, readable and writable."""
    loc = ctypes.CDLL(None).__errno_location
    loc.restype = ctypes.POINTER(ctypes.c_int)
    return loc()


# Imports a few dozen standard-library modules and packages and prints the sorted
# keys of sys.modules (with whether each entry is None: the marks that implicit
# relative imports leave). Traced, it first sets breakpoints elsewhere and starts
# tracing, with an import callback that hears every import.
STDLIB_SAMPLE = r'''
import sys
mode, tracer_name = sys.argv[1], sys.argv[2]
tracer = __import__(tracer_name)
import atexit  # imported by init, which wraps the exit function through it
heard, listed = [], []

def never_called():
    return 0  # a breakpoint here never fires

if mode == 'traced':
    import os
    def noop(*args):
        pass
    def line_cb(frame, changed):
        tracer.continue_run()
    tracer.init(0, 0, noop, noop, line_cb, noop, noop, noop, lambda m: heard.append(m.__name__),
                __import__, None, {})
    lib = os.path.dirname(os.__file__)
    for path, line in ((__file__, never_called.func_code.co_firstlineno + 1),
                       (os.path.join(lib, 'json', 'decoder.py'), 372),
                       (os.path.join(lib, 'decimal.py'), 3000),
                       (os.path.join(lib, 'logging', 'handlers.py'), 150),
                       ('/nonexistent/vigil/elsewhere.py', 3)):
        tracer.set_break(path, line, 1, 0, None, 0)
    tracer.start_trace()

import json
import xml.etree.ElementTree
import xml.dom.minidom
from email.mime.text import MIMEText
import email.mime.multipart, email.utils
import logging.handlers, logging.config
import unittest
import distutils.core
from distutils import sysconfig as distutils_sysconfig
import multiprocessing, multiprocessing.pool
import ctypes, ctypes.util
import sqlite3
import decimal, fractions
import collections, subprocess, socket, ssl, hashlib, hmac
import urllib, urllib2, httplib, HTMLParser
import csv, pickle, cPickle, shelve
import tarfile, zipfile, gzip, bz2
import tempfile, shutil, glob, difflib, textwrap
import optparse, argparse, ConfigParser
import pdb, inspect, pydoc, timeit, cProfile, pstats
import Queue, SocketServer, SimpleHTTPServer, xmlrpclib
import calendar, datetime, locale, gettext, uuid, random, pprint, platform, sysconfig
__import__('encodings.idna')
__import__('xml.sax', fromlist=['handler'])
import os.path as _path

if mode == 'traced':
    listed = tracer.get_new_imports()
    tracer.stop_trace()
keys = sorted((name, sys.modules[name] is None) for name in sys.modules)
sys.stdout.write('%r\n' % ((keys, sorted(set(heard)), len(listed)),))
'''


class ImportTests(vigiltest.IsolatedTestCase):
    MODULE = None  # $VIGIL_MODULE, else vigil22

    def tree(self, files):
        """Write `files` (relative name -> text) to a new directory put first on sys.path."""
        d = tempfile.mkdtemp(prefix='vigil_imp_')
        self.addCleanup(shutil.rmtree, d, True)
        for name, text in files.items():
            vigiltest.write_file(d, name, text)
        sys.path.insert(0, d)
        self.addCleanup(sys.path.remove, d)
        return d

    def new_imports(self, mod):
        return [real(p) for p in mod.get_new_imports()]

    def imported_names(self, rec):
        return [e[1] for e in rec.events if e[0] == 'import']

    def test_breakpoint_in_module_imported_later_fires_again_after_reload(self):
        d = self.tree({'late_mod.py': 'counter = 0\ncounter += 1\n'})
        path = os.path.join(d, 'late_mod.py')
        mod = vigiltest.load(self.MODULE)
        rec = vigiltest.Recorder(mod)
        mod.set_break(path, 2, 1, 0, None, 0)
        mod.start_trace()
        mod.get_new_imports()
        import late_mod
        first = self.new_imports(mod)
        reload(late_mod)
        second = self.new_imports(mod)
        mod.stop_trace()
        self.assertEqual(rec.stops_of(), [('line', '<module>', 2, 'late_mod.py')] * 2)
        self.assertEqual(first, [real(path)])
        self.assertEqual(second, [real(path)])
        self.assertEqual(self.imported_names(rec).count('late_mod'), 1)
        self.assertEqual(late_mod.counter, 1)

    def test_package_relative_absolute_and_keyword_imports_get_what_default_import_returns(self):
        d = self.tree({
            'pkg/__init__.py': '',
            'pkg/mod.py': 'VALUE = 42\n',
            'pkg/json.py': 'SHADOW = True\n',
            'pkg/implicit.py': 'import json\n',
            'pkg/absolute.py': ('from __future__ import absolute_import\n'
                                'import json\n'
                                'from . import json as rel_json\n'
                                'from .json import SHADOW\n'),
        })
        mod = vigiltest.load(self.MODULE)
        rec = vigiltest.Recorder(mod)
        self.assertIs(__builtin__.__import__, mod.quilldb_import_hook)
        mod.start_trace()
        from pkg import mod as m
        import pkg.implicit
        import pkg.absolute
        g = vars(sys.modules['pkg.implicit'])
        keyword_cases = [dict(name='json', globals=g),
                         dict(name='json', globals=g, level=0),
                         dict(name='json', globals=g, fromlist=['SHADOW'], level=1),
                         dict(name='pkg.mod', fromlist=('VALUE',)),
                         dict(name='pkg.mod')]
        through_hook = [__import__(**kw) for kw in keyword_cases]
        positional = mod.quilldb_import_hook('json', g, None, ['SHADOW'], 1)
        try:
            mod.quilldb_import_hook()
        except TypeError as e:
            no_args_error = str(e)
        listed = self.new_imports(mod)
        mod.stop_trace()

        self.assertIs(m, sys.modules['pkg.mod'])
        self.assertEqual(m.VALUE, 42)
        self.assertIs(pkg.implicit.json, sys.modules['pkg.json'])
        self.assertIs(pkg.absolute.json, sys.modules['json'])
        self.assertIs(pkg.absolute.rel_json, sys.modules['pkg.json'])
        self.assertTrue(pkg.absolute.SHADOW)
        self.assertEqual(through_hook, [ORIG_IMPORT(**kw) for kw in keyword_cases])
        self.assertIs(through_hook[0], sys.modules['pkg.json'])
        self.assertIs(through_hook[1], sys.modules['json'])
        self.assertIs(through_hook[3], sys.modules['pkg.mod'])
        self.assertIs(through_hook[4], sys.modules['pkg'])
        self.assertIs(positional, sys.modules['pkg.json'])
        try:
            ORIG_IMPORT()
        except TypeError as e:
            self.assertEqual(no_args_error, str(e))
        for name in ('__init__', 'mod', 'json', 'implicit', 'absolute'):
            self.assertEqual(listed.count(real(os.path.join(d, 'pkg', name + '.py'))), 1, name)
        self.assertIn('pkg', self.imported_names(rec))  # what `from pkg import mod` returned

    def test_failing_imports_reach_the_importer_unchanged(self):
        self.tree({'holder.py': 'ERR = ValueError("boom")\n',
                   'bad.py': 'import holder\nraise holder.ERR\n'})
        import holder
        mod = vigiltest.load(self.MODULE)
        rec = vigiltest.Recorder(mod)
        try:
            ORIG_IMPORT('no_such_module_vigil')
        except ImportError as e:
            expected_msg = str(e)
        mod.start_trace()
        cell = errno_cell()
        cell[0] = 4242
        try:
            import no_such_module_vigil
        except ImportError as e:
            errno_after = cell[0]
            missing = e
        try:
            import bad
        except ValueError:
            exc_type, exc_value, tb = sys.exc_info()
        mod.stop_trace()

        self.assertEqual(errno_after, 4242)
        self.assertIs(type(missing), ImportError)
        self.assertEqual(str(missing), expected_msg)
        self.assertIs(exc_type, ValueError)
        self.assertIs(exc_value, holder.ERR)
        entries = []
        while tb is not None:
            entries.append((os.path.basename(tb.tb_frame.f_code.co_filename), tb.tb_lineno))
            tb = tb.tb_next
        self.assertEqual(len(entries), 2)
        self.assertEqual(entries[0][0], os.path.basename(__file__.replace('.pyc', '.py')))
        self.assertEqual(entries[1], ('bad.py', 2))
        self.assertNotIn('bad', sys.modules)
        names = self.imported_names(rec)
        self.assertNotIn('bad', names)
        self.assertNotIn('no_such_module_vigil', names)
        self.assertIn('holder', names)  # the nested `import holder` of bad.py succeeded

    def test_exec_at_module_level_lists_only_the_module_file(self):
        d = self.tree({'execer.py': ('exec "a = 1\\n"\n'
                                     'exec compile("b = 2\\n", "<stdin>", "exec")\n'
                                     'c = eval(compile("a + b", "<console>", "eval"))\n')})
        log_path = os.path.join(d, 'trace.log')
        log = open(log_path, 'w')
        mod = vigiltest.load(self.MODULE)
        vigiltest.Recorder(mod, log=log)
        mod.start_trace()
        mod.get_new_imports()
        import execer
        listed = self.new_imports(mod)
        mod.stop_trace()
        log.close()
        self.assertEqual(execer.c, 3)
        self.assertEqual(listed, [real(os.path.join(d, 'execer.py'))])
        with open(log_path) as f:
            text = f.read()
        self.assertGreaterEqual(text.count('PSEUDO FILE NAME\n'), 3)

    def test_get_new_imports_hands_over_the_list_and_set_import_cb(self):
        d = self.tree({'one.py': '', 'two.py': '', 'three.py': '', 'four.py': ''})
        mod = vigiltest.load(self.MODULE)
        self.assertRaises(RuntimeError, mod.get_new_imports)
        self.assertRaises(RuntimeError, mod.set_import_cb, None)
        rec = vigiltest.Recorder(mod)
        mod.start_trace()
        mod.get_new_imports()
        import one
        listed = mod.get_new_imports()
        again = mod.get_new_imports()
        self.assertRaises(TypeError, mod.set_import_cb)
        self.assertRaises(TypeError, mod.set_import_cb, 5)
        import two  # the callback set at init is still in force
        mod.set_import_cb(None)
        import three
        later = self.new_imports(mod)
        mod.stop_trace()
        import four  # not tracing: no bookkeeping
        after_stop = mod.get_new_imports()

        self.assertEqual([real(p) for p in listed], [real(os.path.join(d, 'one.py'))])
        self.assertEqual(again, [])
        self.assertIsNot(listed, again)
        self.assertEqual(later, [real(os.path.join(d, n)) for n in ('two.py', 'three.py')])
        self.assertEqual(after_stop, [])
        names = self.imported_names(rec)
        self.assertIn('one', names)
        self.assertIn('two', names)
        self.assertNotIn('three', names)
        self.assertNotIn('four', names)

    def test_thread_started_before_tracing_is_traced_from_its_first_import(self):
        d = self.tree({'threadmod.py': 'def work():\n    a = 1\n    return a + 1\n'})
        go = threading.Event()
        results = []

        def body():
            go.wait()
            import threadmod
            results.append(threadmod.work())
        t = threading.Thread(target=body)
        t.daemon = True
        t.start()
        try:
            mod = vigiltest.load(self.MODULE)
            rec = vigiltest.Recorder(mod)
            mod.set_break(os.path.join(d, 'threadmod.py'), 3, 1, 0, None, 0)
            mod.start_trace()
        finally:
            go.set()
        t.join(30)
        mod.stop_trace()
        self.assertFalse(t.is_alive())
        self.assertEqual(results, [2])
        self.assertEqual(rec.stops_of(), [('line', 'work', 3, 'threadmod.py')])
        self.assertIn('threadmod', self.imported_names(rec))

    def test_imports_made_by_import_cb_do_not_call_it_again(self):
        d = self.tree({'target.py': '', 'registered.py': '', 'side_a.py': '', 'side_b.py': ''})
        import registered
        seen = []

        def cb(m):
            seen.append(m.__name__)
            import side_a
            __import__('side_b')
        mod = vigiltest.load(self.MODULE)
        vigiltest.Recorder(mod, import_cb=False)
        mod.start_trace()
        mod.set_import_cb(cb)
        mod.get_new_imports()
        import target
        path = mod.register_module(registered)
        builtin_path = mod.register_module(sys)
        self.assertRaises(TypeError, mod.register_module, 5)
        listed = self.new_imports(mod)
        mod.stop_trace()
        self.assertEqual(seen, ['target', 'registered', 'sys'])
        self.assertIn('side_a', sys.modules)
        self.assertIn('side_b', sys.modules)
        self.assertEqual(real(path), real(os.path.join(d, 'registered.py')))
        self.assertIsNone(builtin_path)
        self.assertIn(real(os.path.join(d, 'target.py')), listed)

    def test_import_cb_raising_does_not_fail_the_import(self):
        self.tree({'okmod.py': 'VALUE = 7\n', 'okmod2.py': ''})
        calls = []

        def cb(m):
            calls.append(m.__name__)
            raise RuntimeError('server bug')
        mod = vigiltest.load(self.MODULE)
        vigiltest.Recorder(mod, import_cb=False)
        mod.start_trace()
        mod.set_import_cb(cb)
        import okmod; pending = PYERR_OCCURRED()  # noqa: E702
        import okmod2
        mod.stop_trace()
        self.assertIsNone(pending)
        self.assertEqual(okmod.VALUE, 7)
        self.assertEqual(calls, ['okmod', 'okmod2'])  # still called after raising once
        self.assertEqual(sys.exc_info(), (None, None, None))

    def test_initial_scan_reports_loaded_modules_and_survives_missing_argv(self):
        mod = vigiltest.load(self.MODULE)
        rec = vigiltest.Recorder(mod)
        mod.start_trace()
        mod.stop_trace()
        names = self.imported_names(rec)
        self.assertIn('__main__', names)
        self.assertIn('os', names)
        self.assertNotIn(None, names)  # None entries of sys.modules are skipped
        saved = sys.argv
        try:
            for argv in ([], None, ['']):
                if argv is None:
                    del sys.argv
                else:
                    sys.argv = argv
                mod.start_trace(); pending = PYERR_OCCURRED()  # noqa: E702
                mod.stop_trace()
                self.assertIsNone(pending)
        finally:
            sys.argv = saved

    def test_is_internal_frame_for_modules_loaded_from_pyc(self):
        src_text = 'import sys\ndef here():\n    return sys._getframe()\n'
        d = self.tree({'internalmod.py': src_text, 'sourceless.py': src_text, 'othermod.py': src_text})
        src = os.path.join(d, 'internalmod.py')
        py_compile.compile(src, doraise=True)
        # A compiled file without its source keeps the file name it was compiled under.
        gone = os.path.join(d, 'sourceless.py')
        py_compile.compile(gone, dfile='/nonexistent/elsewhere/sourceless.py', doraise=True)
        os.remove(gone)
        import internalmod
        import sourceless
        import othermod
        self.assertTrue(internalmod.__file__.endswith('.pyc'))
        self.assertTrue(sourceless.__file__.endswith('.pyc'))
        mod = vigiltest.load(self.MODULE)
        self.assertRaises(RuntimeError, mod.is_internal_frame, sys._getframe())
        vigiltest.Recorder(mod, internal={src: 1, gone: 1})
        frame = sourceless.here()
        self.assertEqual(frame.f_code.co_filename, '/nonexistent/elsewhere/sourceless.py')
        self.assertEqual(mod.is_internal_frame(frame), 1)
        self.assertEqual(mod.is_internal_frame(internalmod.here()), 1)
        self.assertEqual(mod.is_internal_frame(othermod.here()), 0)
        self.assertEqual(mod.is_internal_frame(sys._getframe()), 0)
        self.assertRaises(TypeError, mod.is_internal_frame, 5)
        mod.start_trace()  # the scan registers the modules' code objects
        inside = [mod.is_internal_frame(m.here()) for m in (sourceless, internalmod, othermod)]
        mod.stop_trace()
        self.assertEqual(inside, [1, 1, 0])

    @vigiltest.timeout(120)
    def test_stdlib_imports_load_the_same_modules_with_and_without_the_tracer(self):
        d = self.tree({'stdlib_sample.py': STDLIB_SAMPLE})
        script = os.path.join(d, 'stdlib_sample.py')
        name = vigiltest.load(self.MODULE).__name__
        runs = {}
        for mode in ('plain', 'traced'):
            rc, out, err, timed_out = vigiltest.run_python([script, mode, name], timeout=100, cwd=d)
            self.assertEqual((rc, timed_out), (0, False), err)
            runs[mode] = ast.literal_eval(out.strip().splitlines()[-1])
        plain_keys, traced_keys = runs['plain'][0], runs['traced'][0]
        self.assertGreater(len(plain_keys), 250)
        self.assertEqual(set(plain_keys) - set(traced_keys), set())
        self.assertEqual(set(traced_keys) - set(plain_keys), set())
        self.assertEqual(plain_keys, traced_keys)
        # The traced run really went through the hook and the tracer's bookkeeping: the
        # callback heard what each import returned (`import a.b` gives `a`).
        heard, listed = runs['traced'][1:]
        for module in ('json', 'xml', 'email.mime.text', 'logging', 'unittest', 'distutils', 'multiprocessing',
                       'ctypes', 'sqlite3', 'decimal', 'json.decoder', 'unittest.case'):
            self.assertIn(module, heard)
        self.assertGreater(listed, 100)

    def test_init_refuses_our_own_hook_as_default_import(self):
        self.tree({'after_first.py': '', 'after_second.py': ''})
        mod = vigiltest.load(self.MODULE)
        with self.assertRaises(AssertionError) as cm:
            init_with_default_import(mod, mod.quilldb_import_hook)
        self.assertEqual(str(cm.exception), 'The default import hook cannot be equal to our import hook')
        self.assertIs(__builtin__.__import__, ORIG_IMPORT)
        import after_first
        init_with_default_import(mod, ORIG_IMPORT)
        self.assertIs(__builtin__.__import__, mod.quilldb_import_hook)
        # A second init handed the builtins' __import__ (by now our hook) is refused too,
        # and the installed hook still forwards to the original import.
        self.assertRaises(AssertionError, init_with_default_import, mod, __builtin__.__import__)
        import after_second
        self.assertIs(after_second, sys.modules['after_second'])
        self.assertIs(mod.quilldb_import_hook('os'), sys.modules['os'])


# The same scenarios on the builds that trace through sys.settrace.
ImportTests_vigil20 = vigiltest.variant(ImportTests, 'vigil20')
ImportTests_vigil15 = vigiltest.variant(ImportTests, 'vigil15')


if __name__ == '__main__':
    vigiltest.main()
