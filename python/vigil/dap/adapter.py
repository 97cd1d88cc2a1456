"""The adapter an editor starts: `python2.7 -m vigil.dap`, DAP on standard input and
output.

It answers `initialize` itself, then either launches the program as a process of its
own (linked by an inherited socket pair, its stdout and stderr read from pipes and
sent as `output` events) or connects to a program that listens for a client, and from
then on relays the protocol between the client and the session in the program. The
end of the program is reported from the process itself (`exited` with its status,
`terminated`), once, whatever the program did to its streams.
"""
import codecs
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from vigil.dap import capabilities as vcaps
from vigil.dap.protocol import MessageReader, MessageWriter, encode, fd_writer, read_messages
from vigil.dap.protocol import request_problem
from vigil.server import format_exception_only

START_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'start.py')
KILL_GRACE = 3.0     # seconds a program may take to end after terminate, before a kill
DRAIN_GRACE = 1.0    # seconds of silence after which the program's output is done
DRAIN_LIMIT = 10.0   # seconds at most to wait for it once the program has ended


class LaunchError(Exception):
    """A launch or attach request that cannot be carried out."""


def _signal_name(number):
    for name in dir(signal):
        if name.startswith('SIG') and not name.startswith('SIG_') and \
                getattr(signal, name) == number:
            return name
    return 'signal %d' % number


class Adapter(object):

    def __init__(self, stdin_fd=0, stdout_fd=1):
        self.client_reader = MessageReader(lambda n: os.read(stdin_fd, n))
        self.client = MessageWriter(fd_writer(stdout_fd))
        self.init_args = {}
        self.mode = None            # 'launch' or 'attach'
        self.link = None            # socket to the session in the program
        self.link_lock = threading.Lock()
        self.proc = None
        self.pumps = []
        self.last_output = time.time()
        self.ended = threading.Event()      # the program (or the link) is gone
        self.end_lock = threading.Lock()
        self.exited_sent = False
        self.terminated_sent = False
        self.disconnecting = False
        self.detached = False
        self.unanswered = {}        # seq -> request relayed to the program, not answered
        self.link_reader = None

    # ----- client side

    def run(self):
        for message in read_messages(self.client_reader, 'the client'):
            problem = request_problem(message)
            if problem is not None:
                if problem:
                    self.client.response(message, message=problem)
                continue
            try:
                self.on_request(message)
            except Exception, exc:
                # Arguments of the wrong type: answer the request, keep the session.
                self.client.response(message, message='bad arguments for %s: %s' % (
                    message.get('command'), format_exception_only(type(exc), exc)))
            if self.disconnecting and self.link is None:
                break
        self.shutdown()
        return 0

    def on_request(self, request):
        command = request.get('command')
        args = request.get('arguments') or {}
        if command == 'initialize':
            self.init_args = args
            self.client.response(request, vcaps.capabilities())
            return
        if command in ('launch', 'attach'):
            if self.mode is not None:
                self.client.response(request, message='the debug session has already started')
                return
            try:
                if command == 'launch':
                    self.launch(args)
                else:
                    self.attach(args)
            except LaunchError, exc:
                self.client.response(request, message=str(exc))
                return
            self.mode = command
            self.forward({'type': 'request', 'seq': 0, 'command': 'initialize',
                          'arguments': self.init_args})
            self.forward(request)
            return
        if command in ('disconnect', 'terminate'):
            self.disconnecting = command == 'disconnect' or self.disconnecting
            terminate = command == 'terminate' or args.get('terminateDebuggee',
                                                           self.mode == 'launch')
            if self.link is None or self.ended.is_set():
                self.client.response(request, {})
                if command == 'disconnect':
                    self.disconnecting = True
                    self.link = None
                return
            if not terminate:
                self.detached = True
            self.forward(request)
            if terminate and self.proc is not None:
                threading.Thread(target=self._kill_later, name='vigil-kill').start()
            return
        if self.link is None or self.ended.is_set():
            self.client.response(request, message='the program is not running')
            return
        self.forward(request)

    def forward(self, message):
        with self.link_lock:
            link = self.link
            if link is None:
                if message.get('seq'):
                    self.client.response(message, message='the program is not connected')
                return
            if message.get('seq'):
                self.unanswered[message['seq']] = message
            try:
                link.sendall(encode(message))
            except socket.error:
                pass

    # ----- starting

    def launch(self, args):
        cwd = args.get('cwd') or os.getcwd()
        if not os.path.isdir(cwd):
            raise LaunchError('cwd %r is not a directory' % cwd)
        module = args.get('module')
        program = args.get('program')
        if module:
            target = ['-m', str(module)]
        elif program:
            path = program if os.path.isabs(program) else os.path.join(cwd, program)
            if not os.path.isfile(path):
                raise LaunchError('no such program: %s' % program)
            target = ['--', os.path.abspath(path)]
        else:
            raise LaunchError('launch needs "program" or "module"')
        program_args = args.get('args') or []
        if isinstance(program_args, basestring):
            program_args = program_args.split()
        python = args.get('python') or sys.executable
        python = list(python) if isinstance(python, list) else [python]
        core = args.get('core') or os.environ.get('VIGIL_MODULE') or 'vigil22'
        env = dict(os.environ)
        for key, value in (args.get('env') or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[str(key)] = str(value)
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        _close_on_exec(ours.fileno())
        command = python + [START_SCRIPT, '--fd', str(theirs.fileno()), '--core', core] + \
            target + [str(a) for a in program_args]
        try:
            devnull = open(os.devnull, 'rb')
            _close_on_exec(devnull.fileno())
            self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=devnull,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            devnull.close()
        except OSError, exc:
            ours.close()
            theirs.close()
            raise LaunchError('cannot start %s: %s' % (python[0], exc.strerror or exc))
        theirs.close()
        self.link = ours
        for stream, category in ((self.proc.stdout, 'stdout'), (self.proc.stderr, 'stderr')):
            pump = threading.Thread(target=self._pump, args=(stream.fileno(), category),
                                    name='vigil-' + category)
            pump.daemon = True
            pump.start()
            self.pumps.append(pump)
        self._start_link_reader()
        waiter = threading.Thread(target=self._wait_process, name='vigil-wait')
        waiter.daemon = True
        waiter.start()

    def attach(self, args):
        if args.get('processId') not in (None, ''):
            host, port = self._attach_to_pid(args['processId'])
        else:
            connect = args.get('connect') or {}
            host = connect.get('host') or args.get('host') or '127.0.0.1'
            port = connect.get('port') or args.get('port')
            if port in (None, ''):
                raise LaunchError('attach needs "connect": {"host", "port"} or "processId"')
        try:
            port = int(port)
            if not 0 < port < 65536:
                raise ValueError('the port must be 1 to 65535')  # else wrapped silently
            self.link = socket.create_connection((str(host), port), timeout=10)
            self.link.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.link.settimeout(None)
        except (ValueError, socket.error), exc:
            raise LaunchError('cannot connect to %s:%s: %s' % (host, port, exc))
        _close_on_exec(self.link.fileno())
        self._start_link_reader()

    def _attach_to_pid(self, pid):
        try:
            from vigil import inject
        except ImportError:
            raise LaunchError('attaching to a process id is not available in this '
                              'installation (vigil.inject is missing)')
        try:
            return inject.attach_to_pid(int(pid))
        except (ValueError, TypeError):
            raise LaunchError('bad processId %r' % (pid,))
        except inject.InjectError, exc:
            raise LaunchError(str(exc))

    def _start_link_reader(self):
        reader = threading.Thread(target=self._read_link, name='vigil-link')
        reader.daemon = True
        reader.start()
        self.link_reader = reader

    # ----- program side

    def _read_link(self):
        link = self.link
        reader = MessageReader(lambda n: _recv(link, n))
        for message in read_messages(reader, 'the program'):
            self.on_program_message(message)
        with self.link_lock:
            # Nothing sent to the program from now on would be answered.
            if self.link is link:
                self.link = None
            try:
                link.close()
            except socket.error:
                pass
        self._fail_unanswered('the program is no longer connected')
        if self.mode != 'launch' and self.proc is None:
            # Attached: the program ended or let us go.
            self._end(None)

    def on_program_message(self, message):
        kind = message.get('type')
        if kind == 'response':
            self.unanswered.pop(message.get('request_seq'), None)
        if kind == 'response' and message.get('request_seq') == 0 and \
                message.get('command') == 'initialize':
            return  # the answer to our own initialize
        if kind == 'event' and message.get('event') in ('exited', 'terminated'):
            if self.proc is not None:
                return  # reported from the process itself
            with self.end_lock:
                if message['event'] == 'exited':
                    if self.exited_sent:
                        return
                    self.exited_sent = True
                else:
                    if self.terminated_sent:
                        return
                    self.terminated_sent = True
        self.client.send(message)

    def _pump(self, fd, category):
        decoder = codecs.getincrementaldecoder('utf-8')('replace')
        while True:
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = ''
            self.last_output = time.time()
            text = decoder.decode(data, not data)
            if text and not self.detached:
                self.client.event('output', {'category': category, 'output': text})
            if not data:
                break

    def _wait_process(self):
        status = self.proc.wait()
        # A child the program forked may keep the pipes open: wait for the output only
        # while it still comes (a loaded machine may deliver the last of it late), and
        # never longer than DRAIN_LIMIT.
        limit = time.time() + DRAIN_LIMIT
        for pump in self.pumps:
            while pump.is_alive() and time.time() < limit and \
                    time.time() - self.last_output < DRAIN_GRACE:
                pump.join(0.05)
        self._end(status)

    def _end(self, status):
        """Report the end of the program once: exited (when known), terminated."""
        reader = self.link_reader
        if reader is not None and reader is not threading.current_thread():
            reader.join(DRAIN_GRACE)  # what the program answered goes out first
        with self.end_lock:
            self._fail_unanswered('the program ended before answering')
            if status is not None and not self.exited_sent and not self.detached:
                if status < 0:
                    self.client.event('output', {
                        'category': 'console',
                        'output': 'The program was terminated by %s.\n' % _signal_name(-status)})
                    status = 128 - status
                self.exited_sent = True
                self.client.event('exited', {'exitCode': status})
            if not self.terminated_sent and not self.detached:
                self.terminated_sent = True
                self.client.event('terminated')
        with self.link_lock:
            if self.link is not None:
                try:
                    self.link.close()
                except socket.error:
                    pass
        if self.disconnecting:
            # The client has gone already; nothing more to relay. (Exit before the main
            # thread, waiting on `ended`, starts tearing the interpreter down.)
            self.client.closed = True
            os._exit(0)
        self.ended.set()

    def _fail_unanswered(self, text):
        """Answer the requests the program took with it (else the client waits forever)."""
        with self.link_lock:
            unanswered, self.unanswered = self.unanswered, {}
        for seq in sorted(unanswered):
            self.client.response(unanswered[seq], message=text)

    def _kill_later(self):
        deadline = time.time() + KILL_GRACE
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return
            time.sleep(0.05)
        try:
            self.proc.kill()
        except OSError:
            pass

    def shutdown(self):
        """The client has gone: end a launched program unless it was let go."""
        if self.proc is not None and self.proc.poll() is None:
            if self.detached:
                self.disconnecting = True
                # Keep draining its output until it ends, so it never writes into a
                # closed pipe.
                self.ended.wait()
                return
            try:
                self.proc.kill()
            except OSError:
                pass
            self.proc.wait()
        if self.proc is not None:
            # Let the waiter report the end before the interpreter goes away.
            self.ended.wait(DRAIN_GRACE + 1)


def _recv(sock, n):
    try:
        return sock.recv(n)
    except socket.error:
        return ''


def _close_on_exec(fd):
    import fcntl
    fcntl.fcntl(fd, fcntl.F_SETFD, fcntl.fcntl(fd, fcntl.F_GETFD) | fcntl.FD_CLOEXEC)


def main():
    # Nothing but the protocol may reach standard output: anything printed by mistake
    # goes to standard error instead.
    out_fd = os.dup(1)
    _close_on_exec(out_fd)  # the launched program must not inherit the client's stream
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    adapter = Adapter(0, out_fd)
    status = adapter.run()
    # Threads still reading the pipes of a child the program forked must not run into
    # the interpreter's teardown (a traceback on stderr): nothing is left to clean up.
    sys.stderr.flush()
    os._exit(status)
