"""A small Debug Adapter Protocol client: the terminal debugger's link to a program
vigil attached to by process id (and the tests' link to the adapter).

Requests wait for their response; events are kept in arrival order for whoever waits
for them, and handed to `on_event` as they come.
"""
import socket
import threading
import time

from vigil.dap.protocol import MessageReader, ProtocolError, encode


class DapError(Exception):
    """A request failed (the message is the adapter's), or the link is gone."""


class DapClient(object):

    def __init__(self, read, write, on_event=None):
        self._write = write
        self._reader = MessageReader(read)
        self._lock = threading.Condition()
        self._seq = 0
        self._responses = {}
        self.events = []
        self.closed = False
        self.on_event = on_event
        thread = threading.Thread(target=self._read_loop, name='vigil-dap-client')
        thread.daemon = True
        thread.start()

    @classmethod
    def connect(cls, host, port, timeout=10, on_event=None):
        sock = socket.create_connection((host, port), timeout)
        sock.settimeout(None)
        client = cls(sock.recv, sock.sendall, on_event)
        client.sock = sock
        return client

    def _read_loop(self):
        try:
            while True:
                message = self._reader.read()
                if message is None:
                    break
                with self._lock:
                    if message.get('type') == 'response':
                        self._responses[message.get('request_seq')] = message
                    elif message.get('type') == 'event':
                        self.events.append(message)
                    self._lock.notify_all()
                if message.get('type') == 'event' and self.on_event is not None:
                    self.on_event(message)
        except (ProtocolError, socket.error, IOError, OSError):
            pass
        finally:
            with self._lock:
                self.closed = True
                self._lock.notify_all()

    def send(self, command, arguments=None):
        """Send a request; returns its sequence number."""
        with self._lock:
            self._seq += 1
            seq = self._seq
        message = {'seq': seq, 'type': 'request', 'command': command}
        if arguments is not None:
            message['arguments'] = arguments
        try:
            self._write(encode(message))
        except (socket.error, IOError, OSError), exc:
            raise DapError('the debugger is gone (%s)' % exc)
        return seq

    def response(self, seq, timeout=30):
        """The body of the response to request `seq`; DapError when it failed."""
        deadline = time.time() + timeout
        with self._lock:
            while seq not in self._responses:
                left = deadline - time.time()
                if self.closed or left <= 0:
                    raise DapError('no answer from the debugger' if not self.closed
                                   else 'the debugger closed the connection')
                self._lock.wait(min(left, 0.5))
            reply = self._responses.pop(seq)
        if not reply.get('success'):
            raise DapError(reply.get('message') or 'request failed')
        return reply.get('body') or {}

    def request(self, command, arguments=None, timeout=30):
        return self.response(self.send(command, arguments), timeout)

    def wait_event(self, names, timeout=30, since=0):
        """The first event named in `names` (a name or a tuple) at or after index
        `since` of `events`; returns (index, event). DapError on timeout."""
        if isinstance(names, basestring):
            names = (names,)
        deadline = time.time() + timeout
        with self._lock:
            while True:
                for i in range(since, len(self.events)):
                    if self.events[i].get('event') in names:
                        return i, self.events[i]
                left = deadline - time.time()
                if self.closed or left <= 0:
                    raise DapError('no %s event from the debugger' % '/'.join(names))
                self._lock.wait(min(left, 0.5))

    def close(self):
        sock = getattr(self, 'sock', None)
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except socket.error:
                pass
            sock.close()
