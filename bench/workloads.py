"""Line-heavy Python 2.7 workloads. Each returns a checksum that must not depend on
how (or whether) the program is traced."""
import threading

SCALE = 1


def loop(n=2000000):
    total = 0
    for i in xrange(n):
        total += i * 3 % 7  # BENCH-COND-LINE
    return total


def _leaf(a, b):
    return a + b


def _fib(n):
    if n < 2:
        return n
    return _fib(n - 1) + _fib(n - 2)


def calls(n=600000):
    total = 0
    for i in xrange(n):
        total = _leaf(total, i) % 1000003
    return total + _fib(20)


class _Oops(Exception):
    pass


def _raiser(i):
    if i % 2:
        raise _Oops(i)
    raise KeyError(i)


def exceptions(n=120000):
    caught = 0
    for i in xrange(n):
        try:
            _raiser(i)
        except _Oops:
            caught += 1
        except KeyError:
            caught += 2
    return caught


class _Point(object):
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def norm1(self):
        return abs(self.x) + abs(self.y)


def objects(n=200000):
    d = {}
    for i in xrange(n):
        p = _Point(i, -i)
        d[i % 1000] = d.get(i % 1000, 0) + p.norm1()
    return sum(d.itervalues())


def _worker(n, out, idx):
    total = 0
    for i in xrange(n):
        total += _leaf(i, idx) % 11
    out[idx] = total


def threads(n=200000):
    out = [0] * 4
    ts = [threading.Thread(target=_worker, args=(n, out, k)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(out)


def single_thread(n=200000):
    """The per-thread work of `threads`, run once on the main thread."""
    out = [0]
    _worker(n, out, 0)
    return out[0]


def _never():
    return 0  # never executed: a breakpoint line for the bdb variant


WORKLOADS = ['loop', 'calls', 'exceptions', 'objects', 'threads', 'single_thread']
