"""The DAP session inside the program, driven over a socket pair on every build: the
parts that rest on the core (line events, f_lineno, locals written back, the pause
that the main thread serves, log points while stepping)."""
import os
import socket
import tempfile
import thread
import threading
import time
import Queue

import vigiltest

PROGRAM = '''\
import time
def compute(n):
    total = n

    # a comment: breakpoints here move to the next statement
    total = total + 1
    skipped = 'ran'
    return total, skipped

result = compute(10)
deadline = time.time() + 20
spins = 0
stop_spinning = False
while time.time() < deadline and not stop_spinning:
    spins += 1
'''


class Client(object):
    """The test's side of the socket pair: requests, responses and events."""

    def __init__(self, sock):
        from vigil.dap.protocol import MessageReader, MessageWriter
        self.reader = MessageReader(sock.recv)
        self.writer = MessageWriter(sock.sendall)
        self.inbox = Queue.Queue()
        self.pending = []
        reader = threading.Thread(target=self._read)
        reader.daemon = True
        reader.start()

    def _read(self):
        while True:
            message = self.reader.read()
            self.inbox.put(message)
            if message is None:
                return

    def _next(self, match):
        for i, message in enumerate(self.pending):
            if match(message):
                return self.pending.pop(i)
        while True:
            message = self.inbox.get(timeout=30)
            if message is None:
                raise EOFError('the session closed the connection')
            if match(message):
                return message
            self.pending.append(message)

    def request(self, command, **arguments):
        message = {'type': 'request', 'command': command, 'arguments': arguments}
        self.writer.send(message)
        seq = message['seq']
        return self._next(lambda m: m.get('type') == 'response' and m['request_seq'] == seq)

    def ok(self, command, **arguments):
        response = self.request(command, **arguments)
        assert response['success'], response
        return response.get('body', {})

    def event(self, name):
        return self._next(lambda m: m.get('type') == 'event' and m['event'] == name).get('body', {})


class SessionTest(vigiltest.IsolatedTestCase):
    MODULE = None

    def run_session(self, script, args=None, program=PROGRAM, prepare=None):
        """Run `program` under a session; `script(client, path)` plays the client on a
        thread of its own. Returns the program's __main__ namespace and exit status."""
        from vigil.dap.session import DapSession
        from vigil.dap import debuggee
        path = vigiltest.write_file(tempfile.mkdtemp(), 'prog.py', program)
        session = DapSession(core_name=self.MODULE or os.environ.get('VIGIL_MODULE'),
                             launched=True)
        if prepare is not None:
            prepare(session)
        ours, theirs = socket.socketpair()
        program = debuggee.find_program(session, path)
        session.serve_in_background(theirs)
        errors = []

        def play():
            session._mark_own_thread()
            try:
                client = Client(ours)
                client.ok('initialize', adapterID='test')
                client.ok('launch', **(args or {}))
                client.event('initialized')
                script(client, path)
            except BaseException, exc:
                errors.append(exc)
                import traceback
                traceback.print_exc()
                os._exit(3)
        player = threading.Thread(target=play)
        player.daemon = True
        player.start()
        session.wait_configured()
        status = debuggee.run_program(session, program, [])
        player.join(30)
        self.assertEqual(errors, [])
        import sys
        return sys.modules['__main__'].__dict__, status

    def test_breakpoints_locals_and_goto(self):
        seen = {}

        def script(client, path):
            placed = client.ok('setBreakpoints', source={'path': path},
                               breakpoints=[{'line': 4}, {'line': 7}, {'line': 40}])
            seen['placed'] = [(b['verified'], b.get('line')) for b in placed['breakpoints']]
            client.ok('configurationDone')
            stop = client.event('stopped')
            frames = client.ok('stackTrace', threadId=stop['threadId'], levels=20)
            seen['stack'] = [(f['name'], f['line']) for f in frames['stackFrames']]
            top = frames['stackFrames'][0]['id']
            scopes = client.ok('scopes', frameId=top)['scopes']
            seen['scopes'] = [s['name'] for s in scopes]
            # Written back into the running frame: the program goes on with 100.
            client.ok('setVariable', variablesReference=scopes[0]['variablesReference'],
                      name='total', value='99')
            client.ok('evaluate', expression='total = total + 1', frameId=top, context='repl')
            names = client.ok('variables', variablesReference=scopes[0]['variablesReference'])
            seen['locals'] = dict((v['name'], v['value']) for v in names['variables'])
            # Jump over the line that sets `skipped`.
            targets = client.ok('gotoTargets', source={'path': path}, line=7)['targets']
            seen['targets'] = [t['line'] for t in targets]
            client.ok('goto', threadId=stop['threadId'], targetId=8)
            seen['goto'] = client.event('stopped')['reason']
            frames = client.ok('stackTrace', threadId=stop['threadId'], levels=1)
            seen['after_goto'] = frames['stackFrames'][0]['line']
            client.ok('evaluate', expression='skipped = "jumped"', frameId=frames[
                'stackFrames'][0]['id'], context='repl')
            client.ok('setBreakpoints', source={'path': path}, breakpoints=[])
            client.ok('continue', threadId=stop['threadId'])
            client.ok('pause', threadId=stop['threadId'])
            seen['pause'] = client.event('stopped')['reason']
            client.ok('evaluate', expression='stop_spinning = True', context='repl')
            client.ok('disconnect', terminateDebuggee=False)
        namespace, status = self.run_session(script)
        self.assertEqual(seen['placed'], [(True, 6), (True, 7), (False, 40)])
        self.assertEqual(seen['stack'], [('compute', 6), ('<module>', 10)])
        self.assertEqual(seen['scopes'], ['Locals', 'Globals'])
        self.assertEqual(seen['locals']['total'], '100')
        self.assertEqual(seen['targets'], [7])
        self.assertEqual((seen['goto'], seen['after_goto']), ('goto', 8))
        self.assertEqual(seen['pause'], 'pause')
        # The program saw the new local, and never ran the skipped line.
        self.assertEqual(namespace['result'], (100, 'jumped'))
        self.assertEqual(status, 0)

    def test_log_points_while_stepping_and_entry(self):
        seen = {'output': []}

        def script(client, path):
            client.ok('setBreakpoints', source={'path': path},
                      breakpoints=[{'line': 3, 'logMessage': 'n={n} {n*2}'},
                                   {'line': 15, 'hitCondition': '== 3'}])
            client.ok('configurationDone')
            seen['entry'] = client.event('stopped')['reason']
            for line in (2, 10):                              # over `import`, `def`
                client.ok('next', threadId=1)
                client.event('stopped')
                frames = client.ok('stackTrace', threadId=1)['stackFrames']
                self.assertEqual(frames[0]['line'], line)
            client.ok('next', threadId=1)                     # over the call, logging
            seen['log'] = client.event('output')['output']
            stop = client.event('stopped')
            frames = client.ok('stackTrace', threadId=1)['stackFrames']
            seen['after_next'] = (stop['reason'], frames[0]['name'], frames[0]['line'])
            client.ok('continue', threadId=1)
            seen['removed'] = client.event('breakpoint')
            stop = client.event('stopped')
            frames = client.ok('stackTrace', threadId=1)['stackFrames']
            value = client.ok('evaluate', expression='spins', frameId=frames[0]['id'],
                              context='watch')
            seen['third'] = (stop['reason'], stop.get('hitBreakpointIds'), value['result'])
            client.ok('evaluate', expression='stop_spinning = True', context='repl')
            client.ok('continue', threadId=1)
        namespace, status = self.run_session(script, {'stopOnEntry': True})
        self.assertEqual(seen['entry'], 'entry')
        self.assertEqual(seen['log'], 'n=10 20\n')
        self.assertEqual(seen['after_next'], ('step', '<module>', 11))
        self.assertEqual(seen['removed']['reason'], 'removed')
        self.assertEqual(seen['third'][:2], ('breakpoint', [seen['removed']['breakpoint']['id']]))
        self.assertEqual(seen['third'][2], '2')   # the third arrival: two spins done
        self.assertEqual((namespace['result'], status), ((11, 'ran'), 0))

    def test_client_gone_while_a_stop_is_judged(self):
        # Its teardown finds no stop to release: the stop must not wait for ever.
        seen = []

        def prepare(session):
            session.launched = False  # as attached: the program runs on without a client
            classify = session._classify

            def vanishing(*args):
                # On a thread the debugger does not trace, as its connection threads.
                done = thread.allocate_lock()
                done.acquire()
                thread.start_new_thread(lambda: (session._client_gone(session.conn), done.release()), ())
                done.acquire()
                return classify(*args)
            session._classify = vanishing

        def script(client, path):
            client.ok('setBreakpoints', source={'path': path}, breakpoints=[{'line': 2}])
            client.ok('configurationDone')
            try:
                seen.append(client.event('stopped'))
            except EOFError:
                seen.append('closed')
        namespace, status = self.run_session(
            script, program='def f():\n    return 1\nresult = [f() for _ in range(3)]\n',
            prepare=prepare)
        self.assertEqual((seen, namespace['result'], status), (['closed'], [1, 1, 1], 0))

    def test_pause_stops_a_busy_thread_other_than_the_main_one(self):
        # The main thread waits in join(), so no pending call reaches it; the idle
        # callback is switched off here: the pause's own breakpoints must do it, twice.
        program = (
            'import threading, time\n'
            'stop = []\n'
            'spinning = []\n'
            'def spin():\n'
            '    n = 0\n'
            '    spinning.append(1)\n'
            '    deadline = time.time() + 20\n'
            '    while not stop and time.time() < deadline:\n'
            '        n += 1\n'
            't = threading.Thread(target=spin, name="spinner")\n'
            't.start()\n'
            't.join()\n')
        seen = []

        def prepare(session):
            session.core.set_idle_period = lambda period: None

        def script(client, path):
            client.ok('configurationDone')
            # A pause before the program runs stops at its first line.
            client.ok('pause', threadId=1)
            stop = client.event('stopped')
            seen.append((stop['reason'], stop['threadId']))
            client.ok('continue', threadId=1)
            # The pause's breakpoints go on the function each thread is in: wait until
            # the worker is in its loop (the program is this process's __main__).
            import sys
            while not sys.modules['__main__'].__dict__.get('spinning'):
                time.sleep(0.01)
            for attempt in range(2):
                client.ok('pause', threadId=1)
                stop = client.event('stopped')
                frames = client.ok('stackTrace', threadId=stop['threadId'])['stackFrames']
                seen.append((stop['reason'], stop['threadId'] != 1, frames[0]['name'],
                             stop.get('hitBreakpointIds')))
                if attempt:
                    client.ok('evaluate', expression='stop.append(1)', context='repl',
                              frameId=frames[0]['id'])
                client.ok('continue', threadId=stop['threadId'])
        namespace, status = self.run_session(script, program=program, prepare=prepare)
        self.assertEqual(seen, [('pause', 1)] + [('pause', True, 'spin', None)] * 2)
        self.assertEqual((namespace['stop'], status), ([1], 0))

    def test_library_code_run_by_the_debugger_is_not_the_programs(self):
        # A stop there (threading.settrace as tracing starts, under a pause that came
        # early) left the next step running free.
        import sys
        import threading
        from vigil.dap.session import DapSession
        session = DapSession(core_name=self.MODULE or os.environ.get('VIGIL_MODULE'))
        caught = []

        def profile(frame, event, arg):
            if event == 'call' and frame.f_code is threading.settrace.func_code:
                caught.append(frame)
        sys.setprofile(profile)
        try:
            session._hooks_cb(0)          # the debugger calls threading.settrace
            threading.settrace(None)      # the program calls it
        finally:
            sys.setprofile(None)
        by_debugger, by_program = caught
        self.assertTrue(session._called_by_debugger(by_debugger))
        self.assertFalse(session._called_by_debugger(by_program))
        self.assertFalse(session._called_by_debugger(sys._getframe()))


if __name__ == '__main__':
    vigiltest.main()
