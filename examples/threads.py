"""Two threads.

Both workers start, then wait until main() lets them go. Try: `break 17` then
`continue`: a worker stops; `threads` lists the main thread and both workers,
`thread N` selects one to inspect with `where`, `up` and `print`.
"""
import threading

go = threading.Event()
results = {}


def work(name, count):
    go.wait()
    total = 0
    for i in range(count):
        total += i
    results[name] = total


def main():
    workers = [threading.Thread(target=work, args=("a", 3), name="worker-a"),
               threading.Thread(target=work, args=("b", 4), name="worker-b")]
    for t in workers:
        t.start()
    go.set()
    for t in workers:
        t.join()
    print "results:", sorted(results.items())


main()
