"""The terminal debugger end to end (scripted with -x, and on a pseudo-terminal), and
the debug server's breakpoint bookkeeping and script running."""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import vigiltest

PROMPT = '(vigil) '
SOURCE_DIR = os.path.abspath(vigiltest.SOURCE_DIR)


def debug(script, commands, args=(), options=(), cwd=SOURCE_DIR, timeout=60):
    """Run `python -m vigil -x <commands> script args`; returns (rc, stdout, stderr)."""
    tmp = tempfile.mkdtemp()
    try:
        cmdfile = vigiltest.write_file(tmp, 'commands', '\n'.join(commands) + '\n')
        rc, out, err, timed_out = vigiltest.run_python(
            ['-m', 'vigil', '-x', cmdfile] + list(options) + [script] + list(args),
            timeout=timeout, cwd=cwd)
    finally:
        shutil.rmtree(tmp)
    assert not timed_out, 'debugger timed out\n--- stdout\n%s\n--- stderr\n%s' % (out, err)
    return rc, out, err


def transcript(out):
    """[(command, [output lines])]; the first entry (command None) is the first stop."""
    result = [(None, [])]
    for line in out.splitlines():
        if line.startswith(PROMPT):
            result.append((line[len(PROMPT):], []))
        else:
            result[-1][1].append(line)
    return result


def locations(lines):
    """The stop / frame lines ('> file:line in f()' and the stack entries)."""
    return [l for l in lines if l.startswith(('> ', '  examples', '  /'))]


class ScriptedSessions(vigiltest.IsolatedTestCase):

    def check(self, t, index, command, lines):
        self.assertEqual(t[index], (command, lines), 'step %d\n%s' % (index, t))

    def test_stepping_through_recursion(self):
        rc, out, err = debug('examples/recursion.py', [
            'break factorial', 'continue', 'p n', 'step', 'step', 'p n', 'where', 'up', 'p n',
            'down', 'clear 1', 'return', 'p n', 'next', 'p n', 'next', 'p result', 'continue'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.check(t, 0, None, ['> examples/recursion.py:5 in <module>()', '    5 ->  """'])
        self.check(t, 1, 'break factorial', ['Breakpoint 1 at examples/recursion.py:9'])
        self.check(t, 2, 'continue', ['Breakpoint 1 hit', '> examples/recursion.py:9 in factorial()',
                                      '    9 ->      if n <= 1:'])
        self.check(t, 3, 'p n', ['4'])
        self.assertEqual(locations(t[4][1]), ['> examples/recursion.py:11 in factorial()'])
        self.check(t, 5, 'step', ['Breakpoint 1 hit', '> examples/recursion.py:9 in factorial()',
                                  '    9 ->      if n <= 1:'])
        self.check(t, 6, 'p n', ['3'])
        self.assertEqual(locations(t[7][1]), [
            '  examples/recursion.py:19 in <module>()', '  examples/recursion.py:15 in main()',
            '  examples/recursion.py:11 in factorial()', '> examples/recursion.py:9 in factorial()'])
        self.assertEqual(locations(t[8][1]), ['> examples/recursion.py:11 in factorial()'])
        self.check(t, 9, 'p n', ['4'])
        self.check(t, 11, 'clear 1', ['Deleted breakpoint 1 at examples/recursion.py:9'])
        # Stepping out of factorial(3) stops at its return, after the deeper calls.
        self.check(t, 12, 'return', ['--Return--', '> examples/recursion.py:11 in factorial()',
                                     '   11 ->      return n * factorial(n - 1)'])
        self.check(t, 13, 'p n', ['3'])
        self.assertEqual(t[14][1][0], '--Return--')
        self.check(t, 15, 'p n', ['4'])
        self.assertEqual(locations(t[16][1]), ['> examples/recursion.py:16 in main()'])
        self.check(t, 17, 'p result', ['24'])
        self.check(t, 18, 'continue', ['factorial(4) = 24', 'Program exited with status 0.'])

    def test_conditional_breakpoint_in_a_loop(self):
        rc, out, err = debug('examples/loop.py', [
            'break 12, i == 7', 'continue', 'p i, total', 'break', 'condition 1', 'ignore 1 1',
            'continue', 'p i', 'break', 'disable 1', 'continue'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.check(t, 1, 'break 12, i == 7', ['Breakpoint 1 at examples/loop.py:12 if i == 7'])
        self.check(t, 2, 'continue', ['Breakpoint 1 hit', '> examples/loop.py:12 in main()',
                                      '   12 ->          total += square'])
        self.check(t, 3, 'p i, total', ['(7, 91)'])
        # Every arrival counts a hit, whether or not the condition holds.
        self.assertEqual(t[4][1][1].split(), ['1', 'keep', 'yes', 'examples/loop.py:12', '8', '0',
                                              'i', '==', '7'])
        self.check(t, 5, 'condition 1', ['Breakpoint 1 is now unconditional'])
        self.check(t, 6, 'ignore 1 1', ['Breakpoint 1 will ignore its next 1 hit'])
        self.check(t, 8, 'p i', ['9'])
        self.assertEqual(t[9][1][1].split(), ['1', 'keep', 'yes', 'examples/loop.py:12', '10', '0'])
        self.check(t, 11, 'continue', ['total = 285', 'Program exited with status 0.'])

    def test_temporary_breakpoints_clearing_and_bad_input(self):
        rc, out, err = debug('examples/loop.py', [
            'tbreak 13', 'break 11', 'break 7', 'break 99', 'break nosuch.py:3', 'break 12, i ==',
            'clear 42', 'enable x', 'frobnicate', 'break 11', 'clear examples/loop.py:11',
            'continue', 'break', 'continue'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.check(t, 1, 'tbreak 13', ['Temporary breakpoint 1 at examples/loop.py:13'])
        self.check(t, 3, 'break 7', ['*** line 7 of examples/loop.py is blank or a comment'])
        self.check(t, 4, 'break 99', ['*** examples/loop.py has no line 99'])
        self.check(t, 5, 'break nosuch.py:3', ['*** no such file: nosuch.py'])
        self.assertTrue(t[6][1][0].startswith("*** bad condition 'i =='"), t[6])
        self.check(t, 7, 'clear 42', ['*** no breakpoint number 42'])
        self.check(t, 8, 'enable x', ['*** not a breakpoint number: x'])
        self.assertTrue(t[9][1][0].startswith('*** unknown command: frobnicate'), t[9])
        # One breakpoint per location: a second one replaces the first.
        self.check(t, 10, 'break 11',
                   ['Breakpoint 3 at examples/loop.py:11 (replaces breakpoint 2)'])
        self.check(t, 11, 'clear examples/loop.py:11',
                   ['Deleted breakpoint 3 at examples/loop.py:11'])
        self.check(t, 12, 'continue', ['Temporary breakpoint 1 hit (now deleted)',
                                       '> examples/loop.py:13 in main()',
                                       '   13 ->      print "total =", total'])
        self.check(t, 13, 'break', ['No breakpoints.'])

    def test_statement_assigns_into_the_frame(self):
        rc, out, err = debug('examples/loop.py', [
            'break 13', 'continue', '!total = 5', 'p total', '!square = undefined_name',
            'up', '!marker = 1', 'p marker', 'continue'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.check(t, 4, 'p total', ['5'])
        self.check(t, 5, '!square = undefined_name',
                   ["*** NameError: name 'undefined_name' is not defined"])
        self.check(t, 8, 'p marker', ['1'])
        self.check(t, 9, 'continue', ['total = 5', 'Program exited with status 0.'])

    def test_exception_caught_two_frames_up(self):
        # Unhandled mode (the default): a caught exception does not stop.
        rc, out, err = debug('examples/exceptions.py', ['exceptions', 'continue'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.check(t, 1, 'exceptions', ['Exception mode: unhandled', 'Always-stop: none',
                                        'Never-stop: SystemExit'])
        self.check(t, 2, 'continue', ['value: 42', "value: caught: invalid literal for int() "
                                      "with base 10: 'x'", 'Program exited with status 0.'])
        # Always: it stops once, where it is raised, though it passes three frames.
        rc, out, err = debug('examples/exceptions.py', ['exceptions always', 'continue', 'where',
                                                        'continue'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.check(t, 2, 'continue', [
            'value: 42', 'value:', "Exception: ValueError: invalid literal for int() with base "
            "10: 'x'", '> examples/exceptions.py:10 in parse()', '   10 ->      return int(text)'])
        self.assertEqual(locations(t[3][1]), [
            '  examples/exceptions.py:25 in <module>()', '  examples/exceptions.py:20 in main()',
            '  examples/exceptions.py:14 in read_value()', '> examples/exceptions.py:10 in parse()'])
        self.check(t, 4, 'continue', ["caught: invalid literal for int() with base 10: 'x'",
                                      'Program exited with status 0.'])
        # Mode never with ValueError in the always-stop list: parse() names no handler.
        rc, out, err = debug('examples/exceptions.py', [
            'exceptions never', 'exceptions always-stop ValueError', 'exceptions always-stop int',
            'continue', 'continue'])
        t = transcript(out)
        self.check(t, 3, 'exceptions always-stop int', ['*** int is not an exception class'])
        self.assertEqual(locations(t[4][1]), ['> examples/exceptions.py:10 in parse()'])
        self.assertEqual(t[5][1][-1], 'Program exited with status 0.')

    def test_unhandled_exception_and_exit_status(self):
        rc, out, err = debug('examples/unhandled.py', ['continue', 'p balance', 'continue'])
        t = transcript(out)
        self.assertEqual(rc, 1, out + err)
        self.check(t, 1, 'continue', [
            'balance ok: 10', 'balance ok: 0', 'balance ok:',
            'Exception: ValueError: negative balance: -5', '> examples/unhandled.py:10 in check()',
            '   10 ->          raise ValueError("negative balance: %d" % balance)'])
        self.check(t, 2, 'p balance', ['-5'])
        self.check(t, 3, 'continue', [
            'Program ended by an unhandled exception: ValueError: negative balance: -5',
            'Program exited with status 1.'])
        self.assertIn('ValueError: negative balance: -5', err)
        self.assertNotIn('vigil', err.replace('/vigil', ''))  # no debugger frames shown
        # Printed mode stops where the program would print it: leaving the script.
        rc, out, err = debug('examples/unhandled.py', ['exceptions printed', 'continue',
                                                       'continue'])
        t = transcript(out)
        self.assertEqual(rc, 1)
        self.assertEqual(t[2][1][3:], ['Exception: ValueError: negative balance: -5',
                                       '  raised at examples/unhandled.py:10 in check()',
                                       '> examples/unhandled.py:19 in <module>()',
                                       '   19 ->  main()'])
        # A never-stop type runs to the end.
        rc, out, err = debug('examples/unhandled.py', ['exceptions never-stop ValueError',
                                                       'continue'])
        self.assertEqual(rc, 1)
        self.assertEqual(transcript(out)[2][1][-2:], [
            'Program ended by an unhandled exception: ValueError: negative balance: -5',
            'Program exited with status 1.'])

    def test_exception_that_ends_a_thread(self):
        # threading's catch-all around run() only prints: the exception is unhandled.
        tmp = tempfile.mkdtemp()
        try:
            vigiltest.write_file(tmp, 'prog.py', (
                'import threading\n'
                'def boom():\n'
                '    raise KeyError("lost")\n'
                't = threading.Thread(target=boom, name="bomber")\n'
                't.start(); t.join()\n'
                'print "main done"\n'))
            rc, out, err = debug('prog.py', ['continue', 'continue'], cwd=tmp)
            t = transcript(out)
            self.assertEqual(rc, 0, out + err)
            self.assertEqual(t[1][1], ["Exception: KeyError: 'lost'",
                                       '> prog.py:3 in boom()  [thread 2 (bomber)]',
                                       '    3 ->      raise KeyError("lost")'])
            self.assertEqual(t[2][1], ['main done', 'Program exited with status 0.'])
            self.assertIn('Exception in thread bomber', err)
            rc, out, err = debug('prog.py', ['exceptions printed', 'continue', 'continue'],
                                 cwd=tmp)
            t = transcript(out)
            self.assertEqual(t[2][1][:2], ["Exception: KeyError: 'lost'",
                                           '  raised at prog.py:3 in boom()'])
            self.assertRegexpMatches(t[2][1][2], r'^> .*threading\.py:\d+ in '
                                                 r'__bootstrap_inner\(\)  \[thread 2 \(bomber\)\]$')
        finally:
            shutil.rmtree(tmp)

    def test_two_threads(self):
        # The first worker to reach line 17 stops; every other thread is held at its
        # next event (the sleep lets them get there), or blocked in C ("running").
        rc, out, err = debug('examples/threads.py', [
            'break 17', 'continue', 'p name', '!import time; time.sleep(0.5)', 'threads',
            'thread 7', 'thread', 'clear', 'continue'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        stop = t[2][1]
        self.assertEqual(stop[0], 'Breakpoint 1 hit')
        self.assertRegexpMatches(stop[1], r'^> examples/threads\.py:17 in work\(\)  '
                                          r'\[thread 2 \(worker-[ab]\)\]$')
        worker = t[3][1][0].strip("'")
        other = 'b' if worker == 'a' else 'a'
        listing = t[5][1]
        self.assertEqual(len(listing), 3, listing)
        self.assertRegexpMatches(listing[0], r'^  1 +MainThread +(running|waiting at .*)$')
        self.assertEqual(listing[1], '* 2   worker-%s         stopped at '
                                     'examples/threads.py:17 in work()' % worker)
        self.assertRegexpMatches(listing[2], r'^  3   worker-%s +(running|waiting at .*)$' % other)
        self.check(t, 6, 'thread 7', ['*** no thread number 7'])
        self.check(t, 7, 'thread', ['Selected: thread 2 (worker-%s)' % worker])
        self.assertEqual(t[9][1][-2:], ["results: [('a', 3), ('b', 6)]",
                                        'Program exited with status 0.'])

    def test_selecting_another_thread(self):
        tmp = tempfile.mkdtemp()
        try:
            vigiltest.write_file(tmp, 'prog.py', (
                'import threading\n'
                'spins = [0]\n'
                'done = []\n'
                'def spinner():\n'
                '    while not done:\n'
                '        spins[0] += 1\n'
                'def stopper():\n'
                '    while spins[0] == 0:\n'
                '        pass\n'
                '    marker = "here"\n'
                '    done.append(marker)\n'
                's = threading.Thread(target=spinner, name="spinner")\n'
                'w = threading.Thread(target=stopper, name="stopper")\n'
                's.start(); w.start()\n'
                'w.join(); s.join()\n'
                'print "spun", spins[0] > 0, done\n'))
            rc, out, err = debug('prog.py', [
                'break 10', 'continue', '!import time; time.sleep(0.5)', 'thread 3', 'where',
                'p spins[0] > 0', 'p marker', 'step', 'p marker', 'clear', 'continue'], cwd=tmp)
        finally:
            shutil.rmtree(tmp)
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(t[2][1][1], '> prog.py:10 in stopper()  [thread 2 (stopper)]')
        self.assertRegexpMatches(t[4][1][0], r'^> prog\.py:[56] in spinner\(\)  '
                                             r'\[thread 3 \(spinner\)\]$')
        self.assertRegexpMatches(locations(t[5][1])[-1], r'^> prog\.py:[56] in spinner\(\)$')
        self.check(t, 6, 'p spins[0] > 0', ['True'])
        self.check(t, 7, 'p marker', ["*** NameError: name 'marker' is not defined"])
        # Stepping resumes the thread that stopped, and selects it again.
        self.assertEqual(locations(t[8][1]), ['> prog.py:11 in stopper()  [thread 2 (stopper)]'])
        self.check(t, 9, 'p marker', ["'here'"])
        self.assertEqual(t[-1][1][-2:], ["spun True ['here']", 'Program exited with status 0.'])

    def test_breakpoint_in_a_module_imported_late(self):
        rc, out, err = debug('examples/late_import.py', [
            'break late_helper.py:7', 'continue', 'p name', 'where', 'next', 'p message',
            'continue'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.check(t, 1, 'break late_helper.py:7', ['Breakpoint 1 at examples/late_helper.py:7'])
        self.check(t, 2, 'continue', [
            'before the import', 'Breakpoint 1 hit', '> examples/late_helper.py:7 in greet()',
            '    7 ->      message = "%s, %s" % (GREETING, name)'])
        self.check(t, 3, 'p name', ["'world'"])
        self.assertEqual(locations(t[4][1]), [
            '  examples/late_import.py:14 in <module>()', '  examples/late_import.py:11 in main()',
            '> examples/late_helper.py:7 in greet()'])
        self.check(t, 6, 'p message', ["'hello, world'"])
        self.check(t, 7, 'continue', ['hello, world', 'Program exited with status 0.'])

    def test_script_runs_as_main_with_its_arguments(self):
        tmp = tempfile.mkdtemp()
        try:
            script = vigiltest.write_file(tmp, 'sub/prog.py', (
                'import sys, os\n'
                'print "name", __name__\n'
                'print "argv", sys.argv\n'
                'print "path0", sys.path[0] == os.path.dirname(os.path.abspath(__file__))\n'
                'print "fresh", sorted(k for k in globals() if k.startswith("__"))\n'
                'print "main", sys.modules["__main__"].__dict__ is globals()\n'
                'sys.exit(int(sys.argv[2]))\n'))
            rc, out, err = debug(script, ['continue'], args=['-x', '3'], cwd=tmp)
            self.assertEqual(rc, 3, out + err)
            self.assertEqual(transcript(out)[1][1], [
                'name __main__', "argv ['%s', '-x', '3']" % script, 'path0 True',
                "fresh ['__builtins__', '__doc__', '__file__', '__name__', '__package__']",
                'main True', 'Program exited with status 3.'])
            # --no-stop: no first stop; a syntax error ends with status 1.
            vigiltest.write_file(tmp, 'bad.py', 'def f(:\n')
            rc, out, err = debug('bad.py', [], options=['--no-stop'], cwd=tmp)
            self.assertEqual((rc, out.strip()), (1, 'Program exited with status 1.'))
            self.assertIn('SyntaxError', err)
        finally:
            shutil.rmtree(tmp)

    def test_no_stop_applies_setup_commands_before_the_run(self):
        # The leading configuring commands take effect before the program starts; a
        # leading continue only starts it.
        rc, out, err = debug('examples/loop.py', [
            'break 12, i == 7', 'condition 1 i >= 8', 'ignore 1 1', 'tbreak 13',
            'break nosuch.py:3', 'exceptions always', 'exceptions never', 'continue', 'p i',
            'break', 'continue', 'p total', 'continue'], options=['--no-stop'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.assertEqual(t[0], (None, []))
        self.check(t, 4, 'tbreak 13', ['Temporary breakpoint 2 at examples/loop.py:13'])
        self.check(t, 5, 'break nosuch.py:3', ['*** no such file: nosuch.py'])
        # Mode never: the StopIteration that ends the for loop does not stop.
        self.check(t, 8, 'continue', ['Breakpoint 1 hit', '> examples/loop.py:12 in main()',
                                      '   12 ->          total += square'])
        self.check(t, 9, 'p i', ['9'])  # i == 8 ignored once
        self.assertEqual(t[10][1][1].split(), ['1', 'keep', 'yes', 'examples/loop.py:12', '10',
                                               '0', 'i', '>=', '8'])
        self.check(t, 11, 'continue', ['Temporary breakpoint 2 hit (now deleted)',
                                       '> examples/loop.py:13 in main()',
                                       '   13 ->      print "total =", total'])
        self.check(t, 13, 'continue', ['total = 285', 'Program exited with status 0.'])
        # A function name is looked up in the script before it runs; the first command
        # that needs a stopped program waits for the first stop.
        rc, out, err = debug('examples/recursion.py', ['b factorial', 'p n', 'clear',
                                                       'continue'], options=['--no-stop'])
        t = transcript(out)
        self.assertEqual(rc, 0, out + err)
        self.check(t, 1, 'b factorial', ['Breakpoint 1 at examples/recursion.py:9',
                                         'Breakpoint 1 hit',
                                         '> examples/recursion.py:9 in factorial()',
                                         '    9 ->      if n <= 1:'])
        self.check(t, 2, 'p n', ['4'])
        self.check(t, 4, 'continue', ['factorial(4) = 24', 'Program exited with status 0.'])

    def test_quit_and_end_of_commands(self):
        rc, out, err = debug('examples/loop.py', ['next', 'quit', 'continue'])
        self.assertEqual(rc, 0)
        t = transcript(out)
        self.assertEqual(t[-1], ('quit', ['Quit: the program is terminated.']))
        self.assertNotIn('total = 285', out)
        rc, out, err = debug('examples/loop.py', ['break 13', 'continue'])
        self.assertEqual(transcript(out)[-1][1][-1], 'End of command input: quitting.')
        self.assertNotIn('total = 285', out)

    def test_fallback_core(self):
        rc, out, err = debug('examples/recursion.py', ['break factorial', 'continue', 'step',
                                                       'step', '!n = 1', 'continue'],
                             options=['--core', 'vigil20'])
        self.assertEqual(rc, 0, out + err)
        t = transcript(out)
        self.check(t, 4, 'step', ['Breakpoint 1 hit', '> examples/recursion.py:9 in factorial()',
                                  '    9 ->      if n <= 1:'])
        self.assertEqual(t[-1][1], ['factorial(4) = 4', 'Program exited with status 0.'])


class PtyReader(object):
    """Reads a pty master; `until(text)` returns the output up to and including the
    next `text`, keeping what follows for the next call."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = ''

    def until(self, text, timeout=10):
        deadline = time.time() + timeout
        while text not in self.pending:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError('timed out waiting for %r; got:\n%s' % (text, self.pending))
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = ''
            if not chunk:
                raise AssertionError('end of output waiting for %r; got:\n%s'
                                     % (text, self.pending))
            self.pending += chunk
        end = self.pending.index(text) + len(text)
        result, self.pending = self.pending[:end], self.pending[end:]
        return result


class TerminalSession(vigiltest.IsolatedTestCase):

    def test_interactive_session_on_a_terminal(self):
        master, slave = pty.openpty()
        env = dict(os.environ)
        env.pop('VIGIL_TEST_CHILD', None)
        env['PYTHONPATH'] = os.pathsep.join([vigiltest.LIB_DIR, vigiltest.PY_DIR])
        env['TERM'] = 'dumb'
        proc = subprocess.Popen([sys.executable, '-m', 'vigil', 'examples/recursion.py'],
                                stdin=slave, stdout=slave, stderr=slave, cwd=SOURCE_DIR,
                                env=env, close_fds=True)
        os.close(slave)
        reader = PtyReader(master)
        try:
            def send(line, until=PROMPT):
                os.write(master, line + '\n')
                return reader.until(until)
            first = reader.until(PROMPT)
            self.assertIn('> examples/recursion.py:5 in <module>()', first)
            self.assertIn('Breakpoint 1 at examples/recursion.py:9', send('break factorial'))
            reply = send('continue')
            self.assertIn('Breakpoint 1 hit', reply)
            self.assertIn('    9 ->      if n <= 1:', reply)
            self.assertIn('4\r\n', send('p n'))
            self.assertIn('> examples/recursion.py:11 in factorial()', send('step'))
            # On a terminal an empty line repeats the last command.
            self.assertIn('> examples/recursion.py:9 in factorial()', send(''))
            self.assertIn('3\r\n', send('p n'))
            self.assertIn('clear', send('help'))
            self.assertIn('Deleted breakpoint 1', send('clear'))
            reply = send('continue', until='Program exited with status 0.')
            self.assertIn('factorial(4) = 24', reply)
            deadline = time.time() + 20
            while proc.poll() is None and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(proc.poll(), 0)
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
            os.close(master)


    def session(self, args, cwd=SOURCE_DIR):
        """Start the debugger on a new pseudo-terminal that is its controlling terminal
        (so ^C raises SIGINT); returns (pid, master fd)."""
        env = dict(os.environ)
        env.pop('VIGIL_TEST_CHILD', None)
        env['PYTHONPATH'] = os.pathsep.join([vigiltest.LIB_DIR, vigiltest.PY_DIR])
        env['TERM'] = 'dumb'
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execve(sys.executable, [sys.executable, '-m', 'vigil'] + args, env)
            finally:
                os._exit(127)
        return pid, master

    def finish(self, pid, master):
        deadline = time.time() + 10
        status = None
        while time.time() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            try:
                if select.select([master], [], [], 0.05)[0]:
                    os.read(master, 4096)
            except OSError:
                pass
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(master)
        return status

    def test_command_file_then_terminal_and_interrupts(self):
        tmp = tempfile.mkdtemp()
        try:
            cmds = vigiltest.write_file(tmp, 'cmds', 'break factorial\ncontinue\n')
            pid, master = self.session(['-x', cmds, 'examples/recursion.py'])
            reader = PtyReader(master)
            try:
                reader.until('Breakpoint 1 hit')
                reader.until(PROMPT)
                # The command file is done: the terminal takes over.
                os.write(master, 'p n\n')
                self.assertIn('4\r\n', reader.until(PROMPT))
                # readline notices a signal only while it waits in select(): a ^C sent
                # the instant the prompt shows could wait for the next key press.
                time.sleep(0.3)
                os.write(master, '\x03')
                self.assertIn('--KeyboardInterrupt--', reader.until(PROMPT))
                os.write(master, 'clear\n')
                reader.until(PROMPT)
                os.write(master, 'continue\n')
                reader.until('Program exited with status 0.')
            finally:
                self.assertEqual(self.finish(pid, master), 0)
            # ^C while the program runs stops it where it is (unhandled KeyboardInterrupt).
            script = vigiltest.write_file(tmp, 'spin.py', 'n = 0\nwhile True:\n    n += 1\n')
            pid, master = self.session([script])
            reader = PtyReader(master)
            try:
                reader.until(PROMPT)
                os.write(master, 'continue\n')
                reader.until('continue')
                time.sleep(0.5)
                os.write(master, '\x03')
                out = reader.until(PROMPT)
                self.assertIn('Exception: KeyboardInterrupt', out)
                self.assertRegexpMatches(out, r'> .*spin\.py:[23] in <module>\(\)')
                os.write(master, 'p n > 0\n')
                self.assertIn('True\r\n', reader.until(PROMPT))
                os.write(master, 'continue\n')
                reader.until('Program exited with status 1.')
            finally:
                self.assertEqual(self.finish(pid, master), 1 << 8)
        finally:
            shutil.rmtree(tmp)


class ServerBookkeeping(vigiltest.IsolatedTestCase):

    def test_changed_lists_update_the_table(self):
        from vigil.server import Breakpoint, BreakpointTable
        table = BreakpointTable()
        table.add(Breakpoint(1, '/a.py', 3))
        table.add(Breakpoint(2, '/a.py', 5, temporary=True))
        self.assertEqual(table.apply_changes(None), ([], []))
        deleted, changed = table.apply_changes(
            ([2], [('/a.py', 3, 1, 1, 0, 'x > 1', 0, 4), ('/b.py', 9, 7, 0, 1, None, 2, 1)]))
        self.assertEqual([bp.id for bp in deleted], [2])
        self.assertEqual([bp.id for bp in changed], [1, 7])
        self.assertEqual([bp.id for bp in table], [1, 7])
        one = table.get(1)
        self.assertEqual((one.cond, one.hit_count, one.previous_hits), ('x > 1', 4, 0))
        seven = table.get(7)  # not set through this server: adopted
        self.assertEqual((seven.filename, seven.lineno, seven.enabled, seven.temporary,
                          seven.ignore_count), ('/b.py', 9, False, True, 2))
        table.apply_changes(([99], [('/a.py', 3, 1, 1, 0, None, 0, 6)]))
        self.assertEqual((one.hit_count, one.previous_hits, one.cond), (6, 4, None))
        self.assertEqual(table.at('/a.py', 3), [one])

    def test_server_commands_match_the_core(self):
        from vigil import server as vserver
        srv = vserver.DebugServer(core=vigiltest.load())
        core = srv.core
        tmp = tempfile.mkdtemp()
        try:
            path = vserver.canonical_path(vigiltest.write_file(tmp, 'm.py', 'x = 1\ny = 2\n'))
            bp, replaced = srv.set_break(path, 2)
            self.assertEqual(replaced, [])
            self.assertEqual(core.get_breaks(path, 2), [(bp.id, 1, 0, None, 0, 0)])
            bp2, replaced = srv.set_break(path, 2, cond='x', temporary=True)
            self.assertEqual(replaced, [bp])
            self.assertEqual(core.get_breaks(path, 2), [(bp2.id, 1, 1, 'x', 0, 0)])
            srv.enable_break(bp2.id, False)
            srv.ignore_break(bp2.id, 4)
            srv.condition_break(bp2.id, None)
            self.assertEqual(core.get_breaks(path, 2), [(bp2.id, 0, 1, None, 4, 0)])
            self.assertEqual((bp2.enabled, bp2.ignore_count, bp2.cond), (False, 4, None))
            self.assertRaises(KeyError, srv.enable_break, 99)
            srv.clear_break(bp2.id)
            self.assertEqual((core.get_breaks(path, 2), len(srv.breakpoints)), ([], 0))
        finally:
            shutil.rmtree(tmp)

    def test_stops_keep_the_table_in_step(self):
        from vigil import server as vserver
        tmp = tempfile.mkdtemp()
        script = vigiltest.write_file(tmp, 'prog.py', (
            'total = 0\n'
            'for i in range(6):\n'
            '    total += i\n'
            'done = True\n'))
        stops = []

        class Server(vserver.DebugServer):
            def on_stop(self, stop):
                stops.append((stop.kind, stop.lineno, stop.frame.f_globals.get('i'),
                              [bp.id for bp in stop.hit], [bp.id for bp in stop.hit_deleted]))
                return 'continue'
        srv = Server(core=vigiltest.load())
        cond_bp, _ = srv.set_break(script, 3, cond='i % 2 == 1')
        temp_bp, _ = srv.set_break(script, 4, temporary=True)
        result = srv.run_script(script, stop_at_start=False)
        shutil.rmtree(tmp)
        self.assertEqual(result.status, 0)
        self.assertEqual(stops, [('line', 3, 1, [cond_bp.id], []),
                                 ('line', 3, 3, [cond_bp.id], []),
                                 ('line', 3, 5, [cond_bp.id], []),
                                 ('line', 4, 5, [], [temp_bp.id])])
        self.assertEqual([bp.id for bp in srv.breakpoints], [cond_bp.id])
        # The table's hit count is what the core reports.
        self.assertEqual(cond_bp.hit_count, 6)
        self.assertEqual(srv.core.get_breaks(cond_bp.filename, 3)[0][5], 6)


if __name__ == '__main__':
    vigiltest.main()
