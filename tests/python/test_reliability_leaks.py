"""Leaks: repeated lifecycles, breakpoint churn, start/stop of tracing and thousands of
stops keep the process's memory flat and give back every reference the tracer took.

Each scenario warms up, measures the resident size, the number of objects the
collector knows and the reference counts (sys.getrefcount) of the callbacks, frames
and settings handed to the tracer, repeats its work many times and measures again.
A per-cycle leak of a few dozen bytes, one object or one reference fails it. Objects
the tracer should have let go are watched through weak references as well.

The module's own C allocations are checked by LeakSanitizer in the sanitized run
(san_test_reliability_leaks).
"""
import __builtin__
import gc
import os
import sys
import tempfile
import threading
import weakref

import vigiltest

LONG = os.environ.get('VIGIL_RELIABILITY_LONG') == '1'
SANITIZED = os.environ.get('VIGIL_SANITIZED') == '1'
SCALE = 5 if LONG else 1
ORIG_IMPORT = __builtin__.__import__
PAGE = os.sysconf('SC_PAGE_SIZE')

PROGRAM = '''\
class Payload(object):
    pass


def stopper(payload, n):
    total = 0
    for i in range(n):
        total += i                  # STOP
    return total


def raiser(payload):
    try:
        raise ValueError(payload)   # RAISE
    except ValueError:
        return 1
'''


def line_of(marker):
    for n, line in enumerate(PROGRAM.splitlines()):
        if line.rstrip().endswith('# ' + marker):
            return n + 1
    raise KeyError(marker)


def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * PAGE


def load_program():
    if 'leakprog' not in sys.modules:
        d = tempfile.mkdtemp(prefix='vigil-leaks-')
        vigiltest.write_file(d, 'leakprog.py', PROGRAM)
        sys.path.insert(0, d)
    import leakprog
    return leakprog, leakprog.__file__.replace('.pyc', '.py')


class Callbacks(object):
    """A fresh set of server callables (one object per role) for one init."""

    def __init__(self, mod, on_stop=None):
        self.mod = mod
        self.stops = 0
        self.on_stop = on_stop
        self.objects = []
        for name in ('hooks', 'idle', 'line', 'ret', 'exc', 'quit', 'imp'):
            f = getattr(self, '_' + name)
            # Bound methods are made anew at every attribute access: keep one object each.
            setattr(self, name, f)
            self.objects.append(f)

    def _hooks(self, flag):
        threading.settrace(self.mod.bootstrap_new_thread if flag else None)

    def _idle(self):
        pass

    def _quit(self):
        pass

    def _imp(self, module):
        pass

    def _stop(self):
        self.stops += 1
        if self.on_stop is not None:
            self.on_stop()
        else:
            self.mod.continue_run()

    def _line(self, frame, changed):
        self._stop()

    def _ret(self, frame, changed):
        self._stop()

    def _exc(self, frame, exc_info, changed):
        self._stop()

    def init(self, log=None, internal=None, exception_mode=0):
        self.mod.init(0, exception_mode, self.hooks, self.idle, self.line, self.ret, self.exc, self.quit,
                      self.imp, ORIG_IMPORT, log, internal if internal is not None else {})


class Measure(object):
    """Resident size, collector objects and reference counts before and after."""

    def __init__(self, testcase, watched):
        self.testcase = testcase
        self.watched = watched
        gc.collect()
        self.rss = rss()
        self.objects = len(gc.get_objects())
        self.refs = [sys.getrefcount(o) for o in watched]

    def check(self, what, cycles, rss_slack=512 * 1024, object_slack=50):
        gc.collect()
        grown = rss() - self.rss
        objects = len(gc.get_objects()) - self.objects
        refs = [sys.getrefcount(o) for o in self.watched]
        _report('leaks_%s_cycles' % what, cycles)
        self.testcase.assertEqual(refs, self.refs, '%s: reference counts changed' % what)
        self.testcase.assertTrue(objects <= object_slack, '%s: %d more objects after %d cycles' %
                                 (what, objects, cycles))
        if SANITIZED:
            # LeakSanitizer, now: memory of the module's own making that nothing reaches.
            import ctypes
            leak_check = getattr(ctypes.CDLL(None), '__lsan_do_recoverable_leak_check')
            self.testcase.assertEqual(leak_check(), 0, '%s: LeakSanitizer found leaks (see stderr)' % what)
        if not SANITIZED:  # the sanitizer's quarantine holds freed memory: there LSan judges
            self.testcase.assertTrue(grown <= rss_slack, '%s: memory grew by %d bytes in %d cycles' %
                                     (what, grown, cycles))


def _report(key, value):
    path = os.environ.get('VIGIL_RELIABILITY_REPORT')
    if path:
        with open(path, 'a') as f:
            f.write('%s %s\n' % (key, value))


def run_stops(mod, prog, path, n, payload, exceptions=True):
    """n line stops (a breakpoint in a loop) and, when asked, exception stops."""
    prog.stopper(payload, n)
    if exceptions:
        for _ in range(max(1, n // 10)):
            prog.raiser(payload)


class LeakTests(vigiltest.IsolatedTestCase):
    TIMEOUT = 3600 if LONG else 600

    def test_lifecycles_give_back_every_reference(self):
        mod = vigiltest.load()
        prog, path = load_program()
        payload = prog.Payload()
        internal = {'/nowhere/internal.py': 1}
        settings = [(ValueError, KeyError), (KeyError,), {prog.stopper.func_code: 1}, internal]
        log = open(os.devnull, 'w')

        def cycle(keep):
            cbs = Callbacks(mod)
            cbs.init(log=log, internal=internal, exception_mode=1)
            mod.set_always_stop_excepts(settings[0])
            mod.set_never_stop_excepts(settings[1])
            mod.set_ignored_exception_handlers(settings[2])
            mod.set_debug_thread_cb(cbs.idle)
            mod.set_import_cb(cbs.imp)
            mod.set_break(path, line_of('STOP'), 1, 0, 'i >= 0', 0)
            mod.set_break(path, line_of('RAISE'), 1, 1, None, 1)
            mod.ignore_exception_loc(path, line_of('RAISE') + 100, 1)
            mod.start_trace()
            run_stops(mod, prog, path, 5, payload)
            mod.stop_trace()
            mod.get_new_imports()
            mod.reset()
            mod.destroy()
            keep.append([weakref.ref(o) for o in cbs.objects])

        warmup = []
        for _ in range(3):
            cycle(warmup)
        watched = [payload, log, internal, ORIG_IMPORT, prog.stopper.func_code] + settings
        measure = Measure(self, watched)
        cycles = 1000 * SCALE
        last = []
        for _ in xrange(cycles):
            del last[:]
            cycle(last)
        measure.check('lifecycle', cycles)
        # Every cycle's callbacks were let go by the next init; only the last are held.
        gc.collect()
        alive = [i for i, refs in enumerate(warmup) if any(r() is not None for r in refs)]
        self.assertEqual(alive, [], 'callbacks of earlier inits still referenced')
        self.assertTrue(all(r() is not None for r in last[0]))

    def test_breakpoint_churn(self):
        mod = vigiltest.load()
        prog, path = load_program()
        Callbacks(mod).init()
        mod.start_trace()
        names = [path, '/nowhere/a.py', 'relative/b.py', path + 'c']

        def churn(k):
            ids = [mod.set_break(names[j % 4], j % 50 + 1, j % 2, j % 3 == 0, 'x == %d' % j if j % 2 else None,
                                 j % 4) for j in range(k, k + 40)]
            mod.enable_breaks(path, 3, 0)
            mod.ignore_breaks(path, 4, 2)
            mod.set_breaks_cond(path, 5, 'y')
            mod.get_breaks(path, 5)
            mod.get_file_breaks(path)
            for j in range(k, k + 40, 3):
                mod.clear_breaks(names[j % 4], j % 50 + 1)
            run_stops(mod, prog, path, 3, None, exceptions=False)
            mod.clear_all_breaks()
            return ids
        for k in range(20):
            churn(k)
        measure = Measure(self, [path])
        cycles = 5000 * SCALE
        for k in xrange(cycles):
            churn(k)
        measure.check('breakpoints', cycles)
        mod.stop_trace()

    def test_thousands_of_stops_release_their_frames(self):
        mod = vigiltest.load()
        prog, path = load_program()
        payload = prog.Payload()
        steps = [0]

        def on_stop():
            # Alternate the stepping commands so every kind of stop frame is stored.
            steps[0] += 1
            [mod.continue_run, mod.step_over, mod.step_into, mod.step_out][steps[0] % 4]()
        cbs = Callbacks(mod, on_stop)
        cbs.init(exception_mode=1)
        mod.set_break(path, line_of('STOP'), 1, 0, None, 0)
        mod.start_trace()
        run_stops(mod, prog, path, 200, payload)
        mod.continue_run()
        measure = Measure(self, [payload, payload.__class__] + cbs.objects)
        before = cbs.stops
        rounds = 100 * SCALE
        for _ in xrange(rounds):
            run_stops(mod, prog, path, 1000, payload)
        mod.continue_run()
        stops = cbs.stops - before
        self.assertTrue(stops >= rounds * 1000, stops)
        _report('leaks_stops', stops)
        measure.check('stops', stops)
        mod.stop_trace()

    def test_start_stop_tracing_with_threads_that_come_and_go(self):
        mod = vigiltest.load()
        prog, path = load_program()
        payload = prog.Payload()
        cbs = Callbacks(mod)
        cbs.init(exception_mode=2)
        mod.set_break(path, line_of('STOP'), 1, 0, 'i == 2', 0)

        def cycle():
            mod.start_trace()
            workers = [threading.Thread(target=run_stops, args=(mod, prog, path, 4, payload)) for _ in range(3)]
            for t in workers:
                t.start()
            run_stops(mod, prog, path, 4, payload)
            for t in workers:
                t.join()
            mod.get_threads()
            mod.stop_trace()
        for _ in range(10):
            cycle()
        mod.reset()
        mod.set_break(path, line_of('STOP'), 1, 0, 'i == 2', 0)
        measure = Measure(self, [payload] + cbs.objects)
        cycles = 300 * SCALE
        for _ in xrange(cycles):
            cycle()
        # Thread records (and the frames they hold) live until reset.
        mod.reset()
        mod.set_break(path, line_of('STOP'), 1, 0, 'i == 2', 0)
        measure.check('tracing', cycles, object_slack=100)

    def test_imports_and_module_registration(self):
        mod = vigiltest.load()
        prog, path = load_program()
        d = tempfile.mkdtemp(prefix='vigil-leakmods-')
        sys.path.insert(0, d)
        for k in range(5):
            vigiltest.write_file(d, 'leakmod%d.py' % k, 'value = %d\n' % k)
        cbs = Callbacks(mod)
        cbs.init()
        mod.start_trace()

        def cycle():
            for k in range(5):
                m = __import__('leakmod%d' % k)
                reload(m)
                mod.register_module(m)
            mod.get_new_imports()
        # The pathname table lets go of the code objects of reloaded modules at its
        # periodic collection: memory rises and falls between collections, so the
        # peaks of the second half of the run are compared with those of the first.
        for _ in range(10):
            cycle()
        measure = Measure(self, [sys.modules['leakmod0']] + cbs.objects)
        chunks, per_chunk = 12, 250 * SCALE
        peaks = []
        for _ in range(chunks):
            for _ in xrange(per_chunk):
                cycle()
            peaks.append(rss())
        first, second = max(peaks[:chunks // 2]), max(peaks[chunks // 2:])
        if not SANITIZED:
            self.assertTrue(second - first <= 512 * 1024, 'imports: memory peaks grew from %d to %d' %
                            (first, second))
        measure.check('imports', chunks * per_chunk, rss_slack=8 * 1024 * 1024)
        mod.stop_trace()


if __name__ == '__main__':
    vigiltest.main()
