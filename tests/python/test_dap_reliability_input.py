"""Bad input on the debug connection, through both entry points (the stdio adapter and a
program run with --listen): damaged framing closes the connection with a note on
stderr and nothing else; requests that can be identified are answered with a failed
response saying what was wrong; a client that sends faster than it reads gets every
answer in order; the seeded fuzzer (tools/dapfuzz.py) in a bounded run. Through all of
it: no crash, no hang, no stack trace, and the program goes on (attach) or ends as the
client asked (launch).

Also the connection's security: loopback by default, a warning for any other address,
no endpoint a local process could take the launch link over with, nothing of the
link inherited by the program's own children, and no files left behind.
"""
import json
import os
import socket
import sys
import tempfile
import time

import vigiltest

sys.path.insert(0, os.path.join(vigiltest.SOURCE_DIR, 'tests', 'dap_reliability'))
sys.path.insert(0, os.path.join(vigiltest.SOURCE_DIR, 'tools'))
import driver  # noqa: E402

LONG = os.environ.get('VIGIL_RELIABILITY_LONG') == '1'

PROGRAM = '''\
import os, sys, time
items = list(range(300))
def work(n):
    total = n + 1  # @work
    return total
deadline = time.time() + float(os.environ.get('LIFETIME', '60'))
n = 0
while time.time() < deadline:
    n = work(n) % 1000  # @loop
    time.sleep(0.005)
'''

DAMAGED = [
    ('no Content-Length', 'Content-Type: text\r\n\r\n{}'),
    ('negative length', 'Content-Length: -1\r\n\r\n{}'),
    ('non-numeric length', 'Content-Length: twelve\r\n\r\n{}'),
    ('huge length', 'Content-Length: 99999999999\r\n\r\n'),
    ('just over 64 MiB', 'Content-Length: %d\r\n\r\n' % (64 * 1024 * 1024 + 1)),
    ('header without colon', 'Content-Length 5\r\n\r\n{}'),
    ('endless header', 'X' * 20000),
    ('body not JSON', 'Content-Length: 9\r\n\r\nnot json!'),
    ('JSON not an object', 'Content-Length: 6\r\n\r\n[1, 2]'),
    ('JSON nested too deeply', 'Content-Length: 20000\r\n\r\n' + '[' * 20000),
    ('half a message', 'Content-Length: 80\r\n\r\n{"seq": 1, "type": "request"'),
    ('half a header', 'Content-Len'),
]

BAD_REQUESTS = [
    # (message, words the failed response's message must contain)
    ({'seq': 11, 'command': 'threads'}, 'type'),
    ({'seq': 12, 'type': 'request'}, 'command'),
    ({'type': 'request', 'command': 'threads'}, 'seq'),
    ({'seq': 13, 'type': 'request', 'command': 'frobnicate'}, 'frobnicate'),
    ({'seq': 14, 'type': 'request', 'command': 'stackTrace', 'arguments': [1]}, 'object'),
    ({'seq': 15, 'type': 'request', 'command': 'stackTrace', 'arguments': {'threadId': 999}}, '999'),
    ({'seq': 16, 'type': 'request', 'command': 'stackTrace', 'arguments': {'threadId': 'main'}}, 'main'),
    ({'seq': 17, 'type': 'request', 'command': 'scopes', 'arguments': {'frameId': 5000}}, '5000'),
    ({'seq': 18, 'type': 'request', 'command': 'variables',
      'arguments': {'variablesReference': 7777}}, '7777'),
    ({'seq': 19, 'type': 'request', 'command': 'evaluate', 'arguments': {'expression': 5}}, 'evaluate'),
    ({'seq': 20, 'type': 'request', 'command': 'setBreakpoints',
      'arguments': {'source': {'path': 5}, 'breakpoints': [{'line': 3}]}}, 'setBreakpoints'),
]


def frame(message):
    body = json.dumps(message)
    return 'Content-Length: %d\r\n\r\n%s' % (len(body), body)


def assert_no_traceback(test, text, where):
    test.assertNotIn('Traceback', text, '%s shows a stack trace:\n%s' % (where, text[-3000:]))


def check_bad_requests(test, peer, path, stopped_thread):
    """Send BAD_REQUESTS and the requests that need what no longer exists; every one is
    answered with success false and a message naming the fault."""
    for message, word in BAD_REQUESTS:
        peer.send_raw(frame(message))
    for message, word in BAD_REQUESTS:
        reply = peer.reply(message.get('seq') if isinstance(message.get('seq'), int) else 0)
        test.assertFalse(reply['success'], (message, reply))
        test.assertIn(word, reply['message'], (message, reply))
    # Breakpoints the file cannot have: each unverified with its reason.
    body = peer.request('setBreakpoints', {'source': {'path': '/no/such/file.py'},
                                           'breakpoints': [{'line': 3}]})
    test.assertFalse(body['breakpoints'][0]['verified'])
    test.assertIn('/no/such/file.py', body['breakpoints'][0]['message'])
    body = peer.request('setBreakpoints', {'source': {'path': path},
                                           'breakpoints': [{'line': 0}, {'line': -3},
                                                           {'line': 'x'}, {'line': 10 ** 6}]})
    for bp in body['breakpoints']:
        test.assertFalse(bp['verified'], body)
        test.assertTrue(bp.get('message'), body)
    # Handles of a stop are stale once the program has resumed; stop-only requests
    # while it runs say so.
    frame_id = peer.top_frame(stopped_thread)['id']
    scopes = peer.request('scopes', {'frameId': frame_id})['scopes']
    ref = scopes[0]['variablesReference']
    peer.request('setBreakpoints', {'source': {'path': path}, 'breakpoints': []})
    peer.request('continue', {'threadId': stopped_thread})
    for command, args in (('scopes', {'frameId': frame_id}),
                          ('variables', {'variablesReference': ref}),
                          ('stackTrace', {'threadId': stopped_thread}),
                          ('evaluate', {'expression': 'n', 'frameId': frame_id}),
                          ('next', {'threadId': stopped_thread})):
        reply = peer.call(command, args)
        test.assertFalse(reply['success'], (command, reply))
        test.assertTrue(reply.get('message'), reply)
    # Still a working session: a breakpoint set now stops.
    since = len(peer.events)
    driver.set_breakpoints(peer, path, driver.line_of(path, 'work'))
    _, stopped = peer.wait_stopped(since)
    test.assertEqual(peer.top_frame(stopped['body']['threadId'])['line'],
                     driver.line_of(path, 'work'))


class BadInput(vigiltest.IsolatedTestCase):
    TIMEOUT = 240

    def setUp(self):
        self.path = driver.write_program(PROGRAM)

    def test_damaged_framing_listen(self):
        """Each damaged stream on its own connection to one --listen program: the
        connection is closed with a note, the program runs on, the next client works."""
        program = driver.Listener(self.path, wait=False)
        try:
            for name, data in DAMAGED:
                peer = program.connect_served()
                peer.send_raw(data)
                try:
                    peer.sock.shutdown(socket.SHUT_WR)  # then the client goes away
                except socket.error:
                    pass  # the program closed the connection first
                self.assertTrue(peer.wait_closed(), name)
                peer.close()
                self.assertTrue(program.alive(), name)
            deadline = time.time() + driver.WAIT
            while program.stderr_text().count('bad message from the client') < len(DAMAGED):
                self.assertLess(time.time(), deadline, program.stderr_text())
                time.sleep(0.05)
            peer = program.attach_when_free(lambda p: driver.set_breakpoints(
                p, self.path, driver.line_of(self.path, 'loop')))
            _, stopped = peer.wait_stopped()
            peer.request('disconnect', {'terminateDebuggee': True})
            self.assertEqual(program.wait(), 0)
            assert_no_traceback(self, program.stderr_text(), 'the program')
        finally:
            program.kill()

    def test_damaged_framing_adapter(self):
        """Each damaged stream to a fresh adapter with a launched program: the adapter
        notes it on stderr, ends the program and exits 0."""
        for name, data in DAMAGED:
            adapter = driver.Adapter(env={'LIFETIME': '30'})
            try:
                peer = driver.launch(adapter, self.path)
                peer.send_raw(data)
                adapter.proc.stdin.close()
                self.assertEqual(adapter.wait(), 0, name)
                self.assertTrue(peer.wait_closed(), name)
                err = adapter.stderr_text()
                self.assertIn('bad message from the client', err, name)
                assert_no_traceback(self, err, 'the adapter')
            finally:
                adapter.kill()

    def test_bad_requests_listen(self):
        program = driver.Listener(self.path)
        try:
            line = driver.line_of(self.path, 'loop')
            peer = program.attach(lambda p: driver.set_breakpoints(p, self.path, line))
            _, stopped = peer.wait_stopped()
            check_bad_requests(self, peer, self.path, stopped['body']['threadId'])
            peer.request('disconnect', {'terminateDebuggee': False})
            peer.close()
            time.sleep(0.3)
            self.assertTrue(program.alive())
            assert_no_traceback(self, program.stderr_text(), 'the program')
        finally:
            program.kill()

    def test_bad_requests_adapter(self):
        adapter = driver.Adapter()
        try:
            peer = adapter.peer
            # Before any program: wrong arguments of launch and attach.
            for command, args, word in (
                    ('launch', {'program': self.path, 'cwd': 5}, 'launch'),
                    ('launch', {'program': self.path, 'env': 'x'}, 'launch'),
                    ('launch', {'program': self.path, 'args': 5}, 'launch'),
                    ('launch', {'program': '/no/such/program.py'}, 'no such program'),
                    ('launch', {}, 'program'),
                    ('attach', {'connect': 'x'}, 'attach'),
                    ('attach', {'connect': {'host': '127.0.0.1', 'port': 70000}}, '65535')):
                reply = peer.call(command, args)
                self.assertFalse(reply['success'], (command, args, reply))
                self.assertIn(word, reply['message'], (command, args, reply))
            line = driver.line_of(self.path, 'loop')
            driver.launch(adapter, self.path, lambda p: driver.set_breakpoints(p, self.path, line))
            _, stopped = peer.wait_stopped()
            check_bad_requests(self, peer, self.path, stopped['body']['threadId'])
            peer.request('disconnect', {'terminateDebuggee': True})
            peer.wait_event('terminated')
            self.assertEqual(adapter.wait(), 0)
            assert_no_traceback(self, peer.output(), 'the program output')
            assert_no_traceback(self, adapter.stderr_text(), 'the adapter')
        finally:
            adapter.kill()

    def test_client_faster_than_reads(self):
        """Thousands of requests in one write, read only afterwards: every one answered,
        in order, through both entry points."""
        count = 3000
        data = ''.join(frame({'seq': 100 + i, 'type': 'request', 'command': 'threads'})
                       for i in range(count))
        program = driver.Listener(self.path, wait=False)
        adapter = driver.Adapter()
        try:
            driver.launch(adapter, self.path)
            for peer in (program.connect(), adapter.peer):
                peer.send_raw(data)
                answered = [peer.reply(100 + i) for i in range(count)]
                self.assertTrue(all(r['success'] and r['command'] == 'threads' for r in answered))
                self.assertEqual([r['seq'] for r in answered], sorted(r['seq'] for r in answered))
            self.assertTrue(program.alive())
        finally:
            program.kill()
            adapter.kill()

    @vigiltest.timeout(float(os.environ.get('VIGIL_DAP_FUZZ_SECONDS', '300')) + 600 if LONG else 300)
    def test_fuzzer(self):
        """Generated and mutated traffic against both entry points (tools/dapfuzz.py)."""
        import dapfuzz
        seed = int(os.environ.get('VIGIL_FUZZ_SEED', '7'))
        if LONG:
            seconds = float(os.environ.get('VIGIL_DAP_FUZZ_SECONDS', '300'))
            figures = dapfuzz.run(['adapter', 'listen'], seed, 0, 60, seconds=seconds)
        else:
            figures = dapfuzz.run(['adapter', 'listen'], seed, 16, 30)
        # dapfuzz.run raises on the first session that went wrong.
        self.assertGreater(figures['responses'], figures['sessions'])
        if not LONG:
            self.assertEqual(figures['sessions'], 16)
        driver.report(dict(('dap_fuzz_' + k, v) for k, v in figures.items()))


class Security(vigiltest.IsolatedTestCase):
    TIMEOUT = 120

    def test_listen_loopback_and_warning(self):
        path = driver.write_program(PROGRAM)
        program = driver.Listener(path, wait=False)
        try:
            self.assertEqual(program.host, '127.0.0.1')
            self.assertNotIn('warning', program.stderr_text())
            # What is really bound: the listening socket of the process is on loopback.
            bound = [row for row in _tcp_listeners() if row[1] == program.port]
            self.assertEqual([addr for addr, _ in bound], ['0100007F'], bound)
        finally:
            program.kill()
        program = driver.Listener(path, wait=False, host='0.0.0.0')
        try:
            err = program.stderr_text()
            self.assertIn('warning', err)
            self.assertIn('can run code as this user', err)
        finally:
            program.kill()

    def test_launch_link_cannot_be_taken(self):
        """The adapter and its debuggee listen on nothing a rogue local process could
        connect to, the link is not inherited by the program's children, and a rogue
        process holding the --listen port first blocks no one once it is gone."""
        lister = driver.write_program(
            'import os\n'
            'for fd in os.listdir("/proc/self/fd"):\n'
            '    try:\n'
            '        print os.readlink("/proc/self/fd/" + fd)\n'
            '    except OSError:\n'
            '        pass\n'
            'print "end of list"\n', 'lister.py')
        probe = driver.write_program(
            'import os, subprocess, sys\n'
            'subprocess.call([sys.executable, %r], close_fds=False)\n'
            'import time\n'
            'time.sleep(1)  # @after\n' % lister, 'probe.py', os.path.dirname(lister))
        adapter = driver.Adapter()
        try:
            after = driver.line_of(probe, 'after')
            peer = driver.launch(adapter, probe, lambda p: driver.set_breakpoints(p, probe, after))
            _, stopped = peer.wait_stopped()
            pid = int(peer.request('evaluate', {'expression': 'os.getpid()', 'context': 'repl'})['result'])
            listening = driver.listening_inodes()
            for who in (adapter.pid, pid):
                self.assertFalse(driver.socket_inodes(who) & listening,
                                 'process %d listens for connections' % who)
            child_fds = peer.wait_output('end of list', 'stdout')
            self.assertIn('pipe:', child_fds)
            self.assertNotIn('socket:', child_fds)
            peer.request('continue', {'threadId': stopped['body']['threadId']})
            peer.wait_event('terminated')
        finally:
            adapter.kill()
        path = driver.write_program(PROGRAM)
        program = driver.Listener(path)
        try:
            rogue = socket.create_connection((program.host, program.port), 10)
            rogue.sendall('GET / HTTP/1.0\r\n\r\n')
            rogue.close()
            peer = _attach_when_free(program, lambda p: driver.set_breakpoints(
                p, path, driver.line_of(path, 'work')))
            _, stopped = peer.wait_stopped()
            self.assertEqual(peer.top_frame(stopped['body']['threadId'])['line'],
                             driver.line_of(path, 'work'))
            peer.request('disconnect', {'terminateDebuggee': True})
            self.assertEqual(program.wait(), 0)
        finally:
            program.kill()

    def test_no_files_left(self):
        """Sessions of both kinds create no files in the user's home or temp directory
        (any they did would have to be 0600 in a directory the user owns)."""
        home = tempfile.mkdtemp(prefix='vigil-home-')
        tmp = tempfile.mkdtemp(prefix='vigil-tmp-')
        env = {'HOME': home, 'TMPDIR': tmp}
        path = driver.write_program(PROGRAM)
        line = driver.line_of(path, 'work')
        adapter = driver.Adapter(env=env)
        program = driver.Listener(path, env=env)
        try:
            peer = driver.launch(adapter, path, lambda p: driver.set_breakpoints(p, path, line))
            peer.wait_stopped()
            peer.request('terminate')
            peer.wait_event('terminated')
            peer = program.attach(lambda p: driver.set_breakpoints(p, path, line))
            peer.wait_stopped()
            peer.request('disconnect', {'terminateDebuggee': True})
            program.wait()
        finally:
            adapter.kill()
            program.kill()
        for top in (home, tmp):
            for directory, dirs, files in os.walk(top):
                for name in dirs + files:
                    full = os.path.join(directory, name)
                    st = os.stat(full)
                    self.assertEqual(st.st_uid, os.getuid(), full)
                    mode = st.st_mode & 0777
                    self.assertEqual(mode & 0077, 0, '%s is mode %o' % (full, mode))


def _tcp_listeners():
    """(hex address, port) of every listening IPv4 TCP socket."""
    rows = []
    with open('/proc/net/tcp') as f:
        for row in list(f)[1:]:
            cols = row.split()
            if cols[3] == '0A':
                addr, port = cols[1].split(':')
                rows.append((addr, int(port, 16)))
    return rows


def _attach_when_free(program, configure):
    """Attach as soon as the port takes a client again (bounded)."""
    deadline = time.time() + driver.WAIT
    while True:
        try:
            return program.attach(configure)
        except (driver.DapError, EnvironmentError):
            if time.time() > deadline:
                raise
            time.sleep(0.1)


if __name__ == '__main__':
    vigiltest.main()
