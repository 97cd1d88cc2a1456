"""Two threads.

Try: `break 14` then `continue`: a worker stops; `threads` lists the main thread and
both workers, `thread N` selects one to inspect with `where` and `print`.
"""
import threading

results = {}


def work(name, count):
    total = 0
    for i in range(count):
        total += i
    results[name] = total


def main():
    workers = [threading.Thread(target=work, args=("a", 3), name="worker-a"),
               threading.Thread(target=work, args=("b", 4), name="worker-b")]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    print "results:", sorted(results.items())


main()
