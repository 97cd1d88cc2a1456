"""Ways a program ends, chosen by argv[1]."""
import os
import signal
import subprocess
import sys
import time


def child_work():
    total = 0
    for i in range(100):
        total += i  # @child-loop
    sys.stdout.write('child total %d\n' % total)
    sys.stdout.flush()
    os._exit(0)


def main(how):
    if how == 'zero':
        print('ending normally')
    elif how == 'exit':
        sys.exit(7)
    elif how == 'raise':
        raise LookupError('unhandled end')  # @raise-end
    elif how == 'signal':
        sys.stdout.write('about to be killed\n')
        sys.stdout.flush()
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(10)
    elif how == 'osexit':
        sys.stdout.write('leaving at once\n')
        sys.stdout.flush()
        os._exit(5)
    elif how == 'close':
        os.close(1)
        sys.stderr.write('closed fd 1\n')
        sys.stderr.flush()
        still = 'running'  # @after-close
        sys.exit(4)
    elif how == 'daemon':
        # A child that outlives the program and keeps its stdout and stderr open.
        child = subprocess.Popen(['sleep', '60'])
        sys.stdout.write('daemon %d\n' % child.pid)
        sys.stdout.flush()
    elif how == 'fork':
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            child_work()
        _, status = os.waitpid(pid, 0)
        print('parent saw child status %d' % status)  # @after-fork
        sys.stdout.flush()


main(sys.argv[1])
