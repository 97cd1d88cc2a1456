"""Debug Adapter Protocol framing: JSON messages behind a Content-Length header.

The reader and writer work on plain byte functions (os.read/os.write on a descriptor,
recv/sendall on a socket) so that neither Python's file buffering nor a second reader
can swallow part of a message.
"""
import json
import sys
import threading


class ProtocolError(Exception):
    """The peer sent something that is not a DAP message."""


MAX_HEADER = 8192
MAX_BODY = 64 * 1024 * 1024  # refused unread above this


def _to_str(value):
    """JSON text decodes to unicode; the debugger works with UTF-8 str (what the core
    and Python 2 source expect), so strings are converted once on arrival."""
    if isinstance(value, unicode):
        return value.encode('utf-8')
    if isinstance(value, dict):
        return dict((_to_str(k), _to_str(v)) for k, v in value.iteritems())
    if isinstance(value, list):
        return [_to_str(v) for v in value]
    return value


def _to_unicode(value):
    """Byte strings that are not UTF-8 (a program's data, a file in another encoding)
    are shown with replacement characters instead of failing the whole message."""
    if isinstance(value, str):
        return value.decode('utf-8', 'replace')
    if isinstance(value, dict):
        return dict((_to_unicode(k), _to_unicode(v)) for k, v in value.iteritems())
    if isinstance(value, (list, tuple)):
        return [_to_unicode(v) for v in value]
    return value


def encode(message):
    """The bytes of one framed message."""
    try:
        body = json.dumps(message, separators=(',', ':'))
    except UnicodeDecodeError:
        body = json.dumps(_to_unicode(message), separators=(',', ':'))
    return 'Content-Length: %d\r\n\r\n%s' % (len(body), body)


class MessageReader(object):
    """Reads framed messages through `read(n)`, which returns '' at the end."""

    def __init__(self, read):
        self._read = read
        self._buffer = ''

    def _fill(self):
        data = self._read(65536)
        if not data:
            return False
        self._buffer += data
        return True

    def read(self):
        """The next message as a dict (strings as UTF-8 str), or None at the end of
        the stream. Raises ProtocolError for a malformed header or body."""
        while True:
            end = self._buffer.find('\r\n\r\n')
            if end >= 0:
                break
            if len(self._buffer) > MAX_HEADER:
                raise ProtocolError('header too long')
            if not self._fill():
                if self._buffer.strip():
                    raise ProtocolError('stream ended inside a header')
                return None
        header, self._buffer = self._buffer[:end], self._buffer[end + 4:]
        length = None
        for line in header.split('\r\n'):
            name, sep, value = line.partition(':')
            if not sep:
                raise ProtocolError('bad header line %r' % line[:100])
            if name.strip().lower() == 'content-length':
                try:
                    length = int(value.strip())
                except ValueError:
                    raise ProtocolError('bad Content-Length %r' % value.strip()[:100])
        if length is None:
            raise ProtocolError('no Content-Length in the header')
        if length < 0 or length > MAX_BODY:
            raise ProtocolError('Content-Length %d is out of range (0 to %d)' % (length, MAX_BODY))
        if len(self._buffer) < length:
            # Chunks joined once: adding each to the buffer would copy it over and over.
            chunks, have = [self._buffer], len(self._buffer)
            while have < length:
                data = self._read(min(max(length - have, 4096), 1 << 20))
                if not data:
                    raise ProtocolError('stream ended inside a message')
                chunks.append(data)
                have += len(data)
            self._buffer = ''.join(chunks)
        body, self._buffer = self._buffer[:length], self._buffer[length:]
        try:
            message = json.loads(body)
            if not isinstance(message, dict):
                raise ProtocolError('a message must be a JSON object')
            return _to_str(message)
        except ValueError, exc:
            raise ProtocolError('bad JSON: %s' % exc)
        except RuntimeError:
            raise ProtocolError('JSON nested too deeply')


def request_problem(message):
    """Why `message` is not a request that can be carried out: None for a good one,
    '' for a message to pass over (a client's response or event), else the text of
    a failed response."""
    kind = message.get('type')
    if kind in ('response', 'event'):
        return ''
    command = message.get('command')
    if kind != 'request':
        return 'a request needs "type": "request" (got %r)' % (kind,)
    if not isinstance(command, str) or not command:
        return 'a request needs a "command" (got %r)' % (command,)
    if not isinstance(message.get('seq'), (int, long)) or isinstance(message.get('seq'), bool):
        return 'a request needs an integer "seq" (got %r)' % (message.get('seq'),)
    if message.get('arguments') is not None and not isinstance(message['arguments'], dict):
        return 'the arguments of %s must be an object' % command
    return None


def read_messages(reader, peer):
    """The messages of a stream until its end. A malformed message ends it too (with a
    line on standard error): the framing after it cannot be trusted."""
    while True:
        try:
            message = reader.read()
        except ProtocolError, exc:
            try:
                sys.stderr.write('vigil: bad message from %s: %s\n' % (peer, exc))
            except (IOError, OSError, ValueError):
                pass  # the program closed its standard error
            return
        if message is None:
            return
        yield message


class MessageWriter(object):
    """Sends messages through `write(bytes)` (which must write them all), numbering
    them; safe to use from several threads."""

    def __init__(self, write):
        self._write = write
        self._lock = threading.Lock()
        self._seq = 0
        self.closed = False

    def send(self, message):
        """Send one message (its 'seq' is set here). Returns False once the peer is
        gone."""
        with self._lock:
            if self.closed:
                return False
            self._seq += 1
            message['seq'] = self._seq
            data = encode(message)
            try:
                self._write(data)
            except (IOError, OSError, EnvironmentError):
                self.closed = True
                return False
            return True

    def event(self, event, body=None):
        message = {'type': 'event', 'event': event}
        if body is not None:
            message['body'] = body
        return self.send(message)

    def response(self, request, body=None, message=None):
        """Answer `request`: success unless `message` (an error text) is given."""
        seq, command = request.get('seq'), request.get('command')
        if not isinstance(seq, (int, long)) or isinstance(seq, bool):
            seq = 0  # a client may not cope with anything but a number here
        reply = {'type': 'response', 'request_seq': seq,
                 'command': command if isinstance(command, str) else '',
                 'success': message is None}
        if message is not None:
            reply['message'] = message
            if body is None:
                body = {'error': {'id': 1, 'format': message, 'showUser': True}}
        if body is not None:
            reply['body'] = body
        return self.send(reply)


def fd_writer(fd):
    """A write function for a descriptor that writes everything (os.write may not)."""
    import os

    def write(data):
        while data:
            n = os.write(fd, data)
            data = data[n:]
    return write
