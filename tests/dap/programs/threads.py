"""Two named worker threads wait while the main thread stops deep in a recursion."""
import threading
import time

release = []


def worker(tag):
    mine = 'local of ' + tag
    while not release:
        time.sleep(0.01)  # @worker-wait
    return mine


def stop_here():
    names = sorted(t.name for t in threading.enumerate())
    seen = ','.join(names)  # @threads-bp
    return seen


def deep(n):
    if n == 0:
        return stop_here()
    return deep(n - 1)


def main():
    workers = [threading.Thread(target=worker, args=(tag,), name='worker-' + tag) for tag in 'ab']
    for t in workers:
        t.start()
    time.sleep(0.2)
    print(deep(25))
    release.append(True)
    for t in workers:
        t.join()


main()
