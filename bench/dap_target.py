"""The program the DAP benchmark debugs (Python 2.7), run under the debugger.

usage: dap_target.py workload NAME SETUP   time one workload of workloads.py; print RESULT
       dap_target.py step            a loop to step through, ten calls deep
       dap_target.py page            stops with a 1,000,000- and a 100-element list
       dap_target.py busy            a busy loop to pause
       dap_target.py entry           nothing (launch to the first stop)"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def timed_workload(name, setup):
    """Times one workload: wall-clock seconds and the process's CPU seconds (the CPU time
    is what a busy shared machine disturbs least). `setup`: "plain" (no tracing), "core"
    (the core alone, as runner.py's vigil22_unhandled sets it up), "core_dtcb" (the
    same with a debug-thread callback) or "session" (the debugger that runs this program
    is already tracing)."""
    import workloads
    func = getattr(workloads, name)
    if setup in ('core', 'core_dtcb'):
        import runner
        keep = runner.setup_vigil('vigil22', exception_mode=2)
        if setup == 'core_dtcb':
            # What a server that tells its own threads from the program's adds.
            keep[0].set_debug_thread_cb(lambda ident: 1)
    t0, c0 = time.time(), time.clock()
    checksum = func()
    elapsed, cpu = time.time() - t0, time.clock() - c0
    sys.stdout.write('RESULT %.6f %.6f %s\n' % (elapsed, cpu, checksum))
    sys.stdout.flush()


def stepped(depth, n):
    if depth:
        return stepped(depth - 1, n)
    count, name, items, table, ratio = 0, 'step', [1, 2, 3], {'k': 1}, 2.5
    total = 0
    for i in xrange(n):
        total += i  # DAP-STEP-LINE
        count += 1
    return total + count + len(name) + len(items) + len(table) + int(ratio)


def paged(k):
    for i in xrange(k):
        big = range(1000000)
        small = range(100)
        i = i + len(big) * 0 + len(small) * 0  # DAP-PAGE-LINE


def busy():
    state = {'stop': False}
    sys.stdout.write('busy\n')
    sys.stdout.flush()
    end = time.time() + 120
    n = 0
    while not state['stop'] and time.time() < end:
        n += 1  # DAP-BUSY-LINE


if __name__ == '__main__':
    what = sys.argv[1]
    if what == 'workload':
        timed_workload(sys.argv[2], sys.argv[3])
    elif what == 'step':
        stepped(10, 10 ** 6)
    elif what == 'page':
        paged(10 ** 6)
    elif what == 'busy':
        busy()
