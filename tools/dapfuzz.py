#!/usr/bin/env python2.7
"""A seeded fuzzer for the debug connection: generated and mutated DAP traffic sent to
the stdio adapter (`python2.7 -m vigil.dap`, launching a program) or to a program run
with `python2.7 -m vigil --listen`.

Each session starts a fresh target and plays a sequence drawn from the seed: valid
requests in a plausible order (initialize, launch/attach, breakpoints, configuration,
inspection, stepping) whose fields are mutated now and then (dropped, replaced with
values of the wrong type, stale or huge numbers), delivered in frames that are split
at random points or merged several to a write. A session may end its sequence with
damaged framing (random bytes, a bad or huge Content-Length, half a message).

Checks after each session:
  - every request of a session with sound framing was answered exactly once;
  - damaged framing closes the connection with a note on stderr, never anything else;
  - no stack trace on any stderr or in the program's output events;
  - listen: the program is still running, and a fresh client attaches, sets a
    breakpoint and gets the stop; launch: the adapter answers (or, after bad framing,
    exits 0) and the launched program is gone once the client has gone.

    tools/dapfuzz.py [--target adapter|listen|both] [--seed N] [--sessions N]
                     [--messages N] [--seconds S] [--verbose]

Run with python2.7 and PYTHONPATH covering python/ (tools/reliability does); prints
the figures and exits 1 on the first failed session (with its seed and target).
"""
import json
import optparse
import os
import random
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'tests', 'dap_reliability'))
import driver  # noqa: E402
from driver import DapError  # noqa: E402

PROGRAM = '''\
import os, sys, threading, time
with open(os.environ['VIGIL_FUZZ_PIDFILE'], 'w') as f:
    f.write(str(os.getpid()))
data = {'k': [1, 2, 3], 'text': 'x' * 50, 'u': u'\\u00e9'}
class Thing(object):
    def __init__(self):
        self.a = 1
        self.me = [self]
thing = Thing()
def work(n):
    total = n * 2 + 1  # @work
    return total
done = []
def side():
    while not done:
        work(1)
        time.sleep(0.01)
t = threading.Thread(target=side, name='side')
t.daemon = True
t.start()
deadline = time.time() + float(os.environ.get('VIGIL_FUZZ_LIFETIME', '120'))
i = 0
while time.time() < deadline:
    i = work(i) % 1000  # @loop
    if i % 97 == 0:
        sys.stdout.write('tick %d\\n' % i)
        sys.stdout.flush()
    time.sleep(0.002)
done.append(1)
'''

EXPRESSIONS = ['1+1', 'n', 'data', 'thing', 'thing.me', 'undefined_name', '', ')(', 'x = 5',
               'import os', 'u"\\u00e9"', '"a" * 100000', 'data["k"][5]', 'len(data)', '1/0',
               '\x00', 'lambda: 0', '[thing] * 3', 'globals()']
AWKWARD = [None, True, False, 0, -1, 1, 2 ** 31, 2 ** 63, -2 ** 63, 10 ** 30, 1.5, float('1e308'),
           '', 'x', 'x' * 5000, u'\u00e9\u20ac', '\x00\xff', [], {}, [1, [2, [3]]],
           {'a': {'b': {'c': None}}}, [None] * 50, 'threads', '../../etc/passwd']
REQUESTS = ['threads', 'stackTrace', 'scopes', 'variables', 'evaluate', 'setBreakpoints',
            'setFunctionBreakpoints', 'setExceptionBreakpoints', 'continue', 'next', 'stepIn',
            'stepOut', 'pause', 'source', 'modules', 'loadedSources', 'completions',
            'exceptionInfo', 'gotoTargets', 'goto', 'setVariable', 'restart', 'nonsense',
            'configurationDone', 'initialize']


class Context(object):
    """What the session has seen so far: ids a later request can refer to."""

    def __init__(self, path):
        self.path = path
        self.threads = [1]
        self.frames = [1]
        self.refs = [1]
        self.lines = [driver.line_of(path, 'work'), driver.line_of(path, 'loop')]

    def learn(self, message):
        body = message.get('body') or {}
        if not isinstance(body, dict):
            return
        for t in body.get('threads') or []:
            self.threads.append(t.get('id'))
        if 'threadId' in body:
            self.threads.append(body['threadId'])
        for f in body.get('stackFrames') or []:
            self.frames.append(f.get('id'))
        for s in body.get('scopes') or []:
            self.refs.append(s.get('variablesReference'))
        for v in body.get('variables') or []:
            if v.get('variablesReference'):
                self.refs.append(v['variablesReference'])
        for key in ('threads', 'frames', 'refs'):
            setattr(self, key, getattr(self, key)[-20:])


def arguments(rng, command, ctx):
    pick = rng.choice
    if command == 'setBreakpoints':
        lines = [pick(ctx.lines) for _ in range(rng.randint(0, 3))]
        bps = [dict(line=l) for l in lines]
        for bp in bps:
            if rng.random() < 0.3:
                bp['condition'] = pick(['n > 3', 'n ==', 'undefined_name', 'True'])
            if rng.random() < 0.2:
                bp['hitCondition'] = pick(['3', '>= 2', '% 5', 'x', '== 0'])
            if rng.random() < 0.2:
                bp['logMessage'] = pick(['n={n}', '{', '{undefined}', '}}{{'])
        return {'source': {'path': pick([ctx.path, ctx.path, '/no/such/file.py', ''])},
                'breakpoints': bps}
    if command == 'setFunctionBreakpoints':
        return {'breakpoints': [{'name': pick(['work', 'Thing.__init__', 'nope', '1x', ''])}]}
    if command == 'setExceptionBreakpoints':
        return {'filters': rng.sample(['raised', 'uncaught', 'printed'], rng.randint(0, 2))}
    if command in ('stackTrace', 'continue', 'next', 'stepIn', 'stepOut', 'pause', 'exceptionInfo'):
        return {'threadId': pick(ctx.threads), 'startFrame': rng.randint(0, 3),
                'levels': rng.randint(0, 30)}
    if command == 'scopes':
        return {'frameId': pick(ctx.frames)}
    if command == 'variables':
        return {'variablesReference': pick(ctx.refs), 'start': rng.randint(0, 5),
                'count': rng.randint(0, 50), 'filter': pick([None, 'indexed', 'named'])}
    if command in ('evaluate', 'completions'):
        return {'expression': pick(EXPRESSIONS), 'text': pick(EXPRESSIONS),
                'frameId': pick(ctx.frames + [None]), 'column': rng.randint(0, 10),
                'context': pick(['repl', 'hover', 'watch', 'clipboard'])}
    if command == 'setVariable':
        return {'variablesReference': pick(ctx.refs), 'name': pick(['n', 'total', 'a', '0']),
                'value': pick(EXPRESSIONS)}
    if command in ('gotoTargets', 'goto'):
        return {'source': {'path': ctx.path}, 'line': pick(ctx.lines), 'threadId': pick(ctx.threads),
                'targetId': pick(ctx.lines)}
    if command == 'source':
        return {'sourceReference': rng.randint(0, 3), 'source': {'path': pick([ctx.path, '/etc'])}}
    return {}


def mutate(rng, message):
    """Replace, drop or add one field somewhere in the message."""
    containers = []

    def walk(value):
        if isinstance(value, dict):
            containers.append(value)
            for v in value.values():
                walk(v)
        elif isinstance(value, list):
            containers.append(value)
            for v in value:
                walk(v)
    walk(message)
    target = rng.choice(containers)
    value = rng.choice(AWKWARD)
    if isinstance(target, dict):
        keys = list(target)
        action = rng.random()
        if keys and action < 0.5:
            target[rng.choice(keys)] = value
        elif keys and action < 0.75:
            del target[rng.choice(keys)]
        else:
            target[rng.choice(['junk', 'threadId', 'frameId', 'arguments', 'line'])] = value
    elif target:
        target[rng.randrange(len(target))] = value
    else:
        target.append(value)


def damaged_frame(rng):
    """Bytes that break the framing."""
    kind = rng.randrange(7)
    if kind == 0:
        return ''.join(chr(rng.randrange(256)) for _ in range(rng.randint(1, 300)))
    if kind == 1:
        return 'Content-Length: %s\r\n\r\n{}' % rng.choice(['-5', 'abc', '', '1e3', '0x10'])
    if kind == 2:
        return 'Content-Length: %d\r\n\r\n' % (64 * 1024 * 1024 + rng.randint(1, 10 ** 9))
    if kind == 3:
        return 'Content-Type: x\r\n\r\n{"seq": 1}'
    if kind == 4:
        body = rng.choice(['{"seq": ', 'not json', '[1, 2]', '"text"', '[' * 5000, '\xff\xfe'])
        return 'Content-Length: %d\r\n\r\n%s' % (len(body), body)
    if kind == 5:
        return 'X' * (9000 + rng.randint(0, 1000))  # a header that never ends
    return 'Content-Length: 50\r\n\r\n{"seq": 1, "type": "req'  # half a message, then gone


class Session(object):
    """One target with one fuzzing client."""

    def __init__(self, target, workdir, verbose=False):
        self.target = target
        self.workdir = workdir
        self.altering = False  # a goto or setVariable was sent: the program may fail
        self.verbose = verbose
        self.pidfile = os.path.join(workdir, 'pid')
        if os.path.exists(self.pidfile):
            os.unlink(self.pidfile)
        self.path = os.path.join(workdir, 'fuzzed.py')
        if not os.path.exists(self.path):
            driver.write_program(PROGRAM, 'fuzzed.py', workdir)
        self.env = {'VIGIL_FUZZ_PIDFILE': self.pidfile}
        self.devnull = open(os.devnull, 'w')
        if target == 'listen':
            self.proc = driver.Listener(self.path, wait=False, env=self.env, stdout=self.devnull)
            self.peer = self.proc.connect()
        else:
            self.proc = driver.Adapter(env=self.env)
            self.peer = self.proc.peer

    def program_pid(self, timeout=driver.WAIT):
        deadline = time.time() + timeout
        while True:
            try:
                with open(self.pidfile) as f:
                    text = f.read()
                if text:
                    return int(text)
            except IOError:
                pass
            if time.time() > deadline:
                return None
            time.sleep(0.02)

    def start_request(self):
        if self.target == 'listen':
            return 'attach', {'connect': {'host': self.proc.host, 'port': self.proc.port}}
        return 'launch', {'program': self.path, 'stopOnEntry': False}

    def stop_writing(self):
        try:
            if self.target == 'listen':
                self.peer.sock.shutdown(socket.SHUT_WR)
            else:
                self.proc.proc.stdin.close()
        except (EnvironmentError, socket.error):
            pass

    def close(self):
        pid = self.program_pid(timeout=0)
        if pid is not None:
            driver.send_signal(pid)
        self.peer.close()
        if self.target == 'adapter':
            self.proc.close_client()
        self.proc.kill()
        self.devnull.close()


def play(session, rng, count, figures):
    """Send one generated sequence; returns (requests sent, framing damaged, ended)."""
    ctx = Context(session.path)
    start, start_args = session.start_request()
    plan = [('initialize', {'adapterID': 'fuzz'}), (start, start_args)]
    if rng.random() < 0.8:
        plan.append(('setBreakpoints', {'source': {'path': session.path},
                                        'breakpoints': [{'line': ctx.lines[0]}]}))
        plan.append(('configurationDone', {}))
    while len(plan) < count:
        command = rng.choice(REQUESTS)
        plan.append((command, arguments(rng, command, ctx)))
    ending = rng.random()
    if ending < 0.1:
        plan.append(('disconnect', {'terminateDebuggee': rng.random() < 0.5}))
    elif ending < 0.15:
        plan.append(('terminate', {}))
    damaged = rng.random() < 0.3
    sent = []
    numbers = set()  # every seq sent, whatever became of the message
    pending = []
    seq = 0
    for command, args in plan:
        seq += 1
        message = {'seq': seq, 'type': 'request', 'command': command, 'arguments': args}
        if rng.random() < 0.25 and seq > 2:
            mutate(rng, message)
            figures['mutated_messages'] += 1
        try:
            text = json.dumps(message)
        except (TypeError, ValueError):
            continue
        if message.get('command') in ('goto', 'setVariable'):
            session.altering = True
        if isinstance(message.get('seq'), (int, long)) and not isinstance(message['seq'], bool) \
                and message.get('type') == 'request':
            sent.append(message['seq'])
        number = message.get('seq')
        numbers.add(number if isinstance(number, (int, long)) and not isinstance(number, bool) else 0)
        pending.append('Content-Length: %d\r\n\r\n%s' % (len(text), text))
        if rng.random() < 0.6 or len(pending) > 4:
            deliver(session.peer, rng, ''.join(pending), figures)
            pending = []
        if rng.random() < 0.3:
            # Sometimes wait for the answers, so later requests find stops and ids.
            collect(session.peer, ctx, sent, 0.3)
    if pending:
        deliver(session.peer, rng, ''.join(pending), figures)
    figures['messages'] += seq
    if damaged:
        deliver(session.peer, rng, damaged_frame(rng), figures)
        figures['damaged_frames'] += 1
        # Then the client goes away (a damaged header may be waiting for its end).
        session.stop_writing()
    return sent, numbers, damaged, ending < 0.15


def deliver(peer, rng, data, figures):
    """Write `data` whole, or split at random points with short pauses."""
    try:
        if rng.random() < 0.3 and len(data) > 1:
            cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(1, 6))))
            last = 0
            for cut in cuts + [len(data)]:
                peer.send_raw(data[last:cut])
                last = cut
                time.sleep(rng.random() * 0.005)
            figures['split_writes'] += 1
        else:
            peer.send_raw(data)
            if data.count('Content-Length') > 1:
                figures['merged_writes'] += 1
    except (OSError, IOError, EnvironmentError):
        pass  # the target closed the connection: judged afterwards


def collect(peer, ctx, sent, timeout):
    deadline = time.time() + timeout
    for seq in list(sent):
        with peer._lock:
            reply = peer._responses.get(seq)
        if reply is not None:
            ctx.learn(reply)
        if time.time() > deadline:
            break
    with peer._lock:
        events = list(peer.events[-10:])
    for event in events:
        ctx.learn(event)


def check(session, sent, numbers, damaged, ended, figures):
    """Raise AssertionError with the reason when the session went wrong."""
    peer = session.peer
    if not damaged and not ended:
        # A mutated seq may repeat another request's number: each number is answered.
        for seq in sorted(set(sent)):
            reply = peer.reply(seq, driver.WAIT)
            figures['responses'] += 1
            if not reply.get('success'):
                figures['failed_responses'] += 1
                if not reply.get('message'):
                    raise AssertionError('failed response without a message: %r' % reply)
        with peer._lock:
            extra = [s for s in peer._responses if s not in numbers]
        if extra:
            raise AssertionError('responses to requests never sent: %r' % extra)
    elif damaged and not ended:
        if not peer.wait_closed(driver.WAIT):
            raise AssertionError('damaged framing did not close the connection')
        time.sleep(0.2)
        if 'bad message from the client' not in session.proc.stderr_text():
            if not ended:
                raise AssertionError('no note on stderr about the bad message')
    for category in ('stdout', 'stderr'):
        text = peer.output(category)
        # A goto or a new value the client gave may make the program fail (a goto from
        # the first line past the definitions): its traceback is then the program's own.
        if 'Traceback' in text and not session.altering:
            raise AssertionError('a stack trace in the program\'s %s:\n%s' % (
                category, text[text.index('Traceback'):][-3000:]))
    if session.target == 'listen':
        check_listen_alive(session, ended, figures)
    else:
        check_adapter(session, damaged, ended, figures)
    err = session.proc.stderr_text()
    # A listening program's stderr is also the program's own (see above).
    if 'Traceback' in err and not (session.target == 'listen' and session.altering):
        raise AssertionError('a stack trace on stderr:\n' + err[-3000:])


def check_listen_alive(session, ended, figures):
    peer = session.peer
    program = session.proc
    if ended:
        try:
            peer.wait_event('terminated', timeout=5)
        except DapError:
            pass  # let go rather than ended, or the connection was cut before the event
        # The client asked for the end (terminate, disconnect terminating): exit 0.
        if program.wait(5 if peer.closed else driver.WAIT) == 0:
            return
    peer.close()
    if not program.alive():
        if session.altering and program.proc.poll() == 1:
            return  # failed with a traceback after the client moved or changed it
        raise AssertionError('the program died (status %s)' % program.proc.poll())
    # A fresh client attaches as soon as the listener has let the last one go.
    try:
        fresh = program.attach_when_free(lambda p: driver.set_breakpoints(
            p, session.path, driver.line_of(session.path, 'loop')))
    except (DapError, EnvironmentError), exc:
        raise AssertionError('no fresh client could attach: %s' % exc)
    try:
        _, stopped = fresh.wait_stopped()
        frame = fresh.top_frame(stopped['body']['threadId'])
        assert frame['line'] == driver.line_of(session.path, 'loop'), frame
        fresh.request('disconnect', {'terminateDebuggee': True})
        figures['health_checks'] += 1
    finally:
        fresh.close()


def check_adapter(session, damaged, ended, figures):
    adapter = session.proc
    if not damaged and adapter.alive() and not session.peer.closed:
        session.peer._seq = 10 ** 6  # clear of the numbers the fuzzed traffic used
        seq = session.peer.send('threads')
        reply = session.peer.reply(seq)
        if reply.get('command') != 'threads':
            raise AssertionError('bad answer to threads: %r' % reply)
    program = session.program_pid(timeout=1)
    if ended and program is not None:
        # A program the client let go runs on, and the adapter drains its output.
        driver.send_signal(program)
    adapter.close_client()
    status = adapter.wait(driver.WAIT)
    if status is None:
        raise AssertionError('the adapter did not end after the client went away')
    if status != 0:
        raise AssertionError('the adapter exited with %s' % status)
    if program is not None:
        deadline = time.time() + driver.WAIT
        while _alive(program):
            if time.time() > deadline:
                raise AssertionError('the launched program outlived the adapter')
            time.sleep(0.05)
    figures['health_checks'] += 1


def _alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().split(') ')[-1][:1] != 'Z'
    except IOError:
        return False


def run(targets, seed, sessions, messages, seconds=None, verbose=False, out=sys.stdout):
    """Fuzz `sessions` sessions per target (or until `seconds` pass); returns the
    figures. Raises AssertionError naming the failed session."""
    figures = dict.fromkeys(['sessions', 'messages', 'mutated_messages', 'damaged_frames',
                             'split_writes', 'merged_writes', 'responses', 'failed_responses',
                             'health_checks'], 0)
    workdir = tempfile.mkdtemp(prefix='vigil-dapfuzz-')
    started = time.time()
    try:
        n = 0
        while True:
            if seconds is not None and time.time() - started > seconds:
                break
            if seconds is None and n >= sessions:
                break
            target = targets[n % len(targets)]
            session_seed = seed * 100003 + n
            rng = random.Random(session_seed)
            session = Session(target, workdir, verbose)
            try:
                played = play(session, rng, rng.randint(3, messages), figures)
                check(session, *(played + (figures,)))
            except (AssertionError, DapError), exc:
                raise AssertionError('session %d (target %s, seed %d): %s\n--- stderr\n%s' % (
                    n, target, session_seed, exc, session.proc.stderr_text()[-3000:]))
            finally:
                session.close()
            figures['sessions'] += 1
            n += 1
            if verbose:
                out.write('session %d %s ok\n' % (n, target))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return figures


def main(argv):
    parser = optparse.OptionParser(usage=__doc__.split('\n\n')[-2])
    parser.add_option('--target', default='both', choices=['adapter', 'listen', 'both'])
    parser.add_option('--seed', type='int', default=1)
    parser.add_option('--sessions', type='int', default=10)
    parser.add_option('--messages', type='int', default=40)
    parser.add_option('--seconds', type='float')
    parser.add_option('--verbose', action='store_true')
    options, _ = parser.parse_args(argv)
    targets = ['adapter', 'listen'] if options.target == 'both' else [options.target]
    try:
        figures = run(targets, options.seed, options.sessions, options.messages,
                      options.seconds, options.verbose)
    except AssertionError, exc:
        sys.stdout.write('FAILED: %s\n' % exc)
        return 1
    for key in sorted(figures):
        sys.stdout.write('%s %d\n' % (key, figures[key]))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
