"""The debug connection under load, every run bounded in count and time:

- 16 threads hit a conditional breakpoint in shared code while the client steps some
  stops and continues the others: every stop the program's own ledger records is
  reported exactly once, with the thread that made it.
- 10,000 stops in one session (launch): the debuggee's and the adapter's memory stay
  flat.
- 100 attach/detach cycles on one --listen program: its memory, threads and file
  descriptors stay flat.
- A flood of output (20 MB here, 100 MB in the long run): every byte arrives in order in
  `output` events, the adapter's memory stays bounded (the pipe is the back-pressure).
  The time against the same program run plainly is a figure of the reliability run,
  not a check.
"""
import hashlib
import os
import subprocess
import sys
import time

import vigiltest

sys.path.insert(0, os.path.join(vigiltest.SOURCE_DIR, 'tests', 'dap_reliability'))
import driver  # noqa: E402

LONG = os.environ.get('VIGIL_RELIABILITY_LONG') == '1'
# AddressSanitizer keeps freed memory in quarantine: resident sizes say nothing there
# (LeakSanitizer checks the leaks of those runs).
MEMORY = os.environ.get('VIGIL_SANITIZED') != '1'
MB = 1024 * 1024

THREADS = '''\
import sys, threading
ledger = []
lock = threading.Lock()
ROUNDS = int(sys.argv[1])
def visit(i, k):
    hit = k % 7 == 0
    if hit:  # @bp
        with lock:
            ledger.append((i, k))
    return hit
def run(i):
    for k in range(ROUNDS):
        visit(i, k)
threads = [threading.Thread(target=run, args=(i,), name='worker-%d' % i) for i in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.stdout.write('LEDGER %r\\n' % sorted(ledger))
'''

STOPS = '''\
import sys
total = 0
for i in range(int(sys.argv[1])):
    total += i  # @bp
print 'done', total
'''

FLOOD = '''\
import os, sys
size = int(sys.argv[1])
written = 0
n = 0
while written < size:
    # Lines of varying length, some written in pieces, one non-ASCII character each.
    line = 'line %09d %s\\xc3\\xa9\\n' % (n, 'x' * (n % 300))
    if n % 5 == 0:
        sys.stdout.write(line[:7])
        sys.stdout.write(line[7:])
    else:
        sys.stdout.write(line)
    written += len(line)
    n += 1
sys.stdout.flush()
'''


def flood_digest(size):
    """The md5 of what FLOOD writes for `size`."""
    digest = hashlib.md5()
    written = n = 0
    while written < size:
        line = 'line %09d %s\xc3\xa9\n' % (n, 'x' * (n % 300))
        digest.update(line)
        written += len(line)
        n += 1
    return digest.hexdigest(), written


class Load(vigiltest.IsolatedTestCase):
    TIMEOUT = 600

    def test_threads_with_conditional_breakpoints(self):
        rounds = 400 if LONG else 60
        path = driver.write_program(THREADS)
        bp = driver.line_of(path, 'bp')
        adapter = driver.Adapter()
        try:
            peer = driver.launch(adapter, path, lambda p: driver.set_breakpoints(
                p, path, bp, condition='hit'), args=[str(rounds)])
            seen = []
            owner = {}        # threadId -> worker number, fixed by its first stop
            stepped = 0
            for event in peer.stops():
                thread_id = event['body']['threadId']
                frame = peer.top_frame(thread_id)
                if event['body']['reason'] == 'step':
                    self.assertEqual(frame['line'], bp + 1)  # stepped one line, same thread
                    peer.request('continue', {'threadId': thread_id})
                    continue
                self.assertEqual(event['body']['reason'], 'breakpoint', event)
                self.assertEqual(frame['line'], bp)
                value = peer.request('evaluate', {'expression': '(i, k)', 'frameId': frame['id']})
                i, k = eval(value['result'])
                self.assertEqual(owner.setdefault(thread_id, i), i, 'stop in the wrong thread')
                seen.append((i, k))
                if len(seen) % 5 == 0:
                    stepped += 1
                    peer.request('next', {'threadId': thread_id})
                else:
                    peer.request('continue', {'threadId': thread_id})
            out = peer.wait_output('LEDGER', 'stdout')
            ledger = eval(out[out.index('LEDGER') + 7:].splitlines()[0])
            self.assertEqual(len(ledger), 16 * len(range(0, rounds, 7)))
            self.assertEqual(sorted(seen), ledger)  # every stop once, none lost or doubled
            self.assertEqual(len(owner), 16)
            driver.report({'dap_load_thread_stops': len(seen), 'dap_load_steps': stepped})
        finally:
            adapter.kill()

    def test_ten_thousand_stops(self):
        count = 30000 if LONG else 10000
        path = driver.write_program(STOPS)
        bp = driver.line_of(path, 'bp')
        adapter = driver.Adapter()
        try:
            peer = driver.launch(adapter, path, lambda p: driver.set_breakpoints(p, path, bp),
                                 args=[str(count)])
            pid = None
            since = 0
            samples = {}
            for n in range(1, count + 1):
                index, event = peer.wait_stopped(since)
                since = index + 1
                thread_id = event['body']['threadId']
                if pid is None:
                    pid = int(peer.request('evaluate', {'expression': '__import__("os").getpid()',
                                                        'context': 'repl'})['result'])
                if n in (count // 10, count):
                    samples[n] = (driver.rss_kb(pid), driver.rss_kb(adapter.pid))
                # The handles of each stop are released when the program resumes.
                if n % 100 == 0:
                    frame = peer.top_frame(thread_id)
                    peer.request('scopes', {'frameId': frame['id']})
                peer.request('continue', {'threadId': thread_id})
                # Events are kept by the test's client only as long as needed.
                with peer._lock:
                    del peer.events[:since]
                since = 0
            peer.wait_event('terminated')
            (debuggee_early, adapter_early), (debuggee_late, adapter_late) = \
                samples[count // 10], samples[count]
            if MEMORY:
                self.assertLess(debuggee_late - debuggee_early, 4096, samples)
                self.assertLess(adapter_late - adapter_early, 4096, samples)
            driver.report({'dap_load_stops': count})
        finally:
            adapter.kill()

    def test_attach_detach_cycles(self):
        cycles = 300 if LONG else 100
        path = driver.write_program(
            'import time\ndeadline = time.time() + 600\nn = 0\n'
            'while time.time() < deadline:\n    n += 1  # @bp\n    time.sleep(0.001)\n')
        bp = driver.line_of(path, 'bp')
        program = driver.Listener(path, wait=False)
        try:
            figures = {}
            for cycle in range(1, cycles + 1):
                peer = program.attach_when_free(lambda p: driver.set_breakpoints(p, path, bp))
                _, stopped = peer.wait_stopped()
                peer.request('stackTrace', {'threadId': stopped['body']['threadId']})
                peer.request('disconnect', {'terminateDebuggee': False})
                peer.close()
                if cycle in (10, cycles):
                    time.sleep(0.5)  # the session's teardown after the client left
                    figures[cycle] = (driver.fd_count(program.pid), driver.thread_count(program.pid),
                                      driver.rss_kb(program.pid))
            early, late = figures[10], figures[cycles]
            self.assertEqual(late[0], early[0], 'file descriptors %r' % figures)
            self.assertEqual(late[1], early[1], 'threads %r' % figures)
            if MEMORY:
                self.assertLess(late[2] - early[2], 4096, 'memory %r' % figures)
            self.assertTrue(program.alive())
            driver.report({'dap_load_attach_cycles': cycles})
        finally:
            program.kill()

    def test_output_flood(self):
        size = (100 if LONG else 20) * MB
        path = driver.write_program(FLOOD)
        expected, written = flood_digest(size)
        # The program alone, into a pipe read as fast as it comes.
        started = time.time()
        plain = subprocess.Popen([sys.executable, path, str(size)], stdout=subprocess.PIPE)
        digest = hashlib.md5()
        while True:
            data = plain.stdout.read(1 << 16)
            if not data:
                break
            digest.update(data)
        plain.wait()
        plain_seconds = time.time() - started
        self.assertEqual(digest.hexdigest(), expected)
        # The same under the debugger: output events, in order, every byte.
        adapter = driver.Adapter()
        try:
            got = hashlib.md5()
            counted = [0]

            def on_event(event):
                body = event.get('body') or {}
                if event.get('event') == 'output' and body.get('category') == 'stdout':
                    text = body['output']
                    got.update(text)
                    counted[0] += len(text)
            adapter.peer.on_event = on_event
            started = time.time()
            peer = driver.launch(adapter, path, args=[str(size)])
            peak = 0
            while not peer.events_named('terminated'):
                peak = max(peak, driver.rss_kb(adapter.pid))
                with peer._lock:
                    peer.events[:] = [e for e in peer.events if e.get('event') != 'output']
                self.assertTrue(adapter.alive())
                time.sleep(0.05)
            debugged_seconds = time.time() - started
            self.assertEqual(counted[0], written)
            self.assertEqual(got.hexdigest(), expected)
            if MEMORY:
                self.assertLess(peak, 200 * 1024, 'the adapter grew to %d kB' % peak)
            driver.report({'dap_output_bytes': written,
                           'dap_output_plain_ms': int(plain_seconds * 1000),
                           'dap_output_debugged_ms': int(debugged_seconds * 1000)})
        finally:
            adapter.kill()


if __name__ == '__main__':
    vigiltest.main()
