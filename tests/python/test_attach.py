"""Attaching to a running program by process id: through the terminal debugger and
through the Debug Adapter Protocol (the adapter's attach with processId, and
--pid --listen), on a busy loop, a sleeping program and four threads; and every case
where attaching must refuse, leaving the program as it was."""
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import vigiltest
from vigiltest import write_file

LOOP = '''\
import os, sys
def step(i):
    value = i % 7
    return value
print "ready"
sys.stdout.flush()
i = total = 0
while not os.path.exists(sys.argv[1]):
    total += step(i)
    i += 1
print "loop finished", i > 1000
'''

SLEEPER = '''\
import os, sys, time
def nap(n):
    time.sleep(0.05)
    return n + 1
print "ready"
sys.stdout.flush()
n = 0
while not os.path.exists(sys.argv[1]):
    n = nap(n)
print "slept", n > 0
'''

THREADS = '''\
import os, sys, threading, time
results = {}
def work(k):
    count = 0
    while not os.path.exists(sys.argv[1]):
        count += 1
        time.sleep(0.01)
    results[k] = count > 0 and sys.gettrace() is None  # untraced once detached
threads = [threading.Thread(target=work, args=(k,), name='worker-%d' % k) for k in range(4)]
for t in threads:
    t.start()
print "ready"
sys.stdout.flush()
for t in threads:
    t.join()
print "workers", sorted(results.items()), sys.gettrace() is None
'''

# A thread holds the interpreter lock while it sleeps in C (PyDLL keeps it held); with
# "alone" the program's only thread stays in C (a regular expression that backtracks
# for seconds), in a program that never made the lock.
HOLDS_LOCK = '''\
import re, sys
print "ready"
sys.stdout.flush()
if sys.argv[2] == "alone":
    re.match(r'(a*)*c', 'a' * 26)
else:
    import ctypes, threading
    libc = ctypes.PyDLL(None)
    t = threading.Thread(target=libc.usleep, args=(3000000,))
    t.start()
    t.join()
print "done"
'''


# The main thread waits in join(): it has no event to show until the workers end, and
# may be left out of the thread list until then.
WORKERS = set(['worker-0', 'worker-1', 'worker-2', 'worker-3'])


def die_with_parent():
    # A scenario that fails (or is killed for its timeout) before it lets its program
    # end must not leave the program running: the kernel ends it with the scenario.
    import ctypes
    pr_set_pdeathsig = 1
    ctypes.CDLL(None).prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)


class Program(object):
    """A program started without any debugger; `finish` lets it end and returns
    (exit status, stdout, stderr)."""

    def __init__(self, tmp, name, source, *args):
        self.path = write_file(tmp, name, source)
        self.stop_file = os.path.join(tmp, name + '.stop')
        self.proc = subprocess.Popen([sys.executable, self.path, self.stop_file] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     cwd=tmp, preexec_fn=die_with_parent)
        self.pid = self.proc.pid
        ready = select.select([self.proc.stdout], [], [], 20)[0]
        assert ready and self.proc.stdout.readline() == 'ready\n', 'program did not start'

    def finish(self, timeout=20):
        open(self.stop_file, 'w').close()
        timer = threading.Timer(timeout, self.kill)
        timer.start()
        try:
            out, err = self.proc.communicate()
        finally:
            timer.cancel()
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()


def attach_terminal(pid, commands, tmp, extra=()):
    cmdfile = write_file(tmp, 'commands', '\n'.join(commands) + '\n')
    rc, out, err, timed_out = vigiltest.run_python(
        ['-m', 'vigil', '--pid', str(pid), '-x', cmdfile] + list(extra), timeout=60, cwd=tmp)
    assert not timed_out, 'attach timed out\n%s\n%s' % (out, err)
    return rc, out, err


def replies(out):
    """{command: output lines} of a scripted session (commands are unique here)."""
    result, current = {}, None
    for line in out.splitlines():
        if line.startswith('(vigil) '):
            current = line[len('(vigil) '):]
            result[current] = []
        elif current is not None:
            result[current].append(line)
    return result


class TerminalAttach(vigiltest.IsolatedTestCase):

    def test_loop_sleeper_and_threads(self):
        tmp = tempfile.mkdtemp()
        try:
            loop = Program(tmp, 'loop.py', LOOP)
            rc, out, err = attach_terminal(loop.pid, [
                'break loop.py:3, i > 1000', 'continue', 'p i > 1000', 'where', 'next',
                'p value == i % 7', 'clear', 'detach'], tmp)
            self.assertEqual(rc, 0, out + err)
            r = replies(out)
            self.assertIn('Attached to process %d' % loop.pid, out)
            self.assertEqual(r['continue'], ['Breakpoint 1 hit', '> loop.py:3 in step()',
                                             '    3 ->      value = i % 7'])
            self.assertEqual(r['p i > 1000'], ['True'])
            self.assertEqual(r['where'], ['  loop.py:9 in <module>()',
                                          '      total += step(i)',
                                          '> loop.py:3 in step()', '      value = i % 7'])
            self.assertEqual(r['p value == i % 7'], ['True'])
            self.assertEqual(r['detach'], ['Detached: the program goes on.'])
            self.assertEqual(loop.finish()[:2], (0, 'loop finished True\n'))

            sleeper = Program(tmp, 'sleeper.py', SLEEPER)
            rc, out, err = attach_terminal(sleeper.pid, [
                'break sleeper.py:4', 'continue', 'p n >= 0', 'up', 'p n >= 0 and nap', 'quit'],
                tmp)
            self.assertEqual(rc, 0, out + err)
            r = replies(out)
            self.assertEqual(r['continue'][1:], ['> sleeper.py:4 in nap()',
                                                 '    4 ->      return n + 1'])
            self.assertEqual(r['up'], ['> sleeper.py:9 in <module>()',
                                       '    9 ->      n = nap(n)'])
            self.assertRegexpMatches(r['p n >= 0 and nap'][0], r'^<function nap at ')
            self.assertEqual(sleeper.finish()[:2], (0, 'slept True\n'))

            workers = Program(tmp, 'threads.py', THREADS)
            rc, out, err = attach_terminal(workers.pid, [
                'break threads.py:7, k == 2', 'continue', 'p k, count > 0', 'threads',
                'clear', 'detach'], tmp)
            self.assertEqual(rc, 0, out + err)
            r = replies(out)
            self.assertRegexpMatches(r['continue'][1], r'^> threads\.py:7 in work\(\)  '
                                                       r'\[thread \d+ \(worker-2\)\]$')
            self.assertEqual(r['p k, count > 0'], ['(2, True)'])
            names = set(line.split()[-2] if line.endswith('stopped') else line.split()[-1]
                        for line in r['threads'])
            self.assertLessEqual(WORKERS, names)
            self.assertLessEqual(names, WORKERS | set(['MainThread']))
            rc, out, err = workers.finish()
            self.assertEqual((rc, out), (0, 'workers [(0, True), (1, True), (2, True), '
                                            '(3, True)] True\n'), err)
        finally:
            shutil.rmtree(tmp)


    def test_interrupt_on_a_terminal(self):
        # ^C while waiting for a stop pauses the program.
        import pty
        from test_cli import PtyReader
        tmp = tempfile.mkdtemp()
        try:
            loop = Program(tmp, 'loop.py', LOOP)
            env = dict(os.environ)
            env.pop('VIGIL_TEST_CHILD', None)
            env['PYTHONPATH'] = os.pathsep.join([vigiltest.LIB_DIR, vigiltest.PY_DIR])
            env['TERM'] = 'dumb'
            pid, master = pty.fork()
            if pid == 0:
                try:
                    os.chdir(tmp)
                    os.execve(sys.executable, [sys.executable, '-m', 'vigil', '--pid',
                                               str(loop.pid)], env)
                finally:
                    os._exit(127)
            reader = PtyReader(master)
            try:
                reader.until('(vigil) ')
                os.write(master, 'continue\n')
                reader.until('continue')
                time.sleep(0.3)
                os.write(master, '\x03')
                out = reader.until('(vigil) ')
                self.assertIn('--pausing the program', out)
                self.assertIn('Paused', out)
                os.write(master, 'where\n')
                self.assertRegexpMatches(reader.until('(vigil) '), r'loop\.py:(8|9) in <module>')
                os.write(master, 'detach\n')
                reader.until('Detached: the program goes on.')
            finally:
                deadline = time.time() + 10
                while not os.waitpid(pid, os.WNOHANG)[0]:
                    if time.time() > deadline:
                        os.kill(pid, signal.SIGKILL)
                        os.waitpid(pid, 0)
                        break
                    time.sleep(0.05)
                os.close(master)
            self.assertEqual(loop.finish()[:2], (0, 'loop finished True\n'))
        finally:
            shutil.rmtree(tmp)


class DapAttach(vigiltest.IsolatedTestCase):

    def test_adapter_attach_by_process_id_and_listen(self):
        from vigil.dapclient import DapClient, DapError
        tmp = tempfile.mkdtemp()
        adapter = None
        try:
            workers = Program(tmp, 'threads.py', THREADS)
            env = dict(os.environ)
            env['PYTHONPATH'] = os.pathsep.join([vigiltest.LIB_DIR, vigiltest.PY_DIR])
            adapter = subprocess.Popen([sys.executable, '-m', 'vigil.dap'], env=env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            client = DapClient(lambda n: os.read(adapter.stdout.fileno(), n),
                               lambda data: os.write(adapter.stdin.fileno(), data))
            client.request('initialize', {'adapterID': 'vigil', 'linesStartAt1': True,
                                          'pathFormat': 'path'})
            # A refusal comes back as the request's error.
            with self.assertRaises(DapError) as caught:
                client.request('attach', {'processId': os.getpid() + 10 ** 6})
            self.assertIn('no process with id %d' % (os.getpid() + 10 ** 6), str(caught.exception))
            attach = client.send('attach', {'processId': workers.pid})
            client.wait_event('initialized')
            bps = client.request('setBreakpoints', {
                'source': {'path': os.path.realpath(workers.path)},
                'breakpoints': [{'line': 7, 'condition': 'k == 1'}]})['breakpoints']
            self.assertTrue(bps[0]['verified'], bps)
            client.request('configurationDone')
            client.response(attach)
            _, stopped = client.wait_event('stopped')
            tid = stopped['body']['threadId']
            self.assertEqual(stopped['body']['reason'], 'breakpoint')
            threads = client.request('threads')['threads']
            names = set(t['name'] for t in threads)
            self.assertLessEqual(WORKERS, names)
            self.assertLessEqual(names, WORKERS | set(['MainThread']))
            frames = client.request('stackTrace', {'threadId': tid})['stackFrames']
            self.assertEqual((frames[0]['name'], frames[0]['line']), ('work', 7))
            value = client.request('evaluate', {'expression': 'k', 'frameId': frames[0]['id'],
                                                'context': 'repl'})
            self.assertEqual(value['result'], '1')
            client.request('disconnect', {'terminateDebuggee': False})
            rc, out, err = workers.finish()
            self.assertEqual((rc, out), (0, 'workers [(0, True), (1, True), (2, True), '
                                            '(3, True)] True\n'), err)

            # --pid --listen: the program is left listening for an editor.
            loop = Program(tmp, 'loop.py', LOOP)
            rc, out, err, timed_out = vigiltest.run_python(
                ['-m', 'vigil', '--pid', str(loop.pid), '--listen', '127.0.0.1:0'], timeout=60)
            self.assertEqual(rc, 0, err)
            port = int(err.strip().rpartition(':')[2])
            client = DapClient.connect('127.0.0.1', port)
            client.request('initialize', {'adapterID': 'vigil', 'pathFormat': 'path'})
            attach = client.send('attach', {})
            client.wait_event('initialized')
            client.request('setBreakpoints', {'source': {'path': os.path.realpath(loop.path)},
                                              'breakpoints': [{'line': 4}]})
            client.request('configurationDone')
            client.response(attach)
            _, stopped = client.wait_event('stopped')
            frames = client.request('stackTrace', {'threadId': stopped['body']['threadId']})
            frame = frames['stackFrames'][0]
            self.assertEqual((frame['name'], frame['line']), ('step', 4))
            value = client.request('evaluate', {'expression': 'value == i % 7',
                                                'frameId': frame['id'], 'context': 'repl'})
            self.assertEqual(value['result'], 'True')
            client.request('disconnect', {'terminateDebuggee': False})
            client.close()
            self.assertEqual(loop.finish()[:2], (0, 'loop finished True\n'))
        finally:
            if adapter is not None and adapter.poll() is None:
                adapter.kill()
            shutil.rmtree(tmp)


class AttachRefused(vigiltest.IsolatedTestCase):

    def refused(self, pid, *extra):
        rc, out, err, timed_out = vigiltest.run_python(
            ['-m', 'vigil', '--pid', str(pid)] + list(extra), timeout=60)
        self.assertFalse(timed_out)
        self.assertEqual((rc, out), (1, ''), err)
        return err.strip()

    def test_processes_that_cannot_be_entered(self):
        tmp = tempfile.mkdtemp()
        others = []
        try:
            gone = subprocess.Popen(['true'])
            gone.wait()
            self.assertEqual(self.refused(gone.pid), 'vigil: no process with id %d' % gone.pid)
            self.assertEqual(self.refused('x'), "vigil: not a process id: 'x'")
            sleeper = subprocess.Popen(['sleep', '30'])
            others.append(sleeper)
            self.assertEqual(self.refused(sleeper.pid), 'vigil: process %d (sleep) is not a '
                                                        'Python 2.7 program' % sleeper.pid)
            if os.path.exists('/usr/bin/python3'):
                py3 = subprocess.Popen(['/usr/bin/python3', '-c', 'import time; time.sleep(30)'])
                others.append(py3)
                time.sleep(0.3)
                self.assertRegexpMatches(self.refused(py3.pid), r'is not a Python 2\.7 program '
                                                                r'\(it runs .*python3')
            # Stopped: refused, and left stopped.
            prog = Program(tmp, 'sleeper.py', SLEEPER)
            from vigil import inject
            with self.assertRaises(inject.InjectError) as caught:
                inject.run_in_process(prog.pid, 'no_such_module', 'start', [])
            self.assertEqual(str(caught.exception), 'vigil could not start in process %d: '
                             'ImportError: No module named no_such_module' % prog.pid)
            os.kill(prog.pid, signal.SIGSTOP)
            time.sleep(0.2)
            self.assertEqual(self.refused(prog.pid), 'vigil: process %d (python2.7) is stopped: '
                                                     'resume it first (kill -CONT %d)'
                             % (prog.pid, prog.pid))
            with open('/proc/%d/status' % prog.pid) as f:
                self.assertIn('State:\tT', f.read())
            os.kill(prog.pid, signal.SIGCONT)
            time.sleep(0.3)
            self.assertEqual(prog.finish()[:2], (0, 'slept True\n'))
            not_started = os.environ.get('VIGIL_ATTACH_NOT_STARTED')
            if not_started:
                embedder = subprocess.Popen([not_started, '30'])
                others.append(embedder)
                time.sleep(0.3)
                self.assertIn('has not initialised its Python interpreter',
                              self.refused(embedder.pid))
        finally:
            for p in others:
                p.kill()
                p.wait()
            shutil.rmtree(tmp)

    def test_lock_held_in_native_code(self):
        # Waited for boundedly; the bootstrap is then cancelled, and the program ends
        # as it would have.
        tmp = tempfile.mkdtemp()
        try:
            threaded = Program(tmp, 'held.py', HOLDS_LOCK, 'thread')
            alone = Program(tmp, 'alone.py', HOLDS_LOCK, 'alone')
            message = self.refused(threaded.pid, '--timeout', '1')
            self.assertIn('ran no Python code for 1 s: a thread holds the interpreter lock '
                          'while it is blocked in native code', message)
            message = self.refused(alone.pid, '--timeout', '1')
            self.assertIn('its only thread is in native code', message)
            for prog in (threaded, alone):
                rc, out, err = prog.finish()
                self.assertEqual((rc, out, err), (0, 'done\n', ''), prog.path)
        finally:
            shutil.rmtree(tmp)

    def test_permission_checks(self):
        from vigil import inject
        child = subprocess.Popen(['sleep', '30'])
        try:
            # Another user's process (as seen by a user who is not root).
            real = os.geteuid
            os.geteuid = lambda: 4242
            try:
                with self.assertRaises(inject.InjectError) as caught:
                    inject.check_target(child.pid)
            finally:
                os.geteuid = real
            self.assertEqual(str(caught.exception), 'process %d (sleep) belongs to user %s: '
                             'attach as that user or as root'
                             % (child.pid, pwd.getpwuid(os.getuid()).pw_name))
            # Yama: 1 allows descendants or the capability, 2 the capability, 3 nothing.
            inject.check_ptrace_scope(1, 1, True)
            inject.check_ptrace_scope(child.pid, 1, False)  # our child
            inject.check_ptrace_scope(1, 0, False)
            messages = {}
            for scope, capable in ((1, False), (2, False), (3, True)):
                with self.assertRaises(inject.InjectError) as caught:
                    inject.check_ptrace_scope(1, scope, capable)
                messages[scope] = str(caught.exception)
                self.assertIn('kernel.yama.ptrace_scope = %d' % scope, messages[scope])
            self.assertIn('sudo sysctl -w kernel.yama.ptrace_scope=0', messages[1])
            self.assertIn('impossible', messages[3])
        finally:
            child.kill()
            child.wait()


if __name__ == '__main__':
    vigiltest.main()
