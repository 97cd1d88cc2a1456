"""Runs one workload under one tracing variant and prints its time and checksum.

usage: python2.7 runner.py VARIANT WORKLOAD
Prints one line: RESULT <seconds> <checksum> <scale>, where seconds is the workload's
time divided by scale (variants that stop on every event run a smaller share)."""
import os
import sys
import time
import threading
import dis

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workloads  # noqa: E402

OTHER = os.path.join(HERE, 'other.py')
WORKLOAD_FILE = os.path.splitext(workloads.__file__)[0] + '.py'


def marked_line(tag):
    for n, text in enumerate(open(WORKLOAD_FILE), 1):
        if tag in text:
            return n
    raise SystemExit('marker %s not found' % tag)


def never_run_line():
    """A line of the workload file that no workload executes."""
    return marked_line('never executed')


def executed_lines():
    lines = set()
    for name in workloads.WORKLOADS:
        code = getattr(workloads, name).func_code
        lines.update(l for _, l in dis.findlinestarts(code))
    return sorted(lines)


class Server(object):
    """The smallest debug server: never stops on its own, continues at every stop."""

    def __init__(self, mod, on_line=None):
        self.mod = mod
        self.on_line = on_line
        imp = __builtins__['__import__'] if isinstance(__builtins__, dict) else __builtins__.__import__
        mod.init(0, 0, self.hooks, self.idle, self.line, self.ret, self.exc, self.quit, None, imp,
                 None, {})
        mod.set_autoquit(0)

    def hooks(self, flag):
        threading.settrace(self.mod.bootstrap_new_thread if flag else None)

    def idle(self):
        pass

    def line(self, frame, changed):
        if self.on_line:
            self.on_line(frame)
        else:
            self.mod.continue_run()

    def ret(self, frame, changed):
        if self.on_line:
            self.on_line(frame)
        else:
            self.mod.continue_run()

    def exc(self, frame, info, changed):
        self.mod.continue_run()

    def quit(self):
        pass


def setup_vigil(name, nbps=0, cond=False, step=False):
    sys.path.insert(0, os.environ.get('VIGIL_LIB', os.path.join(HERE, '..', 'build', 'lib')))
    mod = __import__(name)
    if step:
        server = Server(mod, on_line=lambda frame: mod.step_into())
    else:
        server = Server(mod)
    mod.set_break(OTHER, 5, 1, 0, None, 0)
    if nbps:
        lines = executed_lines()
        for i in xrange(nbps):
            mod.set_break('/nonexistent/bench/file%04d.py' % (i % 1000), lines[i % len(lines)], 1, 0,
                          None, 0)
    if cond:
        mod.set_break(WORKLOAD_FILE, marked_line('BENCH-COND-LINE'), 1, 0, 'total < 0', 0)
    mod.start_trace()
    if step:
        mod.step_into()
    return mod, server


def setup_bdb(own_file):
    import bdb

    class Quiet(bdb.Bdb):
        def user_line(self, frame):
            pass

    dbg = Quiet()
    dbg.reset()
    if own_file:
        err = dbg.set_break(WORKLOAD_FILE, never_run_line())
    else:
        err = dbg.set_break(OTHER, 5)
    if err:
        raise SystemExit(err)
    here = sys._getframe(1)
    dbg.botframe = dbg.stopframe = here
    dbg.returnframe = None
    dbg.quitting = False
    threading.settrace(dbg.trace_dispatch)
    sys.settrace(dbg.trace_dispatch)
    return dbg


def main():
    variant, wname = sys.argv[1], sys.argv[2]
    func = getattr(workloads, wname)
    scale = 1
    keep = None
    if variant == 'plain':
        pass
    elif variant == 'ctrace':
        sys.path.insert(0, os.environ['NULLTRACE_DIR'])
        import nulltrace
        threading.settrace(nulltrace.thread_hook)
        nulltrace.install()
    elif variant in ('bdb_elsewhere', 'bdb_samefile'):
        keep = setup_bdb(variant == 'bdb_samefile')
    elif variant == 'vigil22':
        keep = setup_vigil('vigil22')
    elif variant == 'vigil22_10k':
        keep = setup_vigil('vigil22', nbps=10000)
    elif variant == 'vigil20':
        keep = setup_vigil('vigil20')
    elif variant == 'vigil22_cond':
        keep = setup_vigil('vigil22', cond=True)
    elif variant == 'vigil22_step':
        scale = 20
        keep = setup_vigil('vigil22', step=True)
    else:
        raise SystemExit('unknown variant %s' % variant)
    if scale != 1:
        default = func.func_defaults[0]
        t0 = time.time()
        checksum = func(default // scale)
        elapsed = time.time() - t0
    else:
        t0 = time.time()
        checksum = func()
        elapsed = time.time() - t0
    sys.settrace(None)
    threading.settrace(None)
    if keep is not None and variant.startswith('vigil'):
        keep[0].stop_trace()
    if scale != 1:
        # The share run under the variant must give what the same share gives untraced.
        if checksum != func(func.func_defaults[0] // scale):
            raise SystemExit('checksum differs under %s' % variant)
        checksum = func()
    sys.stdout.write('RESULT %.6f %s %d\n' % (elapsed / scale, checksum, scale))


if __name__ == '__main__':
    main()
