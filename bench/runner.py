"""Runs one workload under one tracing variant and prints its time and checksum.

usage: python2.7 runner.py VARIANT WORKLOAD

Prints one line: RESULT <seconds> <checksum> <scale> <stops>. Variants that are many
times slower than the others run 1/scale of the workload's size; <seconds> is then
the measured time multiplied by scale, and the share's checksum is first checked
against the same share run untraced (the reported checksum is the full size's).
<stops> counts, over the full size, the breakpoint hits (a condition evaluated) or
stop callbacks of the variants that make them, else 0."""
import dis
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import workloads  # noqa: E402

OTHER = os.path.join(HERE, 'other.py')
WORKLOAD_FILE = os.path.splitext(workloads.__file__)[0] + '.py'

# Variants many times slower than the rest run a share of the size.
SCALE = {'bdb_samefile': 4, 'vigil22_cond': 10, 'vigil22_step': 20}


def marked_line(tag):
    for n, text in enumerate(open(WORKLOAD_FILE), 1):
        if tag in text:
            return n
    raise SystemExit('marker %s not found' % tag)


def never_run_line():
    """A line of the workload file that no workload executes."""
    return marked_line('never executed')


def executed_lines():
    """Every line at which some workload function's code starts a line."""
    lines = set()
    for obj in vars(workloads).values():
        funcs = vars(obj).values() if isinstance(obj, type) else [obj]
        for f in funcs:
            code = getattr(f, 'func_code', None)
            if code is not None and code.co_name != '_never' and code.co_filename.startswith(os.path.splitext(WORKLOAD_FILE)[0]):
                lines.update(l for _, l in dis.findlinestarts(code))
    return sorted(lines)


class Server(object):
    """The smallest debug server: continues at every stop, or, with `step`, answers
    every stop with step_into (so that the next event stops again)."""

    def __init__(self, mod, step=False, exception_mode=0):
        self.mod = mod
        self.step = step
        self.stops = 0
        imp = __builtins__['__import__'] if isinstance(__builtins__, dict) else __builtins__.__import__
        mod.init(0, exception_mode, self.hooks, self.idle, self.line, self.ret, self.exc, self.quit, None,
                 imp, None, {})
        mod.set_autoquit(0)

    def hooks(self, flag):
        threading.settrace(self.mod.bootstrap_new_thread if flag else None)

    def idle(self):
        pass

    def _stopped(self):
        self.stops += 1
        if self.step:
            self.mod.step_into()
        else:
            self.mod.continue_run()

    def line(self, frame, changed):
        self._stopped()

    def ret(self, frame, changed):
        self._stopped()

    def exc(self, frame, info, changed):
        self._stopped()

    def quit(self):
        pass


def setup_vigil(name, nbps=0, cond=False, step=False, exception_mode=0):
    """Variant 4 (and its relatives): the tracer running freely after start_trace,
    with one breakpoint in a file the workload never runs."""
    sys.path.insert(0, os.environ.get('VIGIL_LIB', os.path.join(HERE, '..', 'build', 'lib')))
    mod = __import__(name)
    server = Server(mod, step=step, exception_mode=exception_mode)
    mod.set_break(OTHER, 5, 1, 0, None, 0)
    if nbps:
        # Spread over 1000 other files, on line numbers the workloads do run.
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


def setup_bdb(own_file, bottom):
    """bdb continuing (set_continue) with one breakpoint, as pdb runs after 'c'."""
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
    dbg.botframe = bottom
    dbg.set_continue()  # keeps tracing: there is a breakpoint
    dbg.quitting = False
    threading.settrace(dbg.trace_dispatch)
    sys.settrace(dbg.trace_dispatch)
    return dbg


def setup(variant, bottom):
    """Installs the variant's tracing (`bottom`: the frame that calls the workload);
    returns (what to keep alive, stop counter)."""
    if variant == 'plain':
        return None, None
    if variant in ('ctrace', 'settrace_floor'):
        sys.path.insert(0, os.environ['NULLTRACE_DIR'])
        import nulltrace
        if variant == 'ctrace':
            threading.settrace(nulltrace.thread_hook)
            nulltrace.install()
        else:
            threading.settrace(nulltrace.trace)
            sys.settrace(nulltrace.trace)
        return nulltrace, None
    if variant in ('bdb_elsewhere', 'bdb_samefile'):
        return setup_bdb(variant == 'bdb_samefile', bottom), None
    options = {
        'vigil22': ('vigil22', {}),
        'vigil22_10k': ('vigil22', {'nbps': 10000}),
        'vigil20': ('vigil20', {}),
        'vigil22_unhandled': ('vigil22', {'exception_mode': 2}),
        'vigil22_cond': ('vigil22', {'cond': True}),
        'vigil22_step': ('vigil22', {'step': True}),
    }
    if variant not in options:
        raise SystemExit('unknown variant %s' % variant)
    name, kw = options[variant]
    mod, server = setup_vigil(name, **kw)
    return (mod, server), server


def stop_tracing(variant, keep):
    sys.settrace(None)
    threading.settrace(None)
    if variant.startswith('vigil'):
        keep[0].stop_trace()


def main():
    variant, wname = sys.argv[1], sys.argv[2]
    func = getattr(workloads, wname)
    scale = SCALE.get(variant, 1)
    size = func.func_defaults[0] // scale
    keep, server = setup(variant, sys._getframe())
    t0 = time.time()
    checksum = func(size)
    elapsed = time.time() - t0
    stop_tracing(variant, keep)
    stops = 0
    if variant == 'vigil22_cond':
        stops = sum(b[5] for b in keep[0].get_breaks(WORKLOAD_FILE, marked_line('BENCH-COND-LINE')))
    elif server is not None:
        stops = server.stops
    if scale != 1:
        # The share run under the variant must give what the same share gives untraced.
        if checksum != func(size):
            raise SystemExit('checksum differs under %s' % variant)
        checksum = func(func.func_defaults[0])
    sys.stdout.write('RESULT %.6f %s %d %d\n' % (elapsed * scale, checksum, scale, stops * scale))


if __name__ == '__main__':
    main()
