"""Faults around a debug session: the client vanishing at every point of a session, the
debuggee dying in every way, and a program misbehaving around the debugger.

- Client gone (attach to --listen): before attach, before configurationDone, while the
  program runs, while it is stopped in the main thread and in another thread, while a
  large `variables` reply is being written, while stepping. Each time the program runs
  on (its heartbeat advances) and the next client attaches and stops at the
  breakpoint it sets. Through the adapter (launch) the same points end the program and
  the adapter, bounded in time.
- The debuggee dies (launch): os._exit, SIGKILL from inside and from outside while
  stopped, SIGSEGV, an exception or sys.exit in a thread, fork + exec with the child
  holding the output pipes, a daemon thread still running at exit: `exited` with the
  code (128 + signal for a signal) and `terminated`, each exactly once.
- A misbehaving program: replaced sys.stdout/stderr, monkeypatched socket, threading
  and select, hundreds of threads, signal handlers and SIGINT, a __repr__ that raises or
  recurses, an object with 100,000 attributes, its own trace function, fds 0-2 closed:
  the session goes on, and says so where the program took the trace function away.
"""
import os
import signal
import socket
import sys
import time
import unittest

import vigiltest

sys.path.insert(0, os.path.join(vigiltest.SOURCE_DIR, 'tests', 'dap_reliability'))
import driver  # noqa: E402

RUNNER = '''\
import os, sys, threading, time
with open(os.environ['PIDFILE'], 'w') as f:
    f.write(str(os.getpid()))
big = list(range(300000))
beat = os.environ['BEAT']
def work(n):
    total = n + 1  # @work
    return total
def other():
    k = 0
    while True:
        k = work(k) % 100  # @other
        time.sleep(0.01)
t = threading.Thread(target=other, name='other')
t.daemon = True
t.start()
deadline = time.time() + 120
n = 0
while time.time() < deadline:
    n = work(n) % 1000  # @loop
    with open(beat, 'w') as f:
        f.write(str(time.time()))
    time.sleep(0.005)
'''


LONG = os.environ.get('VIGIL_RELIABILITY_LONG') == '1'


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except IOError:
        return ''


class ClientGone(vigiltest.IsolatedTestCase):
    TIMEOUT = 300

    def setUp(self):
        self.dir = os.path.dirname(driver.write_program('', 'empty.py'))
        self.path = driver.write_program(RUNNER, 'runner.py', self.dir)
        self.env = {'PIDFILE': os.path.join(self.dir, 'pid'),
                    'BEAT': os.path.join(self.dir, 'beat')}
        self.lines = dict((m, driver.line_of(self.path, m)) for m in ('work', 'other', 'loop'))

    def vanish_points(self):
        """(name, how to get there from a fresh connection and vanish)."""
        path, lines = self.path, self.lines

        def initialize(peer, start):
            peer.request('initialize', {'adapterID': 'gone'})

        def configuring(peer, start):
            initialize(peer, start)
            peer.request(*start)
            peer.wait_event('initialized')
            driver.set_breakpoints(peer, path, lines['loop'])

        def running(peer, start):
            configuring(peer, start)
            peer.request('setBreakpoints', {'source': {'path': path}, 'breakpoints': []})
            peer.request('configurationDone')
            peer.request('threads')

        def stopped_in(line):
            def at(peer, start):
                configuring(peer, start)
                driver.set_breakpoints(peer, path, line)
                peer.request('configurationDone')
                _, stopped = peer.wait_stopped()
                self.assertEqual(peer.top_frame(stopped['body']['threadId'])['line'], line)
                return stopped['body']['threadId']
            return at

        def mid_variables(peer, start):
            thread_id = stopped_in(lines['loop'])(peer, start)
            frame = peer.top_frame(thread_id)
            scopes = peer.request('scopes', {'frameId': frame['id']})['scopes']
            globals_ref = scopes[-1]['variablesReference']
            listed = peer.request('variables', {'variablesReference': globals_ref})['variables']
            ref = [v for v in listed if v['name'] == 'big'][0]['variablesReference']
            peer.send('variables', {'variablesReference': ref, 'start': 0, 'count': 300000})

        def stepping(peer, start):
            thread_id = stopped_in(lines['work'])(peer, start)
            peer.send('next', {'threadId': thread_id})

        # The stop in another thread comes first here (test_reattach_stops_in_running_thread
        # has it last, after every other point).
        return [('stopped in another thread', stopped_in(lines['other'])),
                ('after initialize', initialize), ('before configurationDone', configuring),
                ('while running', running), ('stopped in the main thread', stopped_in(lines['loop'])),
                ('in the middle of a variables reply', mid_variables),
                ('while stepping', stepping)]

    def test_attach_client_vanishes(self):
        program = driver.Listener(self.path, wait=False, env=self.env)
        try:
            # The program's threads first: one started after a client's connection
            # thread ended may take over its identity in the core (see the README).
            deadline = time.time() + driver.WAIT
            while not _read(self.env['BEAT']):
                self.assertLess(time.time(), deadline, program.stderr_text())
                time.sleep(0.02)
            start = ('attach', {'connect': {'host': program.host, 'port': program.port}})
            for name, reach in self.vanish_points():
                peer = program.connect_served()
                try:
                    reach(peer, start)
                except driver.DapError, exc:
                    self.fail('%s: %s' % (name, exc))
                peer.close()  # gone without a word
                # The program runs on: its heartbeat advances.
                beat = _read(self.env['BEAT'])
                deadline = time.time() + driver.WAIT
                while _read(self.env['BEAT']) == beat:
                    self.assertLess(time.time(), deadline, 'the program is held after: ' + name)
                    self.assertTrue(program.alive(), name)
                    time.sleep(0.05)
                # A new client attaches and its breakpoint works.
                fresh = program.connect_served()
                fresh.request('initialize', {'adapterID': 'next'})
                fresh.request(*start)
                fresh.wait_event('initialized')
                driver.set_breakpoints(fresh, self.path, self.lines['work'])
                fresh.request('configurationDone')
                try:
                    _, stopped = fresh.wait_stopped()
                except driver.DapError, exc:
                    self.fail('the next client after %s: %s' % (name, exc))
                self.assertEqual(fresh.top_frame(stopped['body']['threadId'])['line'],
                                 self.lines['work'], name)
                fresh.request('disconnect', {'terminateDebuggee': False})
                fresh.close()
            self.assertTrue(program.alive())
            self.assertNotIn('Traceback', program.stderr_text())
        finally:
            program.kill()

    def test_reattach_stops_in_running_thread(self):
        """After detach/attach cycles at every point, a thread that has run since before
        them stops again: tracing restarted on the main thread is shared with it."""
        program = driver.Listener(self.path, wait=False, env=self.env)
        try:
            while not _read(self.env['BEAT']):
                time.sleep(0.02)
            start = ('attach', {'connect': {'host': program.host, 'port': program.port}})
            points = dict(self.vanish_points())
            for name in ('after initialize', 'before configurationDone', 'while running',
                         'stopped in the main thread', 'stopped in another thread'):
                peer = program.connect_served()
                points[name](peer, start)
                peer.close()
        finally:
            program.kill()

    def test_requests_left_behind(self):
        """A client that vanishes right after asking for a step over a slow line, or for
        a pause once it resumed, leaves nothing for the next one: the queued pause is
        carried out wholly before its teardown or not at all, and the step the core
        still carries out afterwards is not reported (both used to stop the next client
        unasked)."""
        path = driver.write_program(
            'import time\ndef nap():\n    time.sleep(0.05)  # @nap\n    return 1\n'
            'n = 0\ndeadline = time.time() + 120\nwhile time.time() < deadline:\n'
            '    n += nap()\n', 'napper.py', self.dir)
        nap = driver.line_of(path, 'nap')
        program = driver.Listener(path, wait=False, env=self.env)
        try:
            for cycle in range(40 if LONG else 16):
                peer = program.attach_when_free()
                # Nothing may stop this client before it asks for a stop itself.
                unasked = peer.events_named('stopped') or (
                    time.sleep(0.3) or peer.events_named('stopped'))
                self.assertEqual(unasked, [], 'cycle %d: %r at %r' % (cycle, unasked, unasked and peer.top_frame(
                    unasked[0]['body']['threadId'])))
                if cycle % 2:
                    peer.request('pause', {'threadId': 1})
                else:
                    driver.set_breakpoints(peer, path, nap)
                _, stopped = peer.wait_stopped()
                thread_id = stopped['body']['threadId']
                if cycle % 2:
                    self.assertEqual(stopped['body']['reason'], 'pause', cycle)
                    peer.send('continue', {'threadId': thread_id})
                    peer.send('pause', {'threadId': thread_id})
                else:
                    self.assertEqual(peer.top_frame(thread_id)['line'], nap, cycle)
                    driver.set_breakpoints(peer, path)
                    peer.send('next', {'threadId': thread_id})
                peer.close()
            self.assertTrue(program.alive())
        finally:
            program.kill()

    def test_launch_client_vanishes(self):
        for name, reach in self.vanish_points():
            adapter = driver.Adapter(env=self.env)
            try:
                start = ('launch', {'program': self.path})
                reach(adapter.peer, start)
                pid = _pid(self.env['PIDFILE'])
                adapter.close_client()
                self.assertEqual(adapter.wait(), 0, name)
                if pid is not None:
                    _assert_ends(self, pid, name)
                self.assertNotIn('Traceback', adapter.stderr_text(), name)
            finally:
                adapter.kill()
                if os.path.exists(self.env['PIDFILE']):
                    driver.send_signal(_pid(self.env['PIDFILE']))
                    os.unlink(self.env['PIDFILE'])


DEATHS = [
    # (name, program, expected exit code, stopped first at '# @stop')
    ('os._exit', 'import os\nx = 1  # @stop\nos._exit(3)\n', 3),
    ('SIGKILL from inside', 'import os, signal\nx = 1  # @stop\nos.kill(os.getpid(), signal.SIGKILL)\n',
     128 + signal.SIGKILL),
    ('SIGSEGV', 'import ctypes\nx = 1  # @stop\nctypes.string_at(0)\n', 128 + signal.SIGSEGV),
    ('exception in a thread',
     'import threading\ndef boom():\n    raise ValueError("thread fails")\n'
     't = threading.Thread(target=boom)\nt.start()\nt.join()\nx = 1  # @stop\n', 0),
    ('sys.exit from a thread',
     'import sys, threading\ndef leave():\n    sys.exit(4)\n'
     't = threading.Thread(target=leave)\nt.start()\nt.join()\nx = 1  # @stop\n', 0),
    ('fork and exec',
     'import os, sys\nx = 1  # @stop\n'
     'if os.fork() == 0:\n    os.execv("/bin/sleep", ["sleep", "8"])\nsys.exit(5)\n', 5),
    ('fork without exec',
     'import os, sys, time\nx = 1  # @stop\n'
     'if os.fork() == 0:\n    time.sleep(3)\n    os._exit(0)\nsys.exit(6)\n', 6),
    ('daemon thread at exit',
     'import threading, time\ndef spin():\n    while True:\n        time.sleep(0.001)\n'
     't = threading.Thread(target=spin)\nt.daemon = True\nt.start()\nx = 1  # @stop\n', 0),
    ('unhandled exception', 'x = 1  # @stop\nraise KeyError("end")\n', 1),
]


class DebuggeeDies(vigiltest.IsolatedTestCase):
    TIMEOUT = 300

    def test_every_death_reported_once(self):
        env = {}
        if os.environ.get('VIGIL_SANITIZED') == '1':
            # The sanitizer would catch the SIGSEGV and exit with its own status.
            env['ASAN_OPTIONS'] = os.environ.get('ASAN_OPTIONS', '') + ':handle_segv=0'
        for name, text, code in DEATHS:
            path = driver.write_program(text)
            adapter = driver.Adapter(env=env)
            try:
                peer = driver.launch(adapter, path, lambda p: (
                    driver.set_breakpoints(p, path, driver.line_of(path, 'stop')),
                    p.request('setExceptionBreakpoints', {'filters': []})))
                _, stopped = peer.wait_stopped()
                started = time.time()
                peer.request('continue', {'threadId': stopped['body']['threadId']})
                _, exited = peer.wait_event('exited')
                peer.wait_event('terminated')
                # A child holding the pipes must not hold up the end.
                self.assertLess(time.time() - started, 6, name)
                self.assertEqual(exited['body']['exitCode'], code, name)
                time.sleep(0.5)
                self.assertEqual(len(peer.events_named('exited')), 1, name)
                self.assertEqual(len(peer.events_named('terminated')), 1, name)
                peer.request('disconnect')
                self.assertEqual(adapter.wait(), 0, name)
                self.assertNotIn('Traceback', adapter.stderr_text(), name)
            finally:
                adapter.kill()

    def test_killed_while_stopped(self):
        """Killed from outside while stopped at a breakpoint: once each, through launch
        and through an adapter attached to a --listen program."""
        path = driver.write_program(RUNNER)
        pidfile = path + '.pid'
        env = {'PIDFILE': pidfile, 'BEAT': path + '.beat'}
        line = driver.line_of(path, 'loop')
        adapter = driver.Adapter(env=env)
        try:
            peer = driver.launch(adapter, path, lambda p: driver.set_breakpoints(p, path, line))
            peer.wait_stopped()
            driver.send_signal(_pid(pidfile), signal.SIGKILL)
            _, exited = peer.wait_event('exited')
            peer.wait_event('terminated')
            self.assertEqual(exited['body']['exitCode'], 128 + signal.SIGKILL)
            self.assertIn('SIGKILL', peer.wait_output('SIGKILL', 'console'))
            time.sleep(0.5)
            self.assertEqual([len(peer.events_named(e)) for e in ('exited', 'terminated')], [1, 1])
        finally:
            adapter.kill()
        program = driver.Listener(path, env=env)
        adapter = driver.Adapter()
        try:
            peer = adapter.peer
            peer.request('initialize', {'adapterID': 'killed'})
            peer.request('attach', {'connect': {'host': program.host, 'port': program.port}})
            peer.wait_event('initialized')
            driver.set_breakpoints(peer, path, line)
            peer.request('configurationDone')
            _, stopped = peer.wait_stopped()
            seq = peer.send('variables', {'variablesReference': 1})
            program.kill()
            peer.wait_event('terminated')
            reply = peer.reply(seq)  # answered one way or the other, never left waiting
            self.assertEqual(reply['command'], 'variables')
            time.sleep(0.5)
            self.assertEqual(len(peer.events_named('terminated')), 1)
            self.assertNotIn('Traceback', adapter.stderr_text())
        finally:
            program.kill()
            adapter.kill()


MISBEHAVING = '''\
import os, select, signal, socket, sys, threading, time

class Loud(object):
    def __repr__(self):
        raise RuntimeError('no repr for you')

class Deep(object):
    def __repr__(self):
        return repr(self)

class Wide(object):
    pass

loud, deep, wide = Loud(), Deep(), Wide()
for i in range(100000):
    setattr(wide, 'a%d' % i, i)

class Sink(object):
    def __init__(self):
        self.data = []
    def write(self, text):
        self.data.append(text)
    def flush(self):
        pass

real = sys.stdout, sys.stderr
sys.stdout, sys.stderr = Sink(), Sink()
print 'swallowed'
act = 'streams'  # @streams
sys.stdout, sys.stderr = real

def broken(*args, **kwargs):
    raise RuntimeError('patched out by the program')
saved = (socket.socket, socket.create_connection, select.select, threading.Thread,
         threading.Lock, threading.Condition, threading.Event)
(socket.socket, socket.create_connection, select.select, threading.Thread,
 threading.Lock, threading.Condition, threading.Event) = (broken,) * 7
act = 'patched'  # @patched
(socket.socket, socket.create_connection, select.select, threading.Thread,
 threading.Lock, threading.Condition, threading.Event) = saved

release = threading.Event()
crowd = [threading.Thread(target=release.wait, name='crowd-%d' % i) for i in range(300)]
for t in crowd:
    t.start()
act = 'crowd'  # @crowd
release.set()
for t in crowd:
    t.join()

caught = []
# Started from a background job, SIGINT would be ignored: the program asks for Python's.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGUSR1, lambda number, frame: caught.append(number))
for _ in range(50):
    os.kill(os.getpid(), signal.SIGUSR1)
try:
    os.kill(os.getpid(), signal.SIGINT)
    # Another thread may take the signal: the main thread sees it at a later check.
    give_up = time.time() + 10
    while time.time() < give_up:
        time.sleep(0.01)
except KeyboardInterrupt:
    caught.append('interrupt')
act = 'signals'  # @signals

def mine(frame, event, arg):
    return mine
def inside():
    return 1  # @inside
saved_trace = sys.gettrace()
sys.settrace(mine)
inside()
sys.settrace(saved_trace)
act = 'trace back'  # @traceback

os.close(0)
act = 'stdin closed'  # @stdin
os.close(1)
os.close(2)
act = 'all closed'  # @closed
'''


class Misbehaving(vigiltest.IsolatedTestCase):
    TIMEOUT = 240

    def test_program_misbehaves(self):
        path = driver.write_program(MISBEHAVING)
        marks = ['streams', 'patched', 'crowd', 'signals', 'inside', 'traceback', 'stdin', 'closed']
        lines = dict((m, driver.line_of(path, m)) for m in marks)
        adapter = driver.Adapter()
        try:
            peer = driver.launch(adapter, path, lambda p: driver.set_breakpoints(
                p, path, *sorted(lines.values())))
            seen = []
            for event in peer.stops():
                thread_id = event['body']['threadId']
                line = peer.top_frame(thread_id)['line']
                seen.append([m for m in marks if lines[m] == line][0])
                self.inspect(peer, thread_id, seen[-1])
                peer.request('continue', {'threadId': thread_id})
            # Every act stopped except inside the program's own trace function, which the
            # client was told about.
            self.assertEqual(seen, [m for m in marks if m != 'inside'])
            told = peer.output('console')
            self.assertIn("trace function in thread 1 (sys.settrace)", told)
            self.assertEqual(peer.events_named('exited')[0]['body']['exitCode'], 0)
            self.assertNotIn('Traceback', peer.output())
            self.assertNotIn('Traceback', adapter.stderr_text())
        finally:
            adapter.kill()

    def inspect(self, peer, thread_id, act):
        threads = peer.request('threads')['threads']
        if act == 'crowd':
            names = [t['name'] for t in threads]
            self.assertEqual(len([n for n in names if n.startswith('crowd-')]), 300)
        frame = peer.top_frame(thread_id)
        scopes = peer.request('scopes', {'frameId': frame['id']})['scopes']
        listed = peer.request('variables', {'variablesReference': scopes[-1]['variablesReference']})
        values = dict((v['name'], v) for v in listed['variables'])
        self.assertIn('RuntimeError', values['loud']['value'])
        self.assertIn('RuntimeError', values['deep']['value'])  # maximum recursion depth
        page = peer.request('variables', {'variablesReference': values['wide']['variablesReference'],
                                          'filter': 'named', 'start': 50000,
                                          'count': 100})['variables']
        self.assertEqual(len(page), 100)
        result = peer.call('evaluate', {'expression': 'loud', 'frameId': frame['id'], 'context': 'hover'})
        self.assertIn('RuntimeError', result['body']['result'] if result['success'] else result['message'])
        if act == 'signals':
            # The handler ran (signals of one kind sent in a row may merge), and the
            # SIGINT became a KeyboardInterrupt inside the program's try.
            caught = peer.request('evaluate', {'expression': "caught.count(signal.SIGUSR1) > 0, "
                                               "'interrupt' in caught",
                                               'frameId': frame['id']})
            self.assertEqual(caught['result'], '(True, True)')


INTERRUPTED = '''\
import os, signal, subprocess, thread, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # not ignored from a background job
caught = []
for round in range(3):
    # SIGINT from outside: while stopped at the breakpoint, while running, while waiting
    # in C for a lock (no signal wakes it) with the client asking for pauses meanwhile.
    killer = subprocess.Popen(['sh', '-c', 'sleep %s; kill -INT %d' % (
        1.5 if round == 2 else 0.5, os.getpid())])
    try:
        x = round  # @stop
        if round == 2:
            gate = thread.allocate_lock()
            gate.acquire()
            thread.start_new_thread(lambda: (time.sleep(3), gate.release()), ())
            gate.acquire()
        give_up = time.time() + 10
        while time.time() < give_up:
            time.sleep(0.01)
    except KeyboardInterrupt:
        caught.append(round)
    killer.wait()
act = 'after'  # @after
'''


class Interrupted(vigiltest.IsolatedTestCase):
    """The program's SIGINT is its KeyboardInterrupt, also when it comes while the main
    thread is stopped and busy answering the client, or while pause requests pile up:
    the debugger neither swallows it nor fails on it (both entry points)."""
    TIMEOUT = 240

    def test_sigint_reaches_the_program(self):
        path = driver.write_program(INTERRUPTED)
        stop, after = driver.line_of(path, 'stop'), driver.line_of(path, 'after')
        configure = lambda p: driver.set_breakpoints(p, path, stop, after)
        for mode in ('launch', 'listen'):
            if mode == 'launch':
                process = driver.Adapter()
                peer = driver.launch(process, path, configure)
            else:
                process = driver.Listener(path)
                peer = process.attach(configure)
            try:
                since = 0
                while True:
                    index, stopped = peer.wait_stopped(since)
                    since = index + 1
                    thread_id = stopped['body']['threadId']
                    frame = peer.top_frame(thread_id)
                    if frame['line'] == after:
                        break
                    round = peer.request('evaluate', {'expression': 'round', 'frameId': frame['id']})
                    if frame['line'] == stop and round['result'] == '0':
                        # Stopped while the signal comes: requests keep the main thread busy.
                        until = time.time() + 1.5
                        while time.time() < until:
                            peer.request('threads')
                            peer.request('scopes', {'frameId': frame['id']})
                    elif frame['line'] == stop and round['result'] == '2':
                        peer.request('setBreakpoints', {'source': {'path': path},
                                                        'breakpoints': [{'line': after}]})
                        peer.request('continue', {'threadId': thread_id})
                        # Waiting in C: every pause asks for the main thread's pending
                        # call; the signal's must still find room in the same queue.
                        for _ in range(40):
                            peer.request('pause', {'threadId': thread_id})
                        continue
                    peer.request('continue', {'threadId': thread_id})
                caught = peer.request('evaluate', {'expression': 'caught', 'frameId': frame['id']})
                self.assertEqual(caught['result'], '[0, 1, 2]', mode)
                peer.request('continue', {'threadId': thread_id})
                peer.wait_event('terminated')
                self.assertNotIn('Traceback', process.stderr_text() + peer.output(), mode)
            finally:
                process.kill()


def _pid(path, timeout=driver.WAIT):
    deadline = time.time() + timeout
    while True:
        text = _read(path)
        if text:
            return int(text)
        if time.time() > deadline:
            return None
        time.sleep(0.02)


def _assert_ends(test, pid, what):
    deadline = time.time() + driver.WAIT
    while True:
        try:
            os.kill(pid, 0)
            with open('/proc/%d/stat' % pid) as f:
                if f.read().split(') ')[-1][:1] == 'Z':
                    return
        except (OSError, IOError):
            return
        test.assertLess(time.time(), deadline, 'the program outlived the adapter: ' + what)
        time.sleep(0.05)


if __name__ == '__main__':
    vigiltest.main()
