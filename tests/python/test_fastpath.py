"""The dispatch's shortcuts keep the core's answers: a line that ran without a matching
breakpoint stops once a breakpoint is added, enabled or resolved there; a stepping
command given while the thread runs freely takes effect at the next event; the thread
policy's remembered answer gives way when the callback is set again; and with a log
the break-here test writes its messages at every arrival."""
import os
import shutil
import sys
import tempfile

import vigiltest

TARGET = '''\
def run(mod, path, n, action):
    hits = 0
    for i in range(n):
        if i == 3:
            action()
        hits += 1  # @mark
    return hits  # @ret
'''

OTHER = '''\
def other():
    a = 1
    a = 2
    a = 3
    a = 4
    a = 5
    a = 6
    a = 7
    a = 8
    return a
'''


def line_of(text, marker):
    for n, line in enumerate(text.splitlines()):
        if line.rstrip().endswith('# @' + marker):
            return n + 1
    raise AssertionError('no marker ' + marker)


MARK = line_of(TARGET, 'mark')


class FastPath(vigiltest.IsolatedTestCase):
    MODULE = None  # $VIGIL_MODULE, else vigil22

    def setUp(self):
        if not vigiltest.IN_CHILD:
            return
        self.mod = vigiltest.load(self.MODULE)
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix='fastpath_'))
        sys.path.insert(0, self.dir)
        self.path = vigiltest.write_file(self.dir, 'fptarget.py', TARGET)
        self.other = vigiltest.write_file(self.dir, 'fpother.py', OTHER)
        import fptarget
        import fpother
        self.target = fptarget

    def tearDown(self):
        if vigiltest.IN_CHILD:
            shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, **kw):
        rec = vigiltest.Recorder(self.mod, **kw)
        # Lines with a breakpoint entry, matched by nothing in the target's file: the
        # other file is loaded, so these resolve to it.
        self.mod.set_break(self.other, MARK, 1, 0, None, 0)
        self.mod.set_break('/nonexistent/elsewhere.py', MARK, 1, 0, None, 0)
        self.mod.start_trace()
        return rec

    def run_target(self, rec, action, n=6):
        hits = self.target.run(self.mod, self.path, n, action)
        self.mod.stop_trace()
        self.assertEqual(hits, n)
        return [e for e in rec.stops_of('line') if e[2] == MARK]

    def test_breakpoint_added_after_the_line_ran_without_a_match(self):
        rec = self.start()
        stops = self.run_target(rec, lambda: self.mod.set_break(self.path, MARK, 1, 0, None, 0))
        self.assertEqual(len(stops), 3)  # iterations 3, 4 and 5
        self.assertEqual(stops[0][1], 'run')

    def test_breakpoint_enabled_after_the_line_ran_disabled(self):
        rec = self.start()
        self.mod.set_break(self.path, MARK, 0, 0, None, 0)
        stops = self.run_target(rec, lambda: self.mod.enable_breaks(self.path, MARK, 1))
        self.assertEqual(len(stops), 3)
        bp = self.mod.get_breaks(self.path, MARK)[0]
        self.assertEqual(bp[5], 3)  # hit count: the enabled arrivals only

    def test_breakpoint_set_through_another_spelling(self):
        link = os.path.join(self.dir, 'linked')
        os.symlink(self.dir, link)
        rec = self.start()
        spelled = os.path.join(link, '..', 'linked', 'fptarget.py')
        stops = self.run_target(rec, lambda: self.mod.set_break(spelled, MARK, 1, 0, None, 0))
        self.assertEqual(len(stops), 3)

    def test_breakpoint_cleared_and_set_again(self):
        rec = self.start()
        self.mod.set_break(self.path, MARK, 1, 0, None, 0)

        def clear_and_set():
            self.mod.clear_breaks(self.path, MARK)
            self.mod.set_break(self.path, MARK, 1, 0, 'i % 2 == 0', 0)
        stops = self.run_target(rec, clear_and_set)
        # 0, 1, 2 stop unconditionally; then the condition lets only i = 4 through.
        self.assertEqual(len(stops), 4)

    def test_condition_changed_after_it_was_evaluated(self):
        rec = self.start()
        self.mod.set_break(self.path, MARK, 1, 0, 'i < 0', 0)
        stops = self.run_target(rec, lambda: self.mod.set_breaks_cond(self.path, MARK, 'i >= 4'))
        self.assertEqual(len(stops), 2)  # iterations 4 and 5: the new text is compiled

    def test_condition_that_replaces_itself(self):
        rec = self.start()
        self.mod.set_break(self.path, MARK, 1, 0, 'replace(i) and False', 0)
        self.target.replace = lambda i: i == 2 and self.mod.set_breaks_cond(self.path, MARK, 'i == 4') is None
        stops = self.run_target(rec, lambda: None)
        self.assertEqual([e[2] for e in stops], [MARK])  # i == 4 only

    def test_step_into_while_running_freely_stops_at_the_next_event(self):
        rec = self.start()
        stops = self.run_target(rec, self.mod.step_into)
        # step_into from the program itself: the next event is the marked line of
        # iteration 3; the recorder continues from there.
        self.assertEqual(len(stops), 1)
        self.assertEqual(rec.stops_of()[0][:3], ('line', 'run', MARK))

    def test_policy_asked_again_when_the_same_callback_is_set_again(self):
        class Policy(object):
            answer = 0
            asked = 0

            def __call__(self, ident):
                self.asked += 1
                return self.answer
        policy = Policy()
        rec = self.start()
        self.mod.set_break(self.path, MARK, 1, 0, None, 0)
        self.mod.set_debug_thread_cb(policy)

        def change_answer():
            policy.answer = 1
            self.mod.set_debug_thread_cb(policy)
        stops = self.run_target(rec, change_answer)
        # Ignored until the callback is set again; asked again at once: 3, 4 and 5 stop.
        self.assertEqual(len(stops), 3)
        self.assertEqual(policy.asked, 2)

    def test_break_here_logs_every_arrival(self):
        log_path = os.path.join(self.dir, 'log.txt')
        log = open(log_path, 'w')
        rec = self.start(log=log)
        self.run_target(rec, lambda: None)
        log.close()
        text = open(log_path).read()
        self.assertEqual(text.count('Found bp table entry for lineno %d\n' % MARK), 6)


if __name__ == '__main__':
    vigiltest.main()
