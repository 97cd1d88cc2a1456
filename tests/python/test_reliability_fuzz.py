"""Bad input: every method of the tracer module and of linescan called with generated
argument tuples, in subprocesses.

A seeded generator (reproducible: the same seed makes the same calls) draws argument
tuples from a pool of awkward values - wrong types, huge and negative integers, None,
strings with NUL bytes and over-long paths, unicode, buffers, frames of finished
functions and generators, objects whose special methods raise - either at random or
by mutating one or two positions of a well-formed call. Every call must give a Python
exception or an answer: never a crash, a sanitizer report, a SystemError (a C error
return without an exception) or an exception left pending behind a normal return.

A batch that fails is run again with call logging, and the failure names the seed and
the last call made, so that it can be reproduced alone:
    python2.7 test_reliability_fuzz.py --fuzz-child vigil22 traced <seed> <count> --log
"""
import os
import sys

import vigiltest

LONG = os.environ.get('VIGIL_RELIABILITY_LONG') == '1'
SANITIZED = os.environ.get('VIGIL_SANITIZED') == '1'
SANITIZER_MARKS = ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'runtime error:',
                   'Fatal Python error', 'Segmentation fault')

TRACER_TEMPLATES = {
    'init': ('int', 'int', 'cb', 'cb', 'cb', 'cb', 'cb', 'cb', 'cbnone', 'import', 'file', 'dict'),
    'reset': (), 'destroy': (), 'set_autoquit': ('int',), 'set_idle_period': ('int',),
    'set_debug_all_threads': ('int',), 'set_debug_thread_cb': ('cb',),
    'start_trace': (), 'stop_trace': (), 'step_into': (), 'step_over': (), 'step_out': (),
    'continue_run': (), 'stop': (), 'get_threads': (), 'get_curr_frame': ('tid',),
    'get_thread_name': ('tid',), 'is_botframe': ('frame',), 'get_tracing': (),
    'set_break': ('path', 'int', 'int', 'int', 'cond', 'int'), 'clear_breaks': ('path', 'int'),
    'enable_breaks': ('path', 'int', 'int'), 'ignore_breaks': ('path', 'int', 'int'),
    'set_breaks_cond': ('path', 'int', 'str'), 'clear_all_breaks': (),
    'get_breaks': ('path', 'int'), 'get_file_breaks': ('path',), 'break_here': ('frame',),
    'set_exception_mode': ('int',), 'get_exception_mode': (),
    'ignore_exception_loc': ('path', 'int', 'int'), 'clear_exception_ignores': (),
    'exiting_on_exception': (), 'set_always_stop_excepts': ('exctuple',),
    'get_always_stop_excepts': (), 'set_never_stop_excepts': ('exctuple',),
    'get_never_stop_excepts': (), 'set_ignored_exception_handlers': ('handlers',),
    'set_exc_catch_info_list': ('catchinfo',), 'get_new_imports': (), 'set_import_cb': ('cbnone',),
    'register_module': ('module',), 'locals_to_fast': ('frame',), 'get_frame_file': ('frame',),
    'get_current_tstate_id': (), 'get_thread_ident_for_tstate_id': ('tid',),
    'is_internal_frame': ('frame',), 'add_to_tstate_tracing': ('int',), 'GetUserName': (),
    'GetUserAppDataPath': (), 'WaitForInput': ('file', 'socklist'),
    'CopyIntoBuffer': ('wbuf', 'int', 'rbuf'), 'PyFrame_LocalsToFast': ('frame', 'int'),
    'trace_dispatch': ('frame', 'event', 'any'), 'bootstrap_new_thread': ('frame', 'event', 'any'),
    'quilldb_import_hook': ('modname', 'any', 'any', 'any', 'int'), 'exitfunc': (),
}
LINESCAN_TEMPLATES = {
    'FindLineStarts': ('text', 'dict', 'int', 'int'),
    'FindPriorLineStart': ('text', 'int'),
    'FindNextLineStart': ('text', 'int'),
}


# ------------------------------------------------------------------ the child side

def _child(module_name, mode, seed, count, log):
    import __builtin__
    import array
    import ctypes
    import mmap
    import random
    import tempfile
    import thread
    import threading
    import types

    orig_import = __builtin__.__import__
    rng = random.Random(seed)
    tmpdir = tempfile.mkdtemp(prefix='vigil-fuzz-')
    real_py = os.path.join(tmpdir, 'real.py')
    with open(real_py, 'w') as f:
        f.write('x = 1\n\ndef g(a):\n    return a + 1\n')
    PyErr_Occurred = ctypes.pythonapi.PyErr_Occurred
    PyErr_Occurred.restype = ctypes.c_void_p
    PyErr_Occurred.argtypes = []

    if module_name == 'linescan':
        mod = __import__('linescan')
        templates = LINESCAN_TEMPLATES
    else:
        mod = vigiltest.load(module_name)
        templates = TRACER_TEMPLATES

    # ---- the pool of values
    def finished():
        return sys._getframe()

    def gen():
        yield sys._getframe()
        yield 1

    def caught_frame():
        try:
            raise ValueError('x')
        except ValueError:
            return sys.exc_info()[2].tb_frame

    def make_deep_frame(n):
        return make_deep_frame(n - 1) if n else sys._getframe()

    live_gen = gen()
    gen_frame = live_gen.next()
    other_thread_frame = []
    t = threading.Thread(target=lambda: other_thread_frame.append(sys._getframe()))
    t.start()
    t.join()

    class Raising(object):
        def __eq__(self, other):
            raise RuntimeError('eq')

        def __hash__(self):
            raise RuntimeError('hash')

        def __getattr__(self, name):
            raise RuntimeError('getattr ' + name)

        def __int__(self):
            raise RuntimeError('int')

        def __len__(self):
            raise RuntimeError('len')

        def __call__(self, *a, **k):
            raise RuntimeError('call')

        def __str__(self):
            raise RuntimeError('str')

    class OldStyle:
        pass

    class EqRaising(object):
        # Hashes fine, so it can be a dict key; comparing it raises.
        def __hash__(self):
            return 987654321

        def __eq__(self, other):
            raise RuntimeError('eq')

    class BadFileno(object):
        def __init__(self, value):
            self.value = value

        def fileno(self):
            if isinstance(self.value, Exception):
                raise self.value
            return self.value

    class CatchInfo(object):
        def __init__(self, co_name, module_name='*', prints=1, parent=0, containing_class='*'):
            self.co_name = co_name
            self.module_name = module_name
            self.prints = prints
            self.parent = parent
            self.containing_class = containing_class

    class DictSub(dict):
        pass

    class IntSub(int):
        pass

    class StrSub(str):
        pass

    fake_mod = types.ModuleType('fake_mod')
    fake_mod.__file__ = 12
    fake_mod2 = types.ModuleType('fake_mod2')
    fake_mod2.__file__ = 'a\0b.py'
    fake_mod3 = types.ModuleType('fake_mod3')
    fake_mod3.__file__ = '/' + 'd' * 40000 + '.pyc'
    fake_mod4 = types.ModuleType('fake_mod4')
    fake_mod4.__file__ = real_py + 'c'
    fake_mod4.g = lambda a: a
    fake_mod5 = types.ModuleType('fake_mod5')
    fake_mod5.__dict__.clear()
    closed_file = open(real_py)
    closed_file.close()
    wfile = open(os.devnull, 'w')
    rfile = open(real_py)
    anon_map = mmap.mmap(-1, 4096)
    anon_map.write('line one\nline two\r\nthree\rfour')
    log_sink = open(os.path.join(tmpdir, 'log.txt'), 'w')

    def raising_cb(*a):
        raise ValueError('callback fails')

    def counting_cb(*a):
        return None

    def stepping_cb(*a):
        mod.step_into()

    def resetting_cb(*a):
        mod.reset()

    def stopping_cb(*a):
        mod.stop_trace()

    ints = [0, 1, -1, 2, 7, 100, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1, 2 ** 32, 2 ** 63 - 1,
            -2 ** 63, 2 ** 64, 10 ** 40, -10 ** 40, sys.maxint, -sys.maxint - 1, True, False, IntSub(3), 3L]
    strs = ['', 'x', 'a\0b', '\0', 'x' * 40000, '/' + 'p' * 100000, '/', '/tmp', '.', '..',
            '/tmp/../tmp/./x.py', real_py, real_py + 'c', real_py + 'o', '<string>', '<stdin>', 'foo.pyc',
            '.pyc', 'a.pyo', '%s%n%x%d%p', '\xff\xfe\x80', '//a//b/../../..', 'relative/path.py',
            'threading.py', os.__file__, 'REAL.PY', StrSub('x.py'), '1 +', 'x ==', '1/0',
            'sys.exit(3)', 'None', 'a' * 300]
    unis = [u'', u'\u20ac', u'a\x00b', u'\udc80', u'x' * 40000, u'/tmp/\u00e9.py', unicode(real_py)]
    bufs = [buffer('abc'), buffer('abcdef', 2), bytearray('abc\n'), array.array('c', 'ab\ncd'),
            array.array('i', [1, 2, 3]), memoryview('ab\r\n'), anon_map, ctypes.create_string_buffer(16),
            array.array('u', u'a\nb')]
    frames = [finished(), gen_frame, caught_frame(), make_deep_frame(30), sys._getframe(),
              other_thread_frame[0]]
    codes = [finished.func_code, compile('x = 1', '<s>', 'exec')]
    callables = [counting_cb, raising_cb, stepping_cb, resetting_cb, stopping_cb, len, Raising(), OldStyle,
                 ValueError, lambda: None, getattr(mod, 'trace_dispatch', len), orig_import]
    excs = [ValueError, KeyError, Exception, BaseException, OldStyle, ValueError('v'), StopIteration]
    others = [None, Ellipsis, NotImplemented, 0.0, 1.5, float('nan'), float('inf'), -1e308, (), (1,), [], [1],
              {}, {'a': 1}, DictSub(a=1), Raising(), OldStyle(), object(), type, sys, fake_mod, fake_mod2,
              fake_mod3, fake_mod4, fake_mod5, closed_file, wfile, rfile, sys.stdin, mod, thread.allocate_lock(),
              live_gen, iter([]), ((((((((1,),),),),),),),), (ValueError, (KeyError, (IndexError,))),
              BadFileno(0), BadFileno(-1), BadFileno(10 ** 20), BadFileno(RuntimeError('fileno')),
              BadFileno(2 ** 31), BadFileno(1000000), BadFileno('0')]
    pool = ints + strs + unis + bufs + frames + codes + callables + excs + others

    def pick(seq):
        return seq[rng.randrange(len(seq))]

    kinds = {
        'int': lambda: pick(ints),
        'str': lambda: pick(strs),
        'path': lambda: pick(strs + [real_py, real_py, __file__]),
        'cond': lambda: pick([None, 'x == 1', '1/0', 'a\0b', '', '1 +', '(' * 200, 'True', 'undefined_name',
                              'sys.exit(3)']),
        'cb': lambda: pick(callables),
        'cbnone': lambda: pick(callables + [None]),
        'import': lambda: pick([orig_import, orig_import, len, Raising()]),
        'file': lambda: pick([None, None, log_sink, wfile, closed_file, Raising(), sys.stdin, rfile, 5]),
        'dict': lambda: pick([{}, {real_py: 1}, DictSub(), {EqRaising(): 1, 'k': 2}, {'k': Raising()}]),
        'tid': lambda: pick(ints + [mod.get_current_tstate_id() if hasattr(mod, 'get_current_tstate_id') else 0]),
        'frame': lambda: pick(frames),
        'exctuple': lambda: pick([(), (ValueError,), (ValueError, KeyError), (OldStyle,), (1, 'x'), tuple(excs)]),
        'handlers': lambda: pick([{}, {codes[0]: 1}, {frames[0]: 1}, DictSub(), {EqRaising(): 1, 'k': 1}, None, []]),
        'catchinfo': lambda: pick([[], [CatchInfo('f')], [CatchInfo(1, 2, 3, 4, 5)], [Raising()], [None],
                                   [CatchInfo('<module>', 'x', 'yes')]]),
        'module': lambda: pick([sys, os, fake_mod, fake_mod2, fake_mod3, fake_mod4, fake_mod5]),
        'socklist': lambda: pick([[], [BadFileno(0)], [BadFileno(-1)], [BadFileno(10 ** 20)],
                                  [BadFileno(RuntimeError('x'))], [Raising()], [BadFileno(1000000)] * 70,
                                  [BadFileno('x')]]),
        'wbuf': lambda: pick([bytearray(8), anon_map, ctypes.create_string_buffer(4), array.array('c', 'abcd')]),
        'rbuf': lambda: pick(['data', '', 'x' * 10000, buffer('abc'), anon_map]),
        'event': lambda: pick(['line', 'call', 'return', 'exception', '', 'l', 'x', u'line', 5]),
        'modname': lambda: pick(['os', 'sys', '', 'no_such_module_xyz', 'os.path', '.', 'a\0b', 5]),
        'text': lambda: pick(['', 'a\nb\r\nc\rd', u'a\u2028b\x85c', 'x' * 5000] + bufs + [5, None]),
        'any': lambda: pick(pool),
    }
    names = sorted(templates)

    def make_args():
        name = pick(names)
        template = templates[name]
        r = rng.random()
        if r < 0.35 or not template:
            n = rng.randrange(0, 6)
            return name, tuple(pick(pool) for _ in range(n))
        args = [kinds[k]() for k in template]
        if r < 0.8:
            for _ in range(rng.randrange(1, 3)):
                args[rng.randrange(len(args))] = pick(pool)
        if rng.random() < 0.05:
            args.append(pick(pool))
        return name, tuple(args)

    def describe(name, args):
        def short(a):
            try:
                text = repr(a)
            except Exception:
                text = '<%s>' % type(a).__name__
            return text[:80]
        return '%s(%s)' % (name, ', '.join(short(a) for a in args))

    # ---- running the calls
    def tracing_workload():
        # Some traced activity between calls, with events reaching whatever the
        # random calls left installed.
        total = 0
        for i in range(3):
            total += i
        try:
            {}['missing']
        except KeyError:
            pass
        return total

    if mode in ('init', 'traced'):
        def nop(*a):
            pass
        mod.init(0, 0, nop, nop, lambda *a: mod.continue_run(), lambda *a: mod.continue_run(),
                 lambda *a: mod.continue_run(), nop, None, orig_import, None, {})
        mod.set_break(real_py, 4, 1, 0, None, 0)
        mod.set_break(__file__, 1, 1, 0, 'x ==', 0)
        if mode == 'traced':
            mod.start_trace()

    logf = open(os.path.join(tmpdir, 'calls.log'), 'w') if log else None
    outcomes = {}
    for i in xrange(count):
        name, args = make_args()
        if logf is not None:
            logf.write('%d %s\n' % (i, describe(name, args)))
            logf.flush()
            sys.stderr.write('CALL %d %s\n' % (i, describe(name, args)))
            sys.stderr.flush()
        fn = getattr(mod, name)
        try:
            result = fn(*args)
            kind = 'ok'
        except SystemError, exc:
            raise AssertionError('SystemError from %s: %s' % (describe(name, args), exc))
        except Exception, exc:
            kind = type(exc).__name__
            result = None
        # Nothing may be left pending behind a normal return or after a raise.
        try:
            PyErr_Occurred()
        except BaseException, exc:
            raise AssertionError('exception left pending by %s: %r' % (describe(name, args), exc))
        if name == 'add_to_tstate_tracing' and kind == 'ok':
            undo = -int(args[0])
            while undo:
                step = max(min(undo, 2 ** 31 - 1), -2 ** 31)
                mod.add_to_tstate_tracing(step)
                undo -= step
        if name in ('get_new_imports', 'get_threads') and kind == 'ok' and not isinstance(result, list):
            raise AssertionError('%s answered %r' % (name, result))
        if name == 'get_curr_frame' and kind == 'ok' and result is not None and \
                not isinstance(result, types.FrameType):
            raise AssertionError('get_curr_frame answered %r' % (result,))
        __builtin__.__import__ = orig_import
        outcomes[kind] = outcomes.get(kind, 0) + 1
        if mode == 'traced' and i % 7 == 0:
            tracing_workload()
    if hasattr(mod, 'stop_trace'):
        try:
            mod.stop_trace()
        except Exception:
            pass
    sys.stdout.write('CASES %d %s\n' % (count, sorted(outcomes.items())))
    sys.stdout.flush()


# ------------------------------------------------------------------ the parent side

def run_batches(testcase, module_name, mode, seeds, count, timeout=120):
    total = 0
    for seed in seeds:
        args = [os.path.abspath(__file__).replace('.pyc', '.py'), '--fuzz-child', module_name, mode,
                str(seed), str(count)]
        rc, out, err, timed_out = vigiltest.run_python(args, timeout=timeout)
        bad = timed_out or rc != 0 or any(m in err for m in SANITIZER_MARKS) or 'CASES' not in out
        if bad:
            # Once more with every call logged: the last one logged is the culprit.
            rc2, out2, err2, _ = vigiltest.run_python(args + ['--log'], timeout=timeout)
            calls = [l for l in err2.splitlines() if l.startswith('CALL ')]
            testcase.fail('fuzz batch %s %s seed %d failed (rc %s%s)\nlast call: %s\n--- stderr\n%s' % (
                module_name, mode, seed, rc, ', timed out' if timed_out else '',
                calls[-1] if calls else '?', err[-6000:]))
        total += count
    _report('fuzz_cases_%s_%s' % (module_name, mode), total)
    return total


def _report(key, value):
    path = os.environ.get('VIGIL_RELIABILITY_REPORT')
    if path:
        with open(path, 'a') as f:
            f.write('%s %s\n' % (key, value))


def _seeds(base, short, long_):
    n = long_ if LONG else short
    first = int(os.environ.get('VIGIL_FUZZ_SEED', base))
    return range(first, first + n)


class MethodFuzzTest(vigiltest.IsolatedTestCase):
    TIMEOUT = 3000 if LONG else 600
    COUNT = 400 if SANITIZED else 600

    def test_before_init(self):
        run_batches(self, 'vigil22', 'noinit', _seeds(100, 2, 12), self.COUNT)

    def test_after_init(self):
        run_batches(self, 'vigil22', 'init', _seeds(200, 3, 20), self.COUNT)

    def test_while_tracing(self):
        run_batches(self, 'vigil22', 'traced', _seeds(300, 4, 40), self.COUNT)

    def test_settrace_builds(self):
        # The builds without the native trace function install trace_dispatch through
        # sys.settrace and format the log into a fixed buffer.
        run_batches(self, 'vigil20', 'traced', _seeds(400, 2, 12), self.COUNT)
        run_batches(self, 'vigil15', 'traced', _seeds(500, 1, 6), self.COUNT)

    def test_linescan(self):
        run_batches(self, 'linescan', 'noinit', _seeds(600, 2, 12), self.COUNT * 3)


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == '--fuzz-child':
        _child(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), '--log' in sys.argv)
        sys.exit(0)
    vigiltest.main()
