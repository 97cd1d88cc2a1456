"""Test harness: every test method runs in a fresh interpreter with its own timeout.

The tracer keeps process-wide state (the trace function of every thread, the
builtins' __import__, sys.exitfunc), so each scenario gets a process of its own.
Test files subclass IsolatedTestCase and call main(). In the parent process each
test method spawns `python2.7 <file> Class.method` with VIGIL_TEST_CHILD=1; the
child runs the real method. A child that hangs is killed and the test fails.

The module is found in $VIGIL_LIB (CTest sets it), else in build/lib.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

IN_CHILD = os.environ.get('VIGIL_TEST_CHILD') == '1'
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get('VIGIL_SOURCE_DIR') or os.path.dirname(os.path.dirname(HERE))
LIB_DIR = os.environ.get('VIGIL_LIB') or os.path.join(SOURCE_DIR, 'build', 'lib')
if LIB_DIR not in sys.path:
    sys.path.insert(0, LIB_DIR)
PY_DIR = os.path.join(SOURCE_DIR, 'python')
if PY_DIR not in sys.path:
    sys.path.insert(1, PY_DIR)

DEFAULT_TIMEOUT = 60


def load(name=None):
    """Import the tracer build named by `name` or $VIGIL_MODULE (default vigil22)."""
    name = name or os.environ.get('VIGIL_MODULE', 'vigil22')
    return __import__(name)


def run_python(args, timeout=DEFAULT_TIMEOUT, env=None, cwd=None, stdin_data=None):
    """Run python2.7 with `args`; return (returncode, stdout, stderr, timed_out)."""
    full_env = dict(os.environ)
    full_env.pop('VIGIL_TEST_CHILD', None)
    full_env['PYTHONPATH'] = os.pathsep.join([LIB_DIR, PY_DIR] + [full_env.get('PYTHONPATH', '')])
    if env:
        full_env.update(env)
    proc = subprocess.Popen([sys.executable] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.PIPE, env=full_env, cwd=cwd)
    timed_out = []

    def kill():
        timed_out.append(True)
        try:
            proc.kill()
        except OSError:
            pass
    timer = threading.Timer(timeout, kill)
    timer.start()
    try:
        out, err = proc.communicate(stdin_data)
    finally:
        timer.cancel()
    return proc.returncode, out, err, bool(timed_out)


def write_file(directory, name, text):
    """Write `text` to directory/name (creating subdirectories) and return the path."""
    path = os.path.join(directory, name)
    d = os.path.dirname(path)
    if not os.path.isdir(d):
        os.makedirs(d)
    f = open(path, 'w')
    try:
        f.write(text)
    finally:
        f.close()
    return path


def _spawn_method(cls_name, meth_name, timeout):
    def test(self):
        path = os.path.abspath(sys.modules[self.__class__.__module__].__file__)
        if path.endswith(('.pyc', '.pyo')):
            path = path[:-1]
        rc, out, err, timed_out = run_python(
            [path, '%s.%s' % (self.__class__.__name__, meth_name)], timeout=timeout,
            env={'VIGIL_TEST_CHILD': '1'})
        if timed_out:
            self.fail('scenario timed out after %ss\n--- stdout\n%s\n--- stderr\n%s' % (timeout, out, err))
        if rc != 0:
            self.fail('scenario failed (exit %s)\n--- stdout\n%s\n--- stderr\n%s' % (rc, out, err))
    test.__name__ = meth_name
    test.timeout = timeout
    return test


class _IsolatedMeta(type):
    def __new__(mcs, name, bases, ns):
        if not IN_CHILD:
            timeout = ns.get('TIMEOUT')
            for base in bases:
                timeout = timeout or getattr(base, 'TIMEOUT', None)
            for key, value in list(ns.items()):
                if key.startswith('test') and callable(value):
                    t = getattr(value, 'timeout', None) or timeout or DEFAULT_TIMEOUT
                    ns[key] = _spawn_method(name, key, t)
        return type.__new__(mcs, name, bases, ns)


class IsolatedTestCase(unittest.TestCase):
    """A test case whose every test method runs in a fresh child interpreter."""
    __metaclass__ = _IsolatedMeta
    TIMEOUT = DEFAULT_TIMEOUT


def variant(cls, module):
    """The scenarios of the IsolatedTestCase subclass `cls` once more, on the tracer
    build `module`: a subclass named <cls>_<module> with MODULE = module, whose tests
    run in the child as its own (a plain subclass would spawn the scenarios of `cls`).
    Bind it to a module-level name equal to its class name, so the child finds it."""
    ns = dict((k, v) for k, v in vars(cls).items() if k.startswith('test') and callable(v))
    ns['MODULE'] = module
    ns['__module__'] = cls.__module__  # the child runs the file that defines `cls`
    return _IsolatedMeta('%s_%s' % (cls.__name__, module), (cls,), ns)


def timeout(seconds):
    """Decorator: a longer (or shorter) timeout for one scenario."""
    def deco(f):
        f.timeout = seconds
        return f
    return deco


class Recorder(object):
    """A minimal debug server: records every callback and answers stops with a
    stepping command chosen by `on_stop` (default: continue_run).

    Events are tuples: ('line'|'return', frame_name, lineno, file) or
    ('exception', frame_name, lineno, exc_type), and ('quit',), ('idle',), ('import', name),
    ('hooks', flag). `changed` keeps every changed-breakpoint tuple received."""

    def __init__(self, mod, on_stop=None, exception_mode=0, idle_period=0, log=None,
                 internal=None, import_cb=True):
        self.mod = mod
        self.events = []
        self.changed = []
        self.on_stop = on_stop
        self.stops = 0
        self.max_stops = 10000
        args = (idle_period, exception_mode, self.hooks_cb, self.idle_cb, self.line_cb,
                self.return_cb, self.exception_cb, self.quit_cb,
                self.import_cb if import_cb else None, __builtins__['__import__']
                if isinstance(__builtins__, dict) else __builtins__.__import__,
                log, internal if internal is not None else {})
        mod.init(*args)

    def _stop(self, kind, frame, extra, changed):
        self.changed.append(changed)
        self.events.append((kind, frame.f_code.co_name, frame.f_lineno, extra))
        self.stops += 1
        if self.stops > self.max_stops:
            self.mod.continue_run()
            return
        if self.on_stop is not None:
            self.on_stop(self, kind, frame)
        else:
            self.mod.continue_run()

    def line_cb(self, frame, changed):
        self._stop('line', frame, os.path.basename(frame.f_code.co_filename), changed)

    def return_cb(self, frame, changed):
        self._stop('return', frame, os.path.basename(frame.f_code.co_filename), changed)

    def exception_cb(self, frame, exc_info, changed):
        self._stop('exception', frame, exc_info[0], changed)

    def hooks_cb(self, flag):
        self.events.append(('hooks', flag))
        import threading as _t
        _t.settrace(self.mod.bootstrap_new_thread if flag else None)

    def idle_cb(self):
        self.events.append(('idle',))

    def quit_cb(self):
        self.events.append(('quit',))

    def import_cb(self, module):
        self.events.append(('import', getattr(module, '__name__', None)))

    def stops_of(self, kind=None):
        return [e for e in self.events if e[0] in ('line', 'return', 'exception')
                and (kind is None or e[0] == kind)]


def main():
    unittest.main()
