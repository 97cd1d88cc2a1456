"""A small synchronous DAP client for the benchmarks (Python 3).

It reads on the calling thread only (no reader thread between a response and its
measurement); events that arrive while it waits for something else are queued."""
import json
import os
import select
import socket
import subprocess
import time


class DapError(Exception):
    pass


class Client(object):
    def __init__(self, rfd, wfd, closer):
        self.rfd, self.wfd, self.closer = rfd, wfd, closer
        self.buf = b''
        self.seq = 0
        self.events = []
        self.responses = {}

    @classmethod
    def stdio(cls, argv, env):
        """An adapter process speaking DAP on its standard input and output."""
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        client = cls(proc.stdout.fileno(), proc.stdin.fileno(), proc.kill)
        client.proc = proc
        return client

    @classmethod
    def tcp(cls, host, port):
        sock = socket.create_connection((host, port), timeout=10)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client = cls(sock.fileno(), sock.fileno(), sock.close)
        client.sock = sock
        return client

    def close(self):
        try:
            self.closer()
        except OSError:
            pass

    def send(self, command, arguments=None):
        self.seq += 1
        msg = {'seq': self.seq, 'type': 'request', 'command': command}
        if arguments is not None:
            msg['arguments'] = arguments
        data = json.dumps(msg).encode('utf-8')
        out = b'Content-Length: %d\r\n\r\n' % len(data) + data
        while out:
            out = out[os.write(self.wfd, out):]
        return self.seq

    def _read_message(self, deadline):
        while True:
            head, sep, rest = self.buf.partition(b'\r\n\r\n')
            if sep:
                length = None
                for line in head.split(b'\r\n'):
                    name, _, value = line.partition(b':')
                    if name.strip().lower() == b'content-length':
                        length = int(value)
                if length is None:
                    raise DapError('a message without Content-Length: %r' % head)
                if len(rest) >= length:
                    self.buf = rest[length:]
                    return json.loads(rest[:length].decode('utf-8'))
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.rfd], [], [], left)[0]:
                raise DapError('timed out waiting for the adapter')
            chunk = os.read(self.rfd, 1 << 16)
            if not chunk:
                raise DapError('the connection closed')
            self.buf += chunk

    def _pump(self, deadline):
        msg = self._read_message(deadline)
        if msg.get('type') == 'event':
            self.events.append(msg)
        elif msg.get('type') == 'response':
            self.responses[msg['request_seq']] = msg

    def response(self, seq, timeout=30):
        deadline = time.monotonic() + timeout
        while seq not in self.responses:
            self._pump(deadline)
        msg = self.responses.pop(seq)
        if not msg.get('success'):
            raise DapError('%s failed: %s' % (msg.get('command'), msg.get('message')))
        return msg.get('body') or {}

    def request(self, command, arguments=None, timeout=30):
        return self.response(self.send(command, arguments), timeout)

    def event(self, name, timeout=30, pred=lambda body: True):
        deadline = time.monotonic() + timeout
        while True:
            for i, ev in enumerate(self.events):
                if ev.get('event') == name and pred(ev.get('body') or {}):
                    del self.events[i]
                    return ev.get('body') or {}
            self._pump(deadline)

    def wait_output(self, text, timeout=30):
        """Waits until the output events received contain `text`."""
        deadline = time.monotonic() + timeout
        while text not in self.output_text():
            self._pump(deadline)

    def output_text(self):
        """Output events received so far (they stay queued)."""
        return ''.join((e.get('body') or {}).get('output', '') for e in self.events if e.get('event') == 'output')

    def initialize(self):
        return self.request('initialize', {'adapterID': 'vigil', 'clientID': 'vigil-bench', 'linesStartAt1': True,
                                           'columnsStartAt1': True, 'pathFormat': 'path'})
