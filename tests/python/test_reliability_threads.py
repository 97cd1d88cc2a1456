"""Threads under load: many threads produce events for seconds while breakpoints in
shared code are hit, conditions evaluated, threads stepped and the thread policy
changed; threads start and end during the run.

The program keeps its own ledger of every arrival at the breakpoint line whose
condition holds (the condition is the same test the program makes). The server
records every stop it is given. Then:
- with debug_all_threads 1 every ledger entry of a debugged thread is one stop,
  delivered exactly once, and a step taken at a stop lands where stepping says;
- with debug_all_threads 0 other threads' events are ignored while one is stopped,
  so stops are a subset of the ledger, still never delivered twice;
- threads the policy ignores get no stop once they have asked the new policy;
- every thread ends (none is lost or stuck), and no run outlives its timeout.

CI runs a few seconds of each configuration; VIGIL_RELIABILITY_LONG=1 (tools/reliability
--long) repeats them for minutes.
"""
import __builtin__
import os
import sys
import tempfile
import threading
import time

import vigiltest

LONG = os.environ.get('VIGIL_RELIABILITY_LONG') == '1'
ORIG_IMPORT = __builtin__.__import__

PROGRAM = '''\
import threading

EPOCH = [0]          # 1 while the server installs the thread policy, 2 once it has
STOP = []


def helper(w):
    return w * 2                                # HELPER


def work(name, ledger, limit):
    i = 0
    while not STOP and i < limit:
        before = EPOCH[0]
        v = i * 3                               # BP
        w, after = v + 1, EPOCH[0]              # STEP1
        if i % 7 == 0:                          # STEP2
            ledger.append((name, i, before, after))
        helper(w)
        i += 1
    return i
'''
BP_COND = 'i % 7 == 0'
HELPER_COND = 'w < 0'   # evaluated at every arrival, never true


def line_of(marker):
    for n, line in enumerate(PROGRAM.splitlines()):
        if line.rstrip().endswith('# ' + marker):
            return n + 1
    raise KeyError(marker)


def _report(key, value):
    path = os.environ.get('VIGIL_RELIABILITY_REPORT')
    if path:
        with open(path, 'a') as f:
            f.write('%s %s\n' % (key, value))


class StressServer(object):
    """Records every stop; steps some of them and checks where the step lands."""

    def __init__(self, mod, path, debug_all):
        self.mod = mod
        self.path = path
        self.debug_all = debug_all
        self.stops = []          # (thread name, line, i)
        self.expect = {}         # thread name -> (line, i) where its step must stop
        self.errors = []
        self.lock = threading.Lock()
        mod.init(0, 0, self.hooks, self.idle, self.line, self.ret, self.exc, self.quit, None,
                 ORIG_IMPORT, None, {})
        mod.set_debug_all_threads(debug_all)

    def hooks(self, flag):
        threading.settrace(self.mod.bootstrap_new_thread if flag else None)

    def idle(self):
        pass

    def quit(self):
        pass

    def exc(self, frame, exc_info, changed):
        self.errors.append('exception stop %r' % (exc_info,))
        self.mod.continue_run()

    def ret(self, frame, changed):
        self.mod.continue_run()

    def line(self, frame, changed):
        try:
            self.on_line(frame)
        except BaseException, exc:  # a raising callback would end tracing of the thread
            self.errors.append('line callback raised %r' % (exc,))
            raise

    def on_line(self, frame):
        name = threading.current_thread().name
        lineno = frame.f_lineno
        i = frame.f_locals.get('i')
        # Callbacks are serialised by the tracer mutex: two threads inside at once is a bug.
        if not self.lock.acquire(False):
            self.errors.append('two threads inside the tracer at once')
            self.mod.continue_run()
            return
        try:
            self.stops.append((name, lineno, i))
            expected = self.expect.pop(name, None)
            if expected is not None and self.debug_all and expected != (lineno, i):
                self.errors.append('%s: step should stop at %r, stopped at %r' % (name, expected, (lineno, i)))
            if lineno == line_of('BP') and i % 3 == 1:
                self.expect[name] = (line_of('STEP1'), i)
                self.mod.step_over()
            elif lineno == line_of('BP') and i % 3 == 2:
                self.expect[name] = (line_of('STEP1'), i)
                self.mod.step_into()
            elif lineno == line_of('STEP1') and i % 3 == 2:
                self.expect[name] = (line_of('STEP2'), i)
                self.mod.step_into()
            else:
                self.mod.continue_run()
        finally:
            self.lock.release()


def load_program():
    if 'stressprog' not in sys.modules:
        d = tempfile.mkdtemp(prefix='vigil-stress-')
        vigiltest.write_file(d, 'stressprog.py', PROGRAM)
        sys.path.insert(0, d)
    import stressprog
    return stressprog, stressprog.__file__.replace('.pyc', '.py')


def run_load(testcase, debug_all, seconds, workers=8, ignored=2, spawn=True, module='vigil22'):
    """One run; returns the figures. The scenario's own timeout bounds it."""
    mod = vigiltest.load(module)
    prog, path = load_program()
    del prog.STOP[:]
    prog.EPOCH[0] = 0
    server = StressServer(mod, path, debug_all)
    mod.set_break(path, line_of('BP'), 1, 0, BP_COND, 0)
    mod.set_break(path, line_of('HELPER'), 1, 0, HELPER_COND, 0)
    mod.start_trace()

    ledgers = {}
    ends = {}

    def worker(name, limit):
        ledger = ledgers[name] = []
        ends[name] = prog.work(name, ledger, limit)

    names = ['w%d' % k for k in range(workers - ignored)] + ['ign%d' % k for k in range(ignored)]
    threads = [threading.Thread(target=worker, name=n, args=(n, 10 ** 9)) for n in names]
    for t in threads:
        t.start()
    spawned = []

    def spawner():
        k = 0
        while not prog.STOP:
            n = 'short%d' % k
            t = threading.Thread(target=worker, name=n, args=(n, 30))
            spawned.append(t)
            t.start()
            t.join()
            k += 1
    spawn_thread = threading.Thread(target=spawner, name='spawner') if spawn else None
    if spawn_thread:
        spawn_thread.start()

    time.sleep(seconds / 2.0)

    def policy(ident):
        t = threading._active.get(ident)
        return 0 if t is not None and t.name.startswith('ign') else 1
    prog.EPOCH[0] = 1; mod.set_debug_thread_cb(policy); prog.EPOCH[0] = 2  # noqa: E702 (no event between)
    time.sleep(seconds / 2.0)
    prog.STOP.append(1)
    for t in threads + ([spawn_thread] if spawn_thread else []) + spawned:
        t.join(60)
        testcase.assertFalse(t.is_alive(), 'thread %s never ended' % t.name)
    mod.stop_trace()
    hits = dict((bp[0], bp[6]) for bp in mod.get_file_breaks(path))  # (line, ..., hit_count)
    mod.destroy()

    testcase.assertEqual(server.errors, [])
    testcase.assertEqual(sorted(ledgers), sorted(names + [t.name for t in spawned]))
    for name, ledger in ledgers.items():
        testcase.assertEqual([e[1] for e in ledger], range(0, ends[name], 7), name)

    bp_line = line_of('BP')
    # With debug_all_threads 0 a step may skip the events ignored while another thread
    # was inside the tracer and land on a later arrival at the breakpoint's line: only
    # arrivals whose condition holds are the breakpoint's.
    stops = [(n, i) for (n, l, i) in server.stops if l == bp_line and i % 7 == 0]
    testcase.assertEqual(len(stops), len(set(stops)), 'a stop was delivered twice')
    # An ignored thread's arrival stops when the policy was not yet being installed
    # after it (after == 0), and does not once it was installed before it (before == 2);
    # in between, either.
    expected = set()
    allowed = set()
    must_not = set()
    for name, ledger in ledgers.items():
        for (n, i, before, after) in ledger:
            allowed.add((n, i))
            if not name.startswith('ign') or after == 0:
                expected.add((n, i))
            elif before == 2:
                must_not.add((n, i))
    got = set(stops)
    testcase.assertEqual(got - allowed, set(), 'stops the program never made')
    ignored_late = got & must_not
    testcase.assertTrue(must_not, 'no arrival of an ignored thread after the policy change')
    if debug_all:
        # Before its first event after the policy change, a thread may still pass on
        # the old answer; once the ledger says the policy was in force, no stop.
        lost = sorted(expected - got)
        testcase.assertEqual(lost, [], '%d stops lost, e.g. %r' % (len(lost), lost[:10]))
    testcase.assertEqual(ignored_late, set(), 'an ignored thread stopped after the policy change')
    testcase.assertTrue(len(got) > 0)
    figures = {'threads': len(ledgers), 'arrivals': hits.get(bp_line, 0) + hits.get(line_of('HELPER'), 0),
               'stops': len(server.stops), 'bp_stops': len(stops)}
    return figures


class ThreadLoadTests(vigiltest.IsolatedTestCase):
    TIMEOUT = 3600 if LONG else 240
    SECONDS = 10 if LONG else 3
    REPEAT = 6 if LONG else 1

    def run_repeated(self, debug_all, **kw):
        totals = {}
        for _ in range(self.REPEAT):
            figures = run_load(self, debug_all, self.SECONDS, **kw)
            for k, v in figures.items():
                totals[k] = totals.get(k, 0) + v
        tag = 'threads_all%d_%s' % (debug_all, kw.get('module', 'vigil22'))
        for k, v in sorted(totals.items()):
            _report('%s_%s' % (tag, k), v)
        _report('%s_runs' % tag, self.REPEAT)

    def test_all_threads_debugged(self):
        self.run_repeated(1)

    def test_one_thread_at_a_time(self):
        self.run_repeated(0)

    def test_settrace_build(self):
        self.run_repeated(1, module='vigil20', workers=8)


if __name__ == '__main__':
    vigiltest.main()
