"""Transparency: the debugged program never notices the debugger.

Real, self-checking Python 2.7 programs - the interpreter's own tests of several
standard-library modules and the programs in examples/ - run three ways:
- plainly;
- under the tracer with breakpoints in files they never reach (every line number
  from 1 to 400 of a file nobody imports, a missing file, a real library module
  that is never loaded), stopping on unhandled exceptions;
- under the tracer stepping: step_into at every stop (exceptions included) for a
  bounded number of stops, then continue_run.
Exit status, standard output and standard error must be the same each way, after
blanking run times and object addresses. Any difference is a bug.

The traced runs use this file as the runner:
    python2.7 test_reliability_transparency.py --run {break|step} <module> <program> [args]
"""
import os
import re
import sys

import vigiltest

LONG = os.environ.get('VIGIL_RELIABILITY_LONG') == '1'
SANITIZED = os.environ.get('VIGIL_SANITIZED') == '1'
STEP_LIMIT = 20000 if LONG else 3000
NEVER_LINES = 400

STDLIB_SHORT = ['test_bisect', 'test_contextlib', 'test_with', 'test_exceptions', 'test_scope',
                'test_generators', 'test_class', 'test_textwrap', 'test_list', 'test_dict', 'test_set',
                'test_functools', 'test_operator', 'test_threading_local',
                'test_collections', 'test_descr', 'test_re']
STDLIB_LONG = STDLIB_SHORT + ['test_itertools', 'test_json', 'test_unittest', 'test_pickle',
                              'test_doctest', 'test_queue', 'test_string', 'test_heapq', 'test_traceback',
                              'test_deque', 'test_format', 'test_grammar', 'test_types', 'test_weakref',
                              'test_copy', 'test_math', 'test_random', 'test_difflib', 'test_userdict']
# Programs whose threads print in an order that varies from run to run: their lines
# are compared as a multiset.
ORDER_FREE = set(['test_queue', 'threads'])
# Known consequence of tracing through sys.settrace (vigil20, vigil15): test name ->
# the one test of it that sees the difference (see check_settrace_difference).
SETTRACE_DIFFERENCES = {'test_exceptions': 'test_unraisable'}
EXAMPLES = [('recursion.py', []), ('loop.py', []), ('exceptions.py', []), ('unhandled.py', []),
            ('threads.py', []), ('late_import.py', [])]


# ------------------------------------------------------------------ the runner

def _run_traced(mode, module_name, path, args):
    import __builtin__
    import imp
    import tempfile
    import threading

    orig_import = __builtin__.__import__
    mod = vigiltest.load(module_name)
    here = os.path.abspath(__file__).replace('.pyc', '.py')
    stops = [0]

    def on_stop(*args):
        stops[0] += 1
        if mode == 'step' and stops[0] < STEP_LIMIT:
            mod.step_into()
        else:
            mod.continue_run()

    def hooks(flag):
        threading.settrace(mod.bootstrap_new_thread if flag else None)

    def nop(*args):
        pass

    mod.init(0, 1 if mode == 'step' else 2, hooks, nop, on_stop, on_stop, on_stop, nop, nop, orig_import,
             None, {here: 1})
    never_dir = tempfile.mkdtemp(prefix='vigil-never-')
    never = vigiltest.write_file(never_dir, 'never_loaded.py',
                                 ''.join('x%d = %d\n' % (i, i) for i in range(NEVER_LINES)))
    for line in range(1, NEVER_LINES + 1):
        mod.set_break(never, line, 1, 0, 'x0 == 0' if line % 2 else None, 0)
    mod.set_break('/nonexistent/dir/missing.py', 10, 1, 0, None, 0)
    mod.set_break(os.path.join(os.path.dirname(os.__file__), 'tabnanny.py'), 100, 1, 1, None, 0)
    # The runner's own handlers print what escapes the program: they catch nothing of it.
    ignored = {sys._getframe().f_code: 1}
    f = sys._getframe().f_back
    while f is not None:
        ignored[f.f_code] = 1
        f = f.f_back
    mod.set_ignored_exception_handlers(ignored)

    source = open(path, 'rU').read()
    code = compile(source, path, 'exec')
    main = imp.new_module('__main__')
    main.__dict__.update({'__file__': path, '__builtins__': __builtin__})
    sys.modules['__main__'] = main
    sys.argv = [path] + list(args)
    sys.path[0] = os.path.dirname(path)
    mod.start_trace()
    if mode == 'step':
        mod.step_into()
    try:
        exec code in main.__dict__
    except SystemExit:
        raise  # the interpreter reports it (status, message) exactly as for the plain run
    except BaseException:
        etype, value, tb = sys.exc_info()
        sys.excepthook(etype, value, tb.tb_next)  # without this runner's frame
        sys.exit(1)


# ------------------------------------------------------------------ the comparison

_BLANKS = [(re.compile(r'(Ran \d+ tests?) in [\d.]+s'), r'\1'),
           (re.compile(r'0x[0-9a-fA-F]+'), '0x?'),
           (re.compile(r' at [0-9a-fA-F]{8,}>'), ' at ?>')]


def normalise(text):
    for pattern, repl in _BLANKS:
        text = pattern.sub(repl, text)
    return text


def _report(key, value):
    path = os.environ.get('VIGIL_RELIABILITY_REPORT')
    if path:
        with open(path, 'a') as f:
            f.write('%s %s\n' % (key, value))


class TransparencyTests(vigiltest.IsolatedTestCase):
    TIMEOUT = 7200 if LONG else 900
    RUN_TIMEOUT = 900 if LONG else 300

    def compare(self, path, args=(), cwd=None, module='vigil22'):
        order_free = os.path.splitext(os.path.basename(path))[0] in ORDER_FREE
        here = os.path.abspath(__file__).replace('.pyc', '.py')
        outcomes = {}
        for mode in ('plain', 'break', 'step'):
            argv = [path] + list(args) if mode == 'plain' else [here, '--run', mode, module, path] + list(args)
            rc, out, err, timed_out = vigiltest.run_python(argv, timeout=self.RUN_TIMEOUT, cwd=cwd,
                                                           env={'PYTHONHASHSEED': '0'})
            self.assertFalse(timed_out, '%s %s timed out' % (mode, path))
            outcomes[mode] = (rc, normalise(out), normalise(err))
        if order_free:
            # Threads interleave their output differently from run to run, plainly too.
            for mode in outcomes:
                rc, out, err = outcomes[mode]
                outcomes[mode] = (rc, sorted(out.splitlines(True)), sorted(err.splitlines(True)))
        for mode in ('break', 'step'):
            for i, what in enumerate(('exit status', 'stdout', 'stderr')):
                if outcomes[mode][i] != outcomes['plain'][i]:
                    import difflib
                    a, b = outcomes['plain'][i], outcomes[mode][i]
                    if i and not order_free:
                        a, b = a.splitlines(True), b.splitlines(True)
                    diff = ''.join(difflib.unified_diff(a, b, 'plain', mode)) if i else '%r != %r' % (a, b)
                    self.fail('%s run of %s differs in %s:\n%s' % (mode, os.path.basename(path), what,
                                                                   diff[:8000]))
        return outcomes

    def run_programs(self, names, module='vigil22'):
        libtest = os.path.join(os.path.dirname(os.__file__), 'test')
        for name in names:
            if module != 'vigil22' and name in SETTRACE_DIFFERENCES:
                self.check_settrace_difference(os.path.join(libtest, name + '.py'), module,
                                               SETTRACE_DIFFERENCES[name])
            else:
                self.compare(os.path.join(libtest, name + '.py'), module=module)
        _report('transparency_programs_%s' % module, len(names))

    def check_settrace_difference(self, path, module, failing):
        # The builds that trace through sys.settrace run every trace call through the
        # interpreter's trampoline, which copies the fast locals into f_locals around
        # it: an object deleted with `del` lives on in that dict until the frame's next
        # event. Programs that watch for its finalisation in between see the
        # difference; nothing else may differ.
        here = os.path.abspath(__file__).replace('.pyc', '.py')
        rc, out, err, timed_out = vigiltest.run_python([here, '--run', 'break', module, path],
                                                       timeout=self.RUN_TIMEOUT, env={'PYTHONHASHSEED': '0'})
        failures = re.findall(r'^(?:FAIL|ERROR): (\w+)', out, re.M)
        self.assertEqual(failures, [failing], (failures, out[-3000:], err[-3000:]))

    def test_examples(self):
        examples = os.path.join(vigiltest.SOURCE_DIR, 'examples')
        for name, args in EXAMPLES:
            self.compare(os.path.join(examples, name), args, cwd=examples)
        _report('transparency_examples', len(EXAMPLES))

    def test_stdlib_tests(self):
        # The sanitized modules run the interpreter several times slower: a shorter list.
        if SANITIZED:
            self.run_programs(STDLIB_SHORT if LONG else STDLIB_SHORT[:4])
        else:
            self.run_programs(STDLIB_LONG if LONG else STDLIB_SHORT)

    def test_stdlib_tests_settrace_build(self):
        if SANITIZED:
            names = STDLIB_SHORT[:6] if LONG else STDLIB_SHORT[:2]
        else:
            names = STDLIB_LONG if LONG else STDLIB_SHORT[:6]
        self.run_programs(names, module='vigil20')


if __name__ == '__main__':
    if len(sys.argv) > 4 and sys.argv[1] == '--run':
        _run_traced(sys.argv[2], sys.argv[3], os.path.abspath(sys.argv[4]), sys.argv[5:])
    else:
        vigiltest.main()
