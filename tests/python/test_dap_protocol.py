"""DAP message framing: Content-Length messages split and joined in every way a stream
delivers them, malformed input, and the numbered thread-safe writer."""
import json
import threading

import vigiltest
from vigil.dap import protocol
from vigil.dap.protocol import MessageReader, MessageWriter, ProtocolError


def chunked(data, size):
    """A read function that hands out `data` `size` bytes at a time."""
    state = {'pos': 0}

    def read(n):
        pos = state['pos']
        piece = data[pos:pos + min(n, size)]
        state['pos'] = pos + len(piece)
        return piece
    return read


def read_all(data, size=65536):
    reader = MessageReader(chunked(data, size))
    out = []
    while True:
        message = reader.read()
        if message is None:
            return out
        out.append(message)


class FramingTest(vigiltest.IsolatedTestCase):

    def test_messages_survive_any_split(self):
        messages = [{'seq': 1, 'type': 'request', 'command': 'initialize'},
                    {'seq': 2, 'type': 'event', 'event': 'output',
                     'body': {'output': u'caf\xe9 \u2603 \n'.encode('utf-8')}},
                    {'seq': 3, 'type': 'request', 'command': 'evaluate',
                     'arguments': {'expression': 'x' * 70000}}]
        data = ''.join(protocol.encode(m) for m in messages)
        for size in (1, 2, 7, 64, 65536):
            got = read_all(data, size)
            self.assertEqual(got, messages, 'split into pieces of %d bytes' % size)
        # Strings arrive as UTF-8 str, as the core and Python 2 code expect.
        self.assertTrue(isinstance(got[1]['body']['output'], str))
        self.assertTrue(isinstance(got[0]['command'], str))

    def test_headers(self):
        body = '{"seq":5,"type":"request"}'
        data = ('content-length: %d\r\nContent-Type: application/vscode-jsonrpc; '
                'charset=utf-8\r\n\r\n%s' % (len(body), body))
        self.assertEqual(read_all(data), [{'seq': 5, 'type': 'request'}])

    def test_malformed_input_is_an_error(self):
        bad = ['Content-Length: 10\r\n\r\n{"seq":1',        # ends inside the body
               'Content-Length: 5\r\n',                      # ends inside the header
               'Content-Type: x\r\n\r\n{}',                 # no length
               'Content-Length: ten\r\n\r\n{}',             # not a number
               'Content-Length: -1\r\n\r\n{}',
               'garbage without colon\r\n\r\n{}',
               'Content-Length: 3\r\n\r\n[1]',              # not an object
               'Content-Length: 3\r\n\r\n{x}',              # not JSON
               'X' * (protocol.MAX_HEADER + 10)]             # a header that never ends
        for data in bad:
            reader = MessageReader(chunked(data, 3))
            self.assertRaises(ProtocolError, reader.read)
        # A stream that ends between messages is simply the end.
        self.assertEqual(read_all(''), [])
        self.assertEqual(read_all(protocol.encode({'a': 1}) + '\r\n'), [{'a': 1, }])

    def test_encode_bytes_that_are_not_utf8(self):
        data = protocol.encode({'body': {'output': 'ok \xff\xfe end'}})
        header, _, body = data.partition('\r\n\r\n')
        self.assertEqual(header, 'Content-Length: %d' % len(body))
        self.assertEqual(json.loads(body)['body']['output'], u'ok \ufffd\ufffd end')

    def test_writer_numbers_and_keeps_messages_whole(self):
        sent = []
        lock = threading.Lock()

        def write(data):
            # Written in two halves: a writer without its own lock would interleave.
            half = len(data) // 2
            with lock:
                sent.append(data[:half])
            with lock:
                sent.append(data[half:])
        writer = MessageWriter(write)

        def worker(n):
            for i in range(200):
                writer.event('output', {'output': '%d-%d' % (n, i)})
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        got = read_all(''.join(sent))
        self.assertEqual(len(got), 800)
        self.assertEqual([m['seq'] for m in got], range(1, 801))
        self.assertEqual(sorted(m['body']['output'] for m in got),
                         sorted('%d-%d' % (n, i) for n in range(4) for i in range(200)))

    def test_responses_and_a_closed_peer(self):
        sent = []
        writer = MessageWriter(sent.append)
        request = {'seq': 7, 'type': 'request', 'command': 'evaluate'}
        writer.response(request, {'result': '1'})
        writer.response(request, message='NameError: x')
        ok, failed = read_all(''.join(sent))
        self.assertEqual((ok['success'], ok['request_seq'], ok['command'], ok['body']),
                         (True, 7, 'evaluate', {'result': '1'}))
        self.assertEqual((failed['success'], failed['message']), (False, 'NameError: x'))
        self.assertEqual(failed['body']['error']['format'], 'NameError: x')

        def broken(data):
            raise IOError(32, 'Broken pipe')
        writer = MessageWriter(broken)
        self.assertFalse(writer.event('output', {}))
        self.assertTrue(writer.closed)
        self.assertFalse(writer.event('output', {}))


if __name__ == '__main__':
    vigiltest.main()
