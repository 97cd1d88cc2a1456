"""Line-heavy Python 2.7 workloads. Each takes its size as its only argument, does
work proportional to it (so a run of a share of the size, scaled up, stands for the
whole), and returns a checksum that must not depend on how, or whether, the program
is traced."""
import threading


def loop(n=5000000):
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


def calls(n=2400000):
    """Many small calls, and recursion: one fib(12) (465 calls) per 4000 iterations."""
    total = 0
    for i in xrange(n):
        total = _leaf(total, i) % 1000003
    for i in xrange(n // 4000):
        total += _fib(12)
    return total


class _Oops(Exception):
    pass


def _raiser(i):
    if i % 2:
        raise _Oops(i)
    raise KeyError(i)


def exceptions(n=300000):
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


def objects(n=600000):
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


def threads(n=1600000):
    """The work of `single_thread`, shared by 4 threads."""
    out = [0] * 4
    ts = [threading.Thread(target=_worker, args=(n // 4, out, k)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(out)


def single_thread(n=1600000):
    """The work of `threads`, on the main thread alone."""
    out = [0]
    _worker(n, out, 0)
    return out[0]


def _never():
    return 0  # never executed: a breakpoint line for the bdb variant


WORKLOADS = ['loop', 'calls', 'exceptions', 'objects', 'threads', 'single_thread']
