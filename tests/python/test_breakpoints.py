"""Breakpoints driven as a debug server drives them: the store's commands, file
resolution for the spellings an IDE uses, and stops at breakpoints with conditions,
ignore counts, temporary breakpoints and the changed-breakpoint lists."""
import os
import py_compile
import shutil
import sys
import tempfile
import thread

import vigiltest

TARGET = '''\
import sys

def loop(n):
    total = 0
    for i in range(n):
        total += i  # @loop
    return total  # @ret

def handled():
    try:
        raise KeyError('mine')
    except KeyError:
        x = 1  # @handler
        return sys.exc_info()[1]

def plain():
    a = 1  # @plain
    return a
'''


def line_of(text, marker):
    for n, line in enumerate(text.splitlines()):
        if line.rstrip().endswith('# @' + marker):
            return n + 1
    raise AssertionError('no marker ' + marker)


LOOP = line_of(TARGET, 'loop')
RET = line_of(TARGET, 'ret')
HANDLER = line_of(TARGET, 'handler')
PLAIN = line_of(TARGET, 'plain')


class Breakpoints(vigiltest.IsolatedTestCase):
    MODULE = None  # $VIGIL_MODULE, else vigil22

    def setUp(self):
        if not vigiltest.IN_CHILD:
            return
        self.mod = vigiltest.load(self.MODULE)
        # Capitals in the directory: names are resolved on a case-sensitive file system.
        self.top = os.path.realpath(tempfile.mkdtemp(prefix='bps_'))
        self.dir = os.path.join(self.top, 'Src')
        os.mkdir(self.dir)
        sys.path.insert(0, self.dir)
        self.target = self.write('target.py')

    def tearDown(self):
        if vigiltest.IN_CHILD:
            shutil.rmtree(self.top, ignore_errors=True)

    def write(self, name, text=TARGET):
        return vigiltest.write_file(self.dir, name, text)

    def start(self, on_stop=None):
        self.rec = vigiltest.Recorder(self.mod, on_stop=on_stop)
        self.mod.start_trace()
        return self.rec

    def stops(self):
        return [(e[1], e[2], e[3]) for e in self.rec.stops_of('line')]

    # ---- the store, through the module methods ----

    def test_store_commands(self):
        m, f = self.mod, self.target
        self.assertRaises(RuntimeError, m.set_break, f, 3, 1, 0, None, 0)  # before init
        vigiltest.Recorder(m)
        self.assertEqual(m.set_break(f, 6, 1, 0, None, 0), 1)
        self.assertEqual(m.set_break(f, 6, 256, 1, 'i > 1', 2), 2)  # 256 is a true flag
        self.assertEqual(m.set_break('/elsewhere.py', 6, 1, 0, None, 0), 3)
        self.assertEqual(m.set_break(f, 9, 0, 0, u'x', 0), 4)  # unicode condition text
        self.assertEqual(m.get_breaks(f, 6), [(2, 1, 1, 'i > 1', 2, 0), (1, 1, 0, None, 0, 0)])
        self.assertEqual(sorted(m.get_file_breaks(f)),
                         [(6, 1, 1, 0, None, 0, 0), (6, 2, 1, 1, 'i > 1', 2, 0), (9, 4, 0, 0, 'x', 0, 0)])
        self.assertEqual(m.get_breaks(f, 7), [])
        self.assertEqual(m.get_file_breaks('/nothing.py'), [])

        # A condition that is neither None nor text adds nothing and uses no id.
        self.assertRaises(TypeError, m.set_break, f, 6, 1, 0, 5, 0)
        self.assertRaises(TypeError, m.set_break, f, 6, 1, 0, 'a\0b', 0)
        self.assertRaises(TypeError, m.set_break, f, 'six', 1, 0, None, 0)
        self.assertEqual(len(m.get_breaks(f, 6)), 2)

        m.enable_breaks(f, 6, 0)
        m.ignore_breaks(f, 6, 4)
        m.set_breaks_cond(f, 6, 'n == 3')
        self.assertEqual(m.get_breaks(f, 6), [(2, 0, 1, 'n == 3', 4, 0), (1, 0, 0, 'n == 3', 4, 0)])
        m.enable_breaks(f, 6, 2)
        m.set_breaks_cond(f, 6, '')
        self.assertEqual(m.get_breaks(f, 6), [(2, 1, 1, None, 4, 0), (1, 1, 0, None, 4, 0)])
        self.assertEqual(m.get_breaks('/elsewhere.py', 6), [(3, 1, 0, None, 0, 0)])  # untouched

        m.clear_breaks(f.upper(), 6)  # other spelling: nothing cleared
        self.assertEqual(len(m.get_breaks(f, 6)), 2)
        self.assertEqual(m.clear_breaks(f, 6), None)
        self.assertEqual(m.get_breaks(f, 6), [])
        self.assertEqual(m.get_breaks('/elsewhere.py', 6), [(3, 1, 0, None, 0, 0)])

        m.clear_all_breaks()
        self.assertEqual(m.get_file_breaks(f), [])
        self.assertEqual(m.get_breaks('/elsewhere.py', 6), [])
        self.assertEqual(m.set_break(f, 6, 1, 0, None, 0), 5)  # ids go on
        m.reset()
        self.assertEqual(m.get_file_breaks(f), [])
        self.assertEqual(m.set_break(f, 6, 1, 0, None, 0), 1)  # ...until a reset

    # ---- resolution ----

    def test_breakpoint_set_before_import_fires_after_import(self):
        rec = self.start()
        bp = self.mod.set_break(self.target, LOOP, 1, 0, None, 0)
        import target
        self.assertEqual(target.loop(2), 1)
        self.mod.stop_trace()
        self.assertEqual(self.stops(), [('loop', LOOP, 'target.py')] * 2)
        self.assertEqual(self.mod.get_breaks(self.target, LOOP), [(bp, 1, 0, None, 0, 2)])
        self.assertEqual(rec.changed[0], ([], [(self.target, LOOP, bp, 1, 0, None, 0, 1)]))
        self.assertEqual(rec.changed[1], ([], [(self.target, LOOP, bp, 1, 0, None, 0, 2)]))

    def test_spellings_of_a_file(self):
        os.chdir(self.dir)
        sys.path.insert(0, '')
        m = self.mod
        # Mixed-case file imported from a relative .pyc; breakpoint on its absolute path.
        self.write('MixedCase.py')
        py_compile.compile('MixedCase.py')
        # Imported from an absolute directory with capitals: a relative spelling, a
        # symbolic link, and the .pyc spelling of a .py.
        lib = os.path.join(self.top, 'Lib')
        sys.path.insert(1, lib)
        for name in ('relmod.py', 'linkmod.py', 'pycmod.py'):
            vigiltest.write_file(lib, name, TARGET)
        os.symlink(os.path.join(lib, 'linkmod.py'), os.path.join(self.dir, 'alias.py'))
        py_compile.compile(os.path.join(lib, 'pycmod.py'))
        self.start()
        m.set_break(os.path.join(self.dir, 'MixedCase.py'), PLAIN, 1, 0, None, 0)
        m.set_break('../Lib/relmod.py', PLAIN, 1, 0, None, 0)
        m.set_break(os.path.join(self.dir, 'alias.py'), PLAIN, 1, 0, None, 0)
        m.set_break(os.path.join(lib, 'pycmod.pyc'), PLAIN, 1, 0, None, 0)
        import MixedCase
        import relmod
        import linkmod
        import pycmod
        self.assertEqual(MixedCase.__file__, 'MixedCase.pyc')
        self.assertEqual(pycmod.__file__, os.path.join(lib, 'pycmod.pyc'))
        for mod in (MixedCase, relmod, linkmod, pycmod):
            mod.plain()
        self.mod.stop_trace()
        self.assertEqual([s[2] for s in self.stops()], ['MixedCase.py', 'relmod.py', 'linkmod.py', 'pycmod.py'])

    def test_every_spelling_of_one_file_resolves_to_its_one_module(self):
        # Lib/Shared.py, loaded from its .pyc through the real directory; Linked is a
        # symbolic link to the directory Lib. The breakpoints name the file in every
        # way an IDE may: each must resolve to the one module entry and fire.
        lib = os.path.join(self.top, 'Lib')
        source = vigiltest.write_file(lib, 'Shared.py', TARGET)
        py_compile.compile(source)
        os.symlink(lib, os.path.join(self.top, 'Linked'))
        os.chdir(self.top)
        sys.path.insert(0, lib)
        spellings = [
            source,                                              # as loaded
            os.path.join('Lib', 'Shared.py'),                    # relative
            os.path.join('Src', '..', 'Lib', 'Shared.py'),       # relative, with ..
            os.path.join(self.top, 'Src', '..', 'Lib', 'Shared.py'),  # absolute, with ..
            os.path.join(self.top, 'Linked', 'Shared.py'),       # through a linked directory
            source.swapcase(),                                   # other letter case
            source + 'c',                                        # the compiled file
            os.path.join(self.top, 'Linked', 'Shared.pyc'),      # linked directory, compiled
        ]
        others = [os.path.join(self.dir, 'Shared.py'),  # same name, another directory
                  os.path.join(lib, 'Shared.pyo')]      # no such file, and .pyo is no .py
        log_path = os.path.join(self.top, 'trace.log')
        log = open(log_path, 'w')
        self.rec = vigiltest.Recorder(self.mod, log=log)
        self.mod.start_trace()
        ids = [self.mod.set_break(name, PLAIN, 1, 0, None, 0) for name in spellings + others]
        import Shared
        self.assertEqual(Shared.__file__, source + 'c')
        Shared.plain()
        self.mod.stop_trace()
        log.close()

        self.assertEqual(self.stops(), [('plain', PLAIN, 'Shared.py')])  # one stop for all of them
        for name, bp in zip(spellings, ids):
            self.assertEqual(self.mod.get_breaks(name, PLAIN), [(bp, 1, 0, None, 0, 1)], name)
        for name, bp in zip(others, ids[len(spellings):]):
            self.assertEqual(self.mod.get_breaks(name, PLAIN), [(bp, 1, 0, None, 0, 0)], name)
        self.assertEqual(sorted(self.rec.changed[0][1]),
                         sorted((name, PLAIN, bp, 1, 0, None, 0, 1) for name, bp in zip(spellings, ids)))
        # Resolution names the one module entry for every spelling.
        with open(log_path) as f:
            resolved = [line[len('Added bp '):].rsplit(',', 1)[0] for line in f
                        if line.startswith('Added bp ')]
        self.assertEqual(resolved, [source] * len(spellings))

    def test_same_line_of_another_file_does_not_stop(self):
        self.write('other.py')
        self.start()
        bp = self.mod.set_break(self.target, LOOP, 1, 0, None, 0)
        import other
        import target
        other.loop(3)
        self.assertEqual(self.stops(), [])
        self.assertEqual(self.mod.get_breaks(self.target, LOOP), [(bp, 1, 0, None, 0, 0)])
        target.loop(1)
        self.mod.stop_trace()
        self.assertEqual(self.stops(), [('loop', LOOP, 'target.py')])

    # ---- stops ----

    def test_conditions(self):
        seen = []
        rec = self.start(on_stop=lambda r, kind, frame: (seen.append(dict(frame.f_locals)),
                                                         r.mod.continue_run()))
        m, f = self.mod, self.target
        never = m.set_break(f, LOOP, 1, 0, 'i > 100', 0)
        local = m.set_break(f, LOOP, 1, 0, 'i == 2 and total == 1', 0)
        import target
        self.assertEqual(target.loop(4), 6)
        self.assertEqual(self.stops(), [('loop', LOOP, 'target.py')])
        self.assertEqual(seen[0]['i'], 2)
        self.assertEqual(m.get_breaks(f, LOOP), [(local, 1, 0, 'i == 2 and total == 1', 0, 4),
                                                 (never, 1, 0, 'i > 100', 0, 4)])

        # A condition that raises stops, silently: the program keeps its own exception
        # state, here the exception its handler is handling.
        m.set_break(f, HANDLER, 1, 0, 'undefined_name', 0)
        exc = target.handled()
        self.assertTrue(isinstance(exc, KeyError) and exc.args == ('mine',), repr(exc))
        self.assertEqual(self.stops()[1:], [('handled', HANDLER, 'target.py')])
        m.set_breaks_cond(f, HANDLER, '1/0')
        m.ignore_breaks(f, HANDLER, 5)
        self.assertTrue(isinstance(target.handled(), KeyError))
        m.stop_trace()
        self.assertEqual(len(self.stops()), 3)  # an error stops regardless of the ignore count
        self.assertEqual(m.get_breaks(f, HANDLER)[0][4:], (5, 2))
        self.assertEqual(sys.exc_info(), (None, None, None))

    def test_ignore_count_and_changed_list(self):
        rec = self.start()
        m, f = self.mod, self.target
        bp = m.set_break(f, LOOP, 1, 0, None, 2)
        import target
        target.loop(3)
        m.stop_trace()
        self.assertEqual(self.stops(), [('loop', LOOP, 'target.py')])
        self.assertEqual(rec.changed, [([], [(f, LOOP, bp, 1, 0, None, 0, 3)])])

    def test_temporary_breakpoints(self):
        rec = self.start()
        m, f = self.mod, self.target
        tmp = m.set_break(f, LOOP, 1, 1, None, 0)
        late = m.set_break(f, LOOP, 1, 1, 'i == 1', 0)  # a false arrival first puts it on the list
        after = m.set_break(f, RET, 1, 0, None, 0)
        import target
        target.loop(3)
        target.loop(1)
        m.stop_trace()
        self.assertEqual(self.stops(), [('loop', LOOP, 'target.py'), ('loop', LOOP, 'target.py'),
                                        ('loop', RET, 'target.py'), ('loop', RET, 'target.py')])
        self.assertEqual(rec.changed[0], ([tmp], [(f, LOOP, late, 1, 1, 'i == 1', 0, 1)]))
        self.assertEqual(rec.changed[1], ([late], []))
        self.assertEqual(rec.changed[2], ([], [(f, RET, after, 1, 0, None, 0, 1)]))
        self.assertEqual(m.get_breaks(f, LOOP), [])
        self.assertEqual([d for d, c in rec.changed[3:]], [[]])

    def test_several_breakpoints_on_a_line(self):
        rec = self.start()
        m, f = self.mod, self.target
        off = m.set_break(f, PLAIN, 0, 0, None, 0)
        false = m.set_break(f, PLAIN, 1, 0, 'len(__name__) == 0', 0)
        plain = m.set_break(f, PLAIN, 1, 0, None, 0)
        import target
        target.plain()
        m.stop_trace()
        self.assertEqual(len(self.stops()), 1)
        self.assertEqual(m.get_breaks(f, PLAIN), [(plain, 1, 0, None, 0, 1), (false, 1, 0, 'len(__name__) == 0', 0, 1),
                                                  (off, 0, 0, None, 0, 0)])

    def test_break_here_never_counts(self):
        m, f = self.mod, self.target
        os.chdir(self.dir)
        answers = []

        def on_stop(r, kind, frame):
            before = m.get_breaks(f, LOOP)
            m.enable_breaks('target.py', LOOP, 0)  # leave only the breakpoint with ignore count 3
            answers.append((m.break_here(frame), m.get_breaks(f, LOOP) == before))
            m.enable_breaks(f, LOOP, 0)
            answers.append(m.break_here(frame))
            m.enable_breaks('target.py', LOOP, 1)
            m.enable_breaks(f, LOOP, 1)
            m.continue_run()
        self.start(on_stop)
        ignoring = m.set_break(f, LOOP, 1, 0, None, 4)
        m.set_break('target.py', LOOP, 1, 0, None, 0)  # another spelling stops the program
        import target
        target.loop(1)
        m.stop_trace()
        self.assertEqual(answers, [(True, True), False])
        self.assertEqual(m.get_breaks(f, LOOP), [(ignoring, 1, 0, None, 3, 1)])
        self.assertRaises(TypeError, m.break_here, 'frame')
        self.assertEqual(m.break_here(sys._getframe()), False)

    # ---- breakpoints changed while a condition runs ----

    def test_conditions_that_change_breakpoints(self):
        m, f = self.mod, self.target
        rec = self.start()
        name = m.__name__
        m.set_break(f, LOOP, 1, 0, None, 0)
        m.set_break(f, LOOP, 1, 0, '__import__(%r).clear_breaks(%r, %d)' % (name, f, LOOP), 0)
        m.set_break(f, LOOP, 1, 1, None, 0)  # walked first: stops and deletes itself
        import target
        target.loop(3)
        self.assertEqual(self.stops(), [('loop', LOOP, 'target.py')])
        self.assertEqual(rec.changed[0], ([], []))  # cleared by a command: nothing to report
        self.assertEqual(m.get_breaks(f, LOOP), [])

        # Many new breakpoints (the table grows) and then everything cleared, from
        # conditions on the line being walked.
        m.set_break(f, PLAIN, 1, 0, None, 0)
        m.set_break(f, PLAIN, 1, 0, '__import__(%r).clear_all_breaks() or True' % name, 0)
        m.set_break(f, PLAIN, 1, 0, '[__import__(%r).set_break(%r, n, 1, 0, None, 0) for n in range(100, 200)]'
                    % (name, f), 0)
        self.assertEqual(target.plain(), 1)
        self.assertEqual(len(self.stops()), 2)
        self.assertEqual(m.get_file_breaks(f), [])
        m.stop_trace()

    def test_other_thread_clears_while_condition_runs(self):
        m, f = self.mod, self.target
        self.write('handover.py', '''\
import thread
go = thread.allocate_lock(); go.acquire()
done = thread.allocate_lock(); done.acquire()

def worker(mod, path, line):
    go.acquire()
    mod.clear_breaks(path, line)
    done.release()

def hand_over():
    go.release()
    done.acquire()  # waits with the interpreter lock released
    return True
''')
        import handover
        import target
        self.start()
        # Started after tracing began and without the threading hook: an untraced
        # thread, like a debug server's own.
        thread.start_new_thread(handover.worker, (m, f, PLAIN))
        m.set_break(f, PLAIN, 1, 0, None, 0)
        m.set_break(f, PLAIN, 1, 0, '__import__("handover").hand_over()', 0)
        m.set_break(f, PLAIN, 1, 0, None, 0)  # walked first: stops
        self.assertEqual(target.plain(), 1)
        m.stop_trace()
        self.assertEqual(len(self.stops()), 1)  # the first-walked one still stopped
        self.assertEqual(m.get_breaks(f, PLAIN), [])
        self.assertEqual(self.rec.changed[0], ([], []))


# The same scenarios on the builds that trace through sys.settrace.
Breakpoints_vigil20 = vigiltest.variant(Breakpoints, 'vigil20')
Breakpoints_vigil15 = vigiltest.variant(Breakpoints, 'vigil15')


if __name__ == '__main__':
    vigiltest.main()
