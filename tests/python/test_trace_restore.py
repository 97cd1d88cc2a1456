"""A program that saves, removes, replaces and restores its trace function runs exactly
as without the debugger, and is traced again once it puts the saved value back: in the
main thread and in a started thread, running freely and while stepping, through
sys.settrace, a settrace taken before tracing started, threading.settrace, a tracer of
its own, pdb, and next to a profile function of its own."""
import os
import sys
import tempfile
import threading

import vigiltest

PROGRAM = r'''
import StringIO
import pdb
import sys
import threading
from sys import settrace as early_settrace  # taken before the debugger started

out = []

def work(n):
    total = 0
    for i in range(n):
        total += i                       # BP:untraced
    return total

def after_restore():
    return 7                             # BP:called

def save_none_restore():
    old = sys.gettrace()
    sys.settrace(None)
    out.append(('none', sys.gettrace() is None, work(3)))
    import colorsys                      # an import must not bring the tracer back
    out.append(('still none', sys.gettrace() is None))
    sys.settrace(old)
    x = after_restore()                  # BP:next_line
    out.append(('restored', x, sys.gettrace() is old))

def same_again():
    sys.settrace(sys.gettrace())
    y = 3                                # BP:same
    out.append(('same', y))

def early_reference():
    old = sys.gettrace()
    early_settrace(None)
    work(2)
    early_settrace(old)
    out.append(('early', after_restore()))   # STEP

def own_tracer():
    seen = []
    def mine(frame, event, arg):
        seen.append((frame.f_code.co_name, event))
        return mine
    old = sys.gettrace()
    sys.settrace(mine)
    work(2)
    sys.settrace(old)
    out.append(('mine', seen))
    out.append(('after mine', after_restore()))

def with_pdb():
    old = sys.gettrace()
    quiet = StringIO.StringIO()
    pdb.Pdb(stdin=StringIO.StringIO('p 6 * 7\ncontinue\n'), stdout=quiet).set_trace()
    z = 5
    sys.settrace(old)
    out.append(('pdb', '42' in quiet.getvalue(), z, after_restore()))   # NATIVE

def thread_hook():
    saved = threading._trace_hook
    threading.settrace(None)
    t = threading.Thread(target=work, args=(2,))
    t.start(); t.join()                  # STEP
    threading.settrace(saved)
    t = threading.Thread(target=after_restore)
    t.start(); t.join()
    out.append(('hook', threading._trace_hook is saved))

def with_profiler():
    calls = []
    def prof(frame, event, arg):
        if event == 'call':
            calls.append(frame.f_code.co_name)
    sys.setprofile(prof)
    after_restore()
    sys.setprofile(None)
    out.append(('profiled', calls))

def all_idioms():
    save_none_restore()
    same_again()
    early_reference()
    own_tracer()
    with_pdb()
    thread_hook()                        # STEP
    with_profiler()                      # STEP

def run(in_thread):
    if in_thread:
        t = threading.Thread(target=all_idioms)
        t.start(); t.join()
    else:
        all_idioms()
    return out
'''

# Breakpoint arrivals the debugger must report, per marker: the first call of
# after_restore comes after each restore (save_none_restore, early_reference,
# own_tracer, with_pdb, thread_hook's traced thread, with_profiler).
EXPECTED_HITS = {'untraced': 0, 'called': 6, 'next_line': 1, 'same': 1}


def markers(text):
    lines = {}
    for n, line in enumerate(text.splitlines(), 1):
        if '# BP:' in line:
            lines[line.split('# BP:')[1].split()[0]] = n
    return lines


class TraceRestore(vigiltest.IsolatedTestCase):

    def program(self):
        d = tempfile.mkdtemp()
        path = vigiltest.write_file(d, 'restoring.py', PROGRAM)
        sys.path.insert(0, d)
        return path

    def plain_output(self, in_thread):
        code = 'import sys; sys.path.insert(0, %r); import restoring; print repr(restoring.run(%r))' % (
            os.path.dirname(self.path), in_thread)
        rc, out, err, timed_out = vigiltest.run_python(['-c', code])
        self.assertEqual((rc, timed_out), (0, False), err)
        return out.strip()

    def check(self, in_thread, stepping):
        self.path = self.program()
        expected_output = self.plain_output(in_thread)
        mod = vigiltest.load()
        step_lines = []

        def on_stop(rec, kind, frame):
            if stepping:
                if frame.f_code.co_filename == self.path:
                    step_lines.append((frame.f_code.co_name, frame.f_lineno))
                mod.step_into()
            else:
                mod.continue_run()
        server = vigiltest.Recorder(mod, on_stop=on_stop)
        bps = markers(PROGRAM)
        for name, line in bps.items():
            mod.set_break(self.path, line, 1, 0, None, 0)
        original_settrace = sys.settrace
        mod.start_trace()
        import restoring
        got = repr(restoring.run(in_thread))
        mod.stop_trace()
        self.assertTrue(sys.settrace is original_settrace)
        self.assertEqual(got, expected_output)
        by_line = dict((line, name) for name, line in bps.items())
        hits = dict((name, 0) for name in bps)
        for kind, _, lineno, _ in server.stops_of('line'):
            if lineno in by_line:
                hits[by_line[lineno]] += 1
        if not stepping:
            self.assertEqual(hits, EXPECTED_HITS, server.events)
        else:
            # Stepping stops at every traced line: never inside the untraced blocks,
            # and again at the first line after each restore.
            self.assertEqual(hits["untraced"], 0, step_lines)
            self.assertIn(('save_none_restore', bps['next_line']), step_lines)
            self.assertIn(('same_again', bps['same']), step_lines)
            self.assertIn(('after_restore', bps['called']), step_lines)
            # Lines after each restore, in frames a debugger of the program's own left
            # without a frame trace function too.
            lines = [n for n, text in enumerate(PROGRAM.splitlines(), 1) if text.endswith('# STEP')]
            self.assertEqual(len(lines), 4)
            if mod.__name__ == 'vigil22':
                # Every line reaches the native entry; the others reach a frame whose
                # f_trace pdb left to itself only at its next call.
                lines += [n for n, text in enumerate(PROGRAM.splitlines(), 1) if text.endswith('# NATIVE')]
            stepped = set(line for _, line in step_lines)
            self.assertEqual([n for n in lines if n not in stepped], [], step_lines)

    def test_main_thread_running_freely(self):
        self.check(False, False)

    def test_started_thread_running_freely(self):
        self.check(True, False)

    def test_main_thread_stepping(self):
        self.check(False, True)

    def test_started_thread_stepping(self):
        self.check(True, True)

    def test_restored_after_stop_trace_is_harmless(self):
        # The value saved while tracing, put back after tracing stopped, neither
        # fails the program nor brings the tracer back.
        mod = vigiltest.load()
        server = vigiltest.Recorder(mod)
        mod.start_trace()
        saved = sys.gettrace()
        mod.stop_trace()
        sys.settrace(saved)

        def f():
            return 1
        self.assertEqual([f() for _ in range(3)], [1, 1, 1])
        self.assertTrue(sys.gettrace() is None)
        self.assertEqual(server.stops_of(), [])


if __name__ == '__main__':
    vigiltest.main()
