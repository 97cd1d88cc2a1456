"""Driving DAP sessions for the reliability scenarios: the stdio adapter and programs
run with --listen, as processes of their own, with raw access to the wire.

A `Peer` is one client connection (vigil.dapclient.DapClient underneath) that can also
send arbitrary bytes and read a response whether it succeeded or not. Processes are
started with their stderr in a file (read by `stderr_text()`), so nothing blocks on a
full pipe, and every wait is bounded.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get('VIGIL_SOURCE_DIR') or os.path.dirname(os.path.dirname(HERE))
PY_DIR = os.path.join(SOURCE_DIR, 'python')
LIB_DIR = os.environ.get('VIGIL_LIB') or os.path.join(SOURCE_DIR, 'build', 'lib')
if PY_DIR not in sys.path:
    sys.path.insert(0, PY_DIR)

from vigil.dapclient import DapClient, DapError  # noqa: E402

WAIT = 30  # seconds any single answer may take on a loaded 2-core machine


def child_env(extra=None):
    env = dict(os.environ)
    env.pop('VIGIL_TEST_CHILD', None)
    env['PYTHONPATH'] = os.pathsep.join([PY_DIR, LIB_DIR])
    env['VIGIL_LIB'] = LIB_DIR
    env['PYTHONDONTWRITEBYTECODE'] = '1'
    if extra:
        env.update(extra)
    return env


def write_program(text, name='prog.py', directory=None):
    directory = directory or tempfile.mkdtemp(prefix='vigil-rel-')
    path = os.path.join(directory, name)
    with open(path, 'w') as f:
        f.write(text)
    return os.path.realpath(path)


def line_of(path, marker):
    """The line carrying the comment `# @marker`."""
    with open(path) as f:
        for number, text in enumerate(f, 1):
            if re.search(r'#\s*@%s\b' % re.escape(marker), text):
                return number
    raise ValueError('no marker @%s in %s' % (marker, path))


class Peer(DapClient):
    """A client connection; `call` returns the whole response, failed or not."""

    def reply(self, seq, timeout=WAIT):
        deadline = time.time() + timeout
        with self._lock:
            while seq not in self._responses:
                left = deadline - time.time()
                if self.closed or left <= 0:
                    raise DapError('no answer to request %d (%s)' % (
                        seq, 'connection closed' if self.closed else 'timed out'))
                self._lock.wait(min(left, 0.5))
            return self._responses.pop(seq)

    def call(self, command, arguments=None, timeout=WAIT):
        return self.reply(self.send(command, arguments), timeout)

    def send_raw(self, data):
        self._write(data)

    def events_named(self, name):
        with self._lock:
            return [e for e in self.events if e.get('event') == name]

    def wait_closed(self, timeout=WAIT):
        deadline = time.time() + timeout
        with self._lock:
            while not self.closed and time.time() < deadline:
                self._lock.wait(0.2)
            return self.closed

    def output(self, category=None):
        return ''.join(e['body'].get('output', '') for e in self.events_named('output')
                       if category is None or e['body'].get('category') == category)

    def wait_output(self, text, category=None, timeout=WAIT):
        """All output so far once it contains `text` (output comes from pipes of its
        own, so it may arrive after the stop that follows it)."""
        deadline = time.time() + timeout
        while text not in self.output(category):
            if time.time() > deadline or self.closed:
                raise DapError('no output %r; got %r' % (text, self.output(category)[-2000:]))
            time.sleep(0.02)
        return self.output(category)

    def wait_stopped(self, since=0, timeout=WAIT):
        return self.wait_event('stopped', timeout, since)

    def stops(self):
        """Each `stopped` event, in order, until `terminated` ends the session."""
        since = 0
        while True:
            index, event = self.wait_event(('stopped', 'terminated'), since=since)
            since = index + 1
            if event['event'] == 'terminated':
                return
            yield event

    def top_frame(self, thread_id):
        frames = self.request('stackTrace', {'threadId': thread_id, 'levels': 1})
        return frames['stackFrames'][0]


class Process(object):
    """A python2.7 child with its stderr in a file."""

    def __init__(self, args, stdin=None, stdout=None, env=None, cwd=None):
        self.err_path = tempfile.mktemp(prefix='vigil-rel-err-')
        self._err = open(self.err_path, 'w+')
        self.proc = subprocess.Popen([sys.executable] + list(args), stdin=stdin, stdout=stdout,
                                     stderr=self._err, env=child_env(env), cwd=cwd)
        self.pid = self.proc.pid

    def stderr_text(self):
        with open(self.err_path) as f:
            return f.read()

    def wait(self, timeout=WAIT):
        """The exit status, or None if it did not end in time."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            status = self.proc.poll()
            if status is not None:
                return status
            time.sleep(0.02)
        return None

    def kill(self):
        if self.proc.poll() is None:
            try:
                self.proc.kill()
            except OSError:
                pass
            self.proc.wait()

    def alive(self):
        return self.proc.poll() is None


class Adapter(Process):
    """python2.7 -m vigil.dap with a Peer on its stdin/stdout."""

    def __init__(self, env=None, cwd=None):
        Process.__init__(self, ['-m', 'vigil.dap'], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, env=env, cwd=cwd)
        out = self.proc.stdout.fileno()
        inp = self.proc.stdin.fileno()

        def write(data):
            while data:
                data = data[os.write(inp, data):]
        self.peer = Peer(lambda n: os.read(out, n), write)

    def close_client(self):
        """The client goes away: both ends of its pipes closed."""
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except (IOError, OSError):
                pass


class Listener(Process):
    """python2.7 -m vigil --listen HOST:0 [--wait-for-client] program."""

    def __init__(self, program, args=(), wait=True, host='127.0.0.1', env=None, extra=(),
                 stdout=None):
        argv = ['-m', 'vigil', '--listen', '%s:0' % host] + list(extra)
        if wait:
            argv.append('--wait-for-client')
        Process.__init__(self, argv + [program] + list(args), stdout=stdout, env=env)
        self.host, self.port = self._read_port()

    def _read_port(self):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            m = re.search(r'vigil: listening on (\S+):(\d+)', self.stderr_text())
            if m:
                return m.group(1), int(m.group(2))
            if not self.alive():
                break
            time.sleep(0.02)
        self.kill()
        raise AssertionError('no listening line; stderr:\n' + self.stderr_text())

    def connect(self):
        """A raw Peer on the listening port (no requests sent)."""
        return Peer.connect(self.host, self.port)

    def connect_served(self):
        """A Peer the program serves: it refuses a second client until the previous
        one's teardown is over, so a connection is tried until a request is answered
        (bounded)."""
        deadline = time.time() + WAIT
        while True:
            peer = self.connect()
            try:
                peer.reply(peer.send('threads'), 5)
                return peer
            except DapError:
                peer.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.1)

    def attach_when_free(self, configure=None):
        """attach() once the program takes a new client: it refuses one until the last
        client's teardown is over (bounded)."""
        deadline = time.time() + WAIT
        while True:
            try:
                return self.attach(configure)
            except (DapError, EnvironmentError):
                if time.time() > deadline or not self.alive():
                    raise
                time.sleep(0.05)

    def attach(self, configure=None):
        """A Peer through initialize/attach/configurationDone; `configure(peer)` runs
        before configurationDone (breakpoints)."""
        peer = self.connect()
        peer.request('initialize', {'adapterID': 'reliability', 'linesStartAt1': True})
        peer.request('attach', {'connect': {'host': self.host, 'port': self.port}})
        peer.wait_event('initialized')
        if configure is not None:
            configure(peer)
        peer.request('configurationDone')
        return peer


def launch(adapter, program, configure=None, **arguments):
    """initialize/launch/configurationDone through the adapter's Peer."""
    peer = adapter.peer
    peer.request('initialize', {'adapterID': 'reliability', 'linesStartAt1': True})
    arguments.setdefault('program', program)
    peer.request('launch', arguments)
    peer.wait_event('initialized')
    if configure is not None:
        configure(peer)
    peer.request('configurationDone')
    return peer


def set_breakpoints(peer, path, *lines, **extra):
    body = peer.request('setBreakpoints', {
        'source': {'path': path},
        'breakpoints': [dict({'line': l}, **extra) for l in lines]})
    assert all(b['verified'] for b in body['breakpoints']), body
    return body['breakpoints']


# ----- process figures (Linux /proc)

def rss_kb(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def thread_count(pid):
    return len(os.listdir('/proc/%d/task' % pid))


def fd_count(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir('/proc/%d/fd' % pid):
        try:
            target = os.readlink('/proc/%d/fd/%s' % (pid, fd))
        except OSError:
            continue
        m = re.match(r'socket:\[(\d+)\]', target)
        if m:
            inodes.add(m.group(1))
    return inodes


def listening_inodes():
    """Inodes of every listening TCP socket and bound unix socket on the machine."""
    found = set()
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        try:
            with open(table) as f:
                for row in list(f)[1:]:
                    cols = row.split()
                    if cols[3] == '0A':  # LISTEN
                        found.add(cols[9])
        except IOError:
            pass
    with open('/proc/net/unix') as f:
        for row in list(f)[1:]:
            cols = row.split()
            if len(cols) >= 8 and cols[5] == '01' and (int(cols[3], 16) & 0x10000):  # ACC
                found.add(cols[6])
    return found


def send_signal(pid, sig=signal.SIGKILL):
    try:
        os.kill(pid, sig)
    except OSError:
        pass


def report(figures):
    """Add figures to the reliability tool's report (long runs)."""
    path = os.environ.get('VIGIL_RELIABILITY_REPORT')
    if not path:
        return
    with open(path, 'a') as f:
        for key, value in sorted(figures.items()):
            f.write('%s %d\n' % (key, value))
