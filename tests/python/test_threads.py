"""Threads: installing into every thread, threads started later, thread names, the
tracer mutex with debug_all_threads 1 and 0, the thread policy callback and its
cache, and the thread inspection methods."""
import StringIO
import sys
import threading
import time

import vigiltest

WAIT = 20  # seconds: bound of every wait for another thread


def wait_until(predicate, timeout=WAIT):
    """Poll `predicate` until it is true; False when `timeout` runs out."""
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


def frames_of(frame):
    while frame is not None:
        yield frame
        frame = frame.f_back


class Parked(threading.Thread):
    """A thread that waits in its own run() (innermost frame: run) until released."""

    def __init__(self, mod):
        threading.Thread.__init__(self)
        self.mod = mod
        self.release = []
        self.tstate_id = None
        self.ready = threading.Event()
        self.seen_trace = 'unset'

    def run(self):
        self.tstate_id = self.mod.get_current_tstate_id()
        self.ready.set()
        while not self.release:
            time.sleep(0.002)
        self.seen_trace = sys.gettrace()


class ParkedDeeper(Parked):
    """Waits in a function called from run(): the innermost frame is not run."""

    def run(self):
        self.tstate_id = self.mod.get_current_tstate_id()
        self.wait_here()

    def wait_here(self):
        self.ready.set()
        while not self.release:
            time.sleep(0.002)


class Spinner(threading.Thread):
    """Counts in a loop until released: each iteration is a few trace events."""

    def __init__(self, mod, name=None):
        threading.Thread.__init__(self, name=name)
        self.mod = mod
        self.count = 0
        self.release = []
        self.tstate_id = None
        self.stop_first = False

    def run(self):
        self.tstate_id = self.mod.get_current_tstate_id()
        if self.stop_first:
            self.mod.stop()
        self.spin()
        self.final_trace = sys.gettrace()

    def spin(self):
        end = time.time() + WAIT
        while not self.release and time.time() < end:
            self.count += 1


class ThreadTests(vigiltest.IsolatedTestCase):
    MODULE = 'vigil22'

    def setUp(self):
        self.mod = vigiltest.load(self.MODULE)
        self.threads = []

    def tearDown(self):
        for t in self.threads:
            t.release.append(1)
        for t in self.threads:
            t.join(WAIT)

    def start(self, t):
        self.threads.append(t)
        t.daemon = True
        t.start()
        return t

    def test_start_trace_installs_into_every_thread_and_stop_trace_removes(self):
        parked = self.start(Parked(self.mod))
        deeper = self.start(ParkedDeeper(self.mod))
        self.assertTrue(parked.ready.wait(WAIT) and deeper.ready.wait(WAIT))
        r = vigiltest.Recorder(self.mod)
        self.assertEqual(self.mod.get_tracing(), 0)
        self.mod.start_trace()
        self.mod.start_trace()  # a second start does nothing
        self.assertEqual([e for e in r.events if e[0] == 'hooks'], [('hooks', 1)])
        me = self.mod.get_current_tstate_id()
        self.assertEqual(self.mod.get_tracing(), 1)
        self.assertEqual(sorted(self.mod.get_threads()), sorted([me, parked.tstate_id, deeper.tstate_id]))
        frames = sys._current_frames()
        for t in (parked, deeper):
            for f in frames_of(frames[t.ident]):
                self.assertTrue(f.f_trace is self.mod.trace_dispatch, f.f_code.co_name)
        here = sys._getframe()
        for f in frames_of(here):
            self.assertTrue(f.f_trace is self.mod.trace_dispatch, f.f_code.co_name)
        # Only the calling thread has the thread-wide trace function.
        self.assertTrue(sys.gettrace() is not None)
        # Names: the function called by the threading start-up code, if innermost.
        self.assertEqual(self.mod.get_thread_name(parked.tstate_id), 'run')
        self.assertEqual(self.mod.get_thread_name(deeper.tstate_id), None)
        # The main thread's bottom frame is its outermost frame.
        outermost = list(frames_of(here))[-1]
        self.assertEqual(self.mod.is_botframe(outermost), 1)
        self.assertEqual(self.mod.is_botframe(here), 0)
        # Running threads have records but no current frame.
        self.assertEqual(self.mod.get_curr_frame(parked.tstate_id), None)

        def foreign(frame, event, arg):
            return foreign
        here.f_trace = foreign
        self.mod.stop_trace()
        self.assertTrue(here.f_trace is foreign)
        here.f_trace = None
        for f in frames_of(here.f_back):
            self.assertEqual(f.f_trace, None)
        frames = sys._current_frames()
        for f in frames_of(frames[parked.ident]):
            self.assertEqual(f.f_trace, None)
        self.assertEqual(sys.gettrace(), None)
        self.assertEqual(r.events[-1], ('hooks', 0))
        self.assertEqual(self.mod.get_tracing(), 1)  # records are kept
        parked.release.append(1)
        parked.join(WAIT)
        self.assertEqual(parked.seen_trace, None)  # the thread never got a trace function

    def test_f_lineno_of_installed_frames_is_exact(self):
        parked = self.start(ParkedDeeper(self.mod))
        self.assertTrue(parked.ready.wait(WAIT))
        vigiltest.Recorder(self.mod)
        self.mod.start_trace()
        try:
            # With f_trace set the interpreter answers f_lineno from the frame as it stands.
            lines = [f.f_lineno for f in frames_of(sys._current_frames()[parked.ident])]
        finally:
            self.mod.stop_trace()
        # wait_here's loop, and the line of run() that called it.
        src = open(__file__.replace('.pyc', '.py')).read().splitlines()
        self.assertTrue('self.release' in src[lines[0] - 1] or 'time.sleep' in src[lines[0] - 1], lines)
        self.assertTrue('self.wait_here()' in src[lines[1] - 1], lines)

    def test_threads_started_later_are_traced_and_named(self):
        stops = []
        names = {}

        def on_stop(rec, kind, frame):
            me = self.mod.get_current_tstate_id()
            stops.append((kind, frame.f_code.co_name, threading.current_thread().name))
            names[me] = self.mod.get_thread_name(me)
            self.mod.continue_run()
        vigiltest.Recorder(self.mod, on_stop=on_stop)
        self.mod.start_trace()
        try:
            worker = Spinner(self.mod, name='later')
            worker.stop_first = True
            worker.release.append(1)  # spin() returns at once
            self.start(worker).join(WAIT)
            self.assertFalse(worker.is_alive())
        finally:
            self.mod.stop_trace()
        self.assertEqual(stops, [('line', 'run', 'later')])
        self.assertEqual(names, {worker.tstate_id: 'run'})
        self.assertTrue(worker.tstate_id in self.mod.get_threads())

    def stopped_main_thread_probe(self, probe):
        """Stop the main thread in a callback and run `probe()` inside it."""
        results = []

        def on_stop(rec, kind, frame):
            if not results:
                results.append(probe())
            self.mod.continue_run()
        vigiltest.Recorder(self.mod, on_stop=on_stop)
        return results

    def test_debug_all_threads_holds_other_threads_while_one_is_stopped(self):
        spinner = Spinner(self.mod)

        def probe():
            # The spinner reaches its next event and waits for the tracer mutex,
            # showing where it waits.
            if not wait_until(lambda: self.mod.get_curr_frame(spinner.tstate_id) is not None):
                return 'spinner never waited'
            before = spinner.count
            time.sleep(0.3)
            return (self.mod.get_curr_frame(spinner.tstate_id).f_code.co_name, spinner.count - before)
        results = self.stopped_main_thread_probe(probe)
        self.mod.start_trace()
        try:
            self.start(spinner)
            self.assertTrue(wait_until(lambda: spinner.count > 100))
            self.mod.stop()
            x = 1  # stops here
        finally:
            self.mod.stop_trace()
        self.assertEqual(results, [('spin', 0)])
        self.assertEqual(x, 1)

    def test_stop_trace_while_another_thread_waits(self):
        # The waiting thread takes the mutex after tracing stopped: it removes the
        # tracer from itself and goes on untraced.
        log = StringIO.StringIO()
        spinner = Spinner(self.mod)
        results = []

        def on_stop(rec, kind, frame):
            if not results:
                results.append(wait_until(lambda: self.mod.get_curr_frame(spinner.tstate_id) is not None))
                self.mod.stop_trace()
            self.mod.continue_run()
        vigiltest.Recorder(self.mod, on_stop=on_stop, log=log)
        self.mod.start_trace()
        try:
            self.start(spinner)
            self.assertTrue(wait_until(lambda: spinner.count > 100))
            self.mod.stop()
            x = 1  # stops here
        finally:
            self.mod.stop_trace()
        self.assertEqual(results, [True])
        spinner.release.append(1)
        spinner.join(WAIT)
        self.assertEqual(spinner.final_trace, None)
        text = log.getvalue()
        self.assertTrue('trace_dispatch called while not tracing; thread = %d\n' % spinner.ident in text)
        if self.MODULE == 'vigil22':
            self.assertTrue('TRACER STOPPED WHILE WAITING FOR MUTEX\n' in text)
        self.assertEqual(x, 1)

    def test_debug_all_threads_zero_lets_other_threads_run(self):
        spinner = Spinner(self.mod)

        def probe():
            before = spinner.count
            ran = wait_until(lambda: spinner.count > before + 1000)
            return ran, self.mod.get_curr_frame(spinner.tstate_id)
        results = self.stopped_main_thread_probe(probe)
        self.mod.set_debug_all_threads(0)
        self.mod.start_trace()
        try:
            self.start(spinner)
            self.assertTrue(wait_until(lambda: spinner.count > 100))
            self.mod.stop()
            # An event of this thread is ignored while the spinner is inside the
            # tracer: the first one that is not stops.
            end = time.time() + WAIT
            while not results and time.time() < end:
                pass
        finally:
            self.mod.stop_trace()
        self.assertEqual(results, [(True, None)])

    def test_debug_thread_cb_ignores_thread_and_cache_is_emptied(self):
        asked = []
        stops = []

        def policy(ident):
            asked.append(threading.current_thread().name)
            return 0 if threading.current_thread().name == 'ignored' else 1

        def on_stop(rec, kind, frame):
            stops.append(threading.current_thread().name)
            self.mod.continue_run()
        vigiltest.Recorder(self.mod, on_stop=on_stop)
        self.mod.set_debug_thread_cb(policy)
        self.mod.start_trace()
        try:
            ignored = Spinner(self.mod, name='ignored')
            ignored.stop_first = True
            debugged = Spinner(self.mod, name='debugged')
            debugged.stop_first = True
            debugged.release.append(1)
            self.start(debugged).join(WAIT)
            self.start(ignored)
            self.assertTrue(wait_until(lambda: ignored.count > 1000))
            # The ignored thread never stops although it asked to, and is asked
            # once however many events it has.
            self.assertEqual(stops, ['debugged'])
            self.assertEqual(asked.count('ignored'), 1)
            # A new callback empties the cache: the thread is asked again, and its
            # pending stop request is now honoured.
            self.mod.set_debug_thread_cb(lambda ident: (asked.append(threading.current_thread().name), 2)[1])
            self.assertTrue(wait_until(lambda: 'ignored' in stops))
        finally:
            self.mod.stop_trace()
        self.assertEqual(stops, ['debugged', 'ignored'])
        self.assertEqual(asked.count('ignored'), 2)

    def test_debug_thread_cb_none_debugs_every_thread_and_logs_once(self):
        log = StringIO.StringIO()
        stops = []
        vigiltest.Recorder(self.mod, log=log, on_stop=lambda rec, kind, frame: (
            stops.append(threading.current_thread().name), self.mod.continue_run()))
        self.mod.set_debug_thread_cb(None)
        self.mod.start_trace()
        try:
            worker = Spinner(self.mod, name='worker')
            worker.stop_first = True
            worker.release.append(1)
            self.start(worker).join(WAIT)
        finally:
            self.mod.stop_trace()
        self.assertEqual(stops, ['worker'])
        # Once for the main thread, once for the worker: the answer is cached.
        self.assertEqual(log.getvalue().count('ignoring failure to call debug_thread_cb'), 2)

    def test_bootstrap_on_a_thread_state_with_a_record_starts_afresh(self):
        # A new thread whose thread state has the address of an ended one finds that
        # thread's record; bootstrap_new_thread discards it. Simulated on this thread:
        # a pending stop request is forgotten by the bootstrap.
        stops = []
        vigiltest.Recorder(self.mod, on_stop=lambda rec, kind, frame: (
            stops.append(frame.f_lineno), self.mod.continue_run()))
        self.mod.start_trace()
        try:
            self.mod.stop(); self.mod.bootstrap_new_thread(sys._getframe(), 'call', None)  # noqa: E702
            a = 1
            self.mod.stop(); line_b = sys._getframe().f_lineno + 1  # noqa: E702
            b = 2
        finally:
            self.mod.stop_trace()
        self.assertEqual(stops, [line_b])
        self.assertEqual(a + b, 3)

    def test_inspection_methods_and_their_errors(self):
        self.assertRaises(RuntimeError, self.mod.get_tracing)
        self.assertRaises(RuntimeError, self.mod.get_threads)
        r_frames = []

        def on_stop(rec, kind, frame):
            me = self.mod.get_current_tstate_id()
            r_frames.append((self.mod.get_curr_frame(me) is frame, self.mod.is_botframe(frame)))
            self.mod.continue_run()
        vigiltest.Recorder(self.mod, on_stop=on_stop)
        self.assertEqual(self.mod.get_tracing(), 0)
        self.assertEqual(self.mod.get_threads(), [])
        self.assertRaises(IndexError, self.mod.is_botframe, sys._getframe())
        self.assertRaises(IndexError, self.mod.get_curr_frame, 12345)
        self.assertRaises(IndexError, self.mod.get_curr_frame, 'not an id')
        self.assertEqual(self.mod.get_thread_name(12345), None)
        self.assertRaises(TypeError, self.mod.get_curr_frame)
        self.assertRaises(TypeError, self.mod.get_thread_name)
        self.assertRaises(TypeError, self.mod.is_botframe)
        self.assertRaises(TypeError, self.mod.get_tracing, 1)
        self.assertRaises(TypeError, self.mod.add_to_tstate_tracing, 'x')
        self.mod.start_trace()
        try:
            me = self.mod.get_current_tstate_id()
            self.assertEqual(self.mod.get_threads(), [me])
            self.assertEqual(self.mod.get_curr_frame(me), None)
            self.mod.stop()
            x = 1  # stops here
        finally:
            self.mod.stop_trace()
        self.assertEqual(r_frames, [(True, 0)])
        self.assertEqual(self.mod.get_tracing(), 1)
        self.mod.reset()
        self.assertEqual(self.mod.get_tracing(), 0)
        self.assertEqual(x, 1)

    def test_add_to_tstate_tracing_suspends_events(self):
        stops = []
        vigiltest.Recorder(self.mod, on_stop=lambda rec, kind, frame: (
            stops.append(frame.f_lineno), self.mod.continue_run()))
        self.mod.start_trace()
        try:
            self.mod.add_to_tstate_tracing(1)
            self.mod.stop()
            a = 1
            self.mod.add_to_tstate_tracing(-1)
            b = 2; line_b = sys._getframe().f_lineno  # noqa: E702
        finally:
            self.mod.stop_trace()
        self.assertEqual(stops, [line_b])
        self.assertEqual(a + b, 3)


class ThreadTestsSettrace(ThreadTests):
    MODULE = 'vigil20'


if __name__ == '__main__':
    vigiltest.main()
