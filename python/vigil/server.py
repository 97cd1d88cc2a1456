"""A reusable debug server over the vigil tracer core.

The server loads the core, hands it its callbacks, keeps a breakpoint table in step
with the changed-breakpoint lists that every stop brings, holds the exception
settings, and runs a target script as __main__. What happens at a stop is decided by
`on_stop`, which a front end overrides (see vigil.cli): it receives a `Stop` and
returns how the stopped thread goes on.

Only the core's public methods are used.
"""
import __builtin__
import imp
import os
import sys
import threading
import traceback
import weakref

# Captured before any core is initialised: the core's own import hook must never be
# handed back to it as the default import.
_ORIGINAL_IMPORT = __builtin__.__import__

EXC_NEVER, EXC_ALWAYS, EXC_UNHANDLED, EXC_PRINTED = 0, 1, 2, 4
EXC_MODES = {'never': EXC_NEVER, 'always': EXC_ALWAYS,
             'unhandled': EXC_UNHANDLED, 'printed': EXC_PRINTED}
EXC_MODE_NAMES = dict((v, k) for k, v in EXC_MODES.items())

CORE_NAMES = ('vigil22', 'vigil20', 'vigil15')

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(os.path.dirname(PACKAGE_DIR))

# Resume actions a front end may return from on_stop, and the core command for each.
RESUME_COMMANDS = {'step': 'step_into', 'next': 'step_over', 'return': 'step_out',
                   'continue': 'continue_run', 'stop': 'stop'}


# Where setup.py puts the core modules of an installed vigil.
INSTALLED_LIB_DIR = os.path.join(PACKAGE_DIR, 'lib')


ATTACH_HELPER = 'vigil_attach.so'  # beside the core modules


def core_lib_dir():
    """Directory of the built core modules: $VIGIL_LIB, else those installed with the
    package, else build/lib of the checkout."""
    if os.environ.get('VIGIL_LIB'):
        return os.environ['VIGIL_LIB']
    if os.path.isdir(INSTALLED_LIB_DIR):
        return INSTALLED_LIB_DIR
    return os.path.join(REPO_DIR, 'build', 'lib')


def share_trace(lib_dir):
    """start_trace gives the trace function to the calling thread only: hand it to the
    program's other running threads as well, through the attach helper in `lib_dir`
    (the interpreter lock stays held while it walks them). False without the helper."""
    import ctypes
    try:
        ctypes.PyDLL(os.path.join(lib_dir, ATTACH_HELPER)).vigil_attach_share_trace()
    except (OSError, AttributeError):
        return False
    return True


def load_core(name=None, lib_dir=None):
    """Import the core module `name` (default vigil22) from `lib_dir`."""
    name = name or 'vigil22'
    if name not in CORE_NAMES:
        raise ValueError('unknown core %r (choose one of %s)' % (name, ', '.join(CORE_NAMES)))
    lib_dir = os.path.abspath(lib_dir or core_lib_dir())
    if lib_dir not in sys.path:
        sys.path.insert(0, lib_dir)
    return __import__(name)


def canonical_path(path):
    """One spelling per file: absolute, symlinks resolved, .pyc/.pyo cut to .py."""
    path = os.path.realpath(os.path.abspath(path))
    if path.endswith(('.pyc', '.pyo')):
        path = path[:-1]
    return path


def internal_paths():
    """Full .py paths of this package's own modules, subpackages included (both
    spellings when a symlink is involved)."""
    paths = set()
    for directory, dirs, files in os.walk(PACKAGE_DIR):
        for name in files:
            if name.endswith('.py'):
                full = os.path.join(directory, name)
                paths.add(full)
                paths.add(os.path.realpath(full))
    return paths


def code_line_at(code, lasti):
    """The source line of the instruction at offset `lasti` of a code object."""
    table = code.co_lnotab
    line = code.co_firstlineno
    addr = 0
    for i in range(0, len(table), 2):
        addr += ord(table[i])
        if addr > lasti:
            break
        line += ord(table[i + 1])
    return line


def frame_lineno(frame):
    """The line a frame is executing, from its last instruction.

    `f_lineno` is exact only for the frame of the current trace event, so every other
    frame (callers, other threads) is located from f_lasti and the line table."""
    return code_line_at(frame.f_code, max(frame.f_lasti, 0))


def exit_status(exc):
    """The process exit status the interpreter would give for a SystemExit."""
    code = exc.code
    if code is None:
        return 0
    if isinstance(code, (int, long)):
        return int(code)
    try:
        sys.stderr.write('%s\n' % (code,))
    except Exception:
        pass
    return 1


class CatchInfo(object):
    """Says that exceptions reaching a function get printed: by the function's own
    handler (parent false) or by its caller when they leave it (parent true)."""

    def __init__(self, co_name, mod_name='*', containing_class='*', prints=1, parent=0):
        self.co_name = co_name
        self.mod_name = mod_name
        self.containing_class = containing_class
        self.prints = prints
        self.parent = parent

    def __repr__(self):
        return 'CatchInfo(%r, %r, %r, prints=%r, parent=%r)' % (
            self.co_name, self.mod_name, self.containing_class, self.prints, self.parent)


def default_catch_infos():
    """Where the program itself prints an exception: an exception leaving the script's
    module code is printed by the runner; one leaving a thread's run() by threading."""
    # No class filter on threading's bootstrap: the name is unique in that module, and
    # the cores for older interpreters cannot see methods of new-style classes.
    return [CatchInfo('<module>', '__main__', '*', prints=1, parent=1),
            CatchInfo('__bootstrap_inner', 'threading', '*', prints=1, parent=0)]


class Breakpoint(object):
    """The server's copy of one breakpoint of the core."""

    def __init__(self, bp_id, filename, lineno, enabled=True, temporary=False, cond=None,
                 ignore_count=0, hit_count=0):
        self.id = bp_id
        self.filename = filename
        self.lineno = lineno
        self.enabled = bool(enabled)
        self.temporary = bool(temporary)
        self.cond = cond
        self.ignore_count = ignore_count
        self.hit_count = hit_count

    def __repr__(self):
        return 'Breakpoint(%d, %r, %d, enabled=%r, temporary=%r, cond=%r, ignore=%d, hits=%d)' % (
            self.id, self.filename, self.lineno, self.enabled, self.temporary, self.cond,
            self.ignore_count, self.hit_count)


class BreakpointTable(object):
    """Breakpoints by id, kept in step with the core through the changed-breakpoint
    lists: (deleted ids, changed (user_filename, lineno, id, enabled, temporary, cond,
    ignore_count, hit_count) tuples)."""

    def __init__(self):
        self.by_id = {}

    def __len__(self):
        return len(self.by_id)

    def __iter__(self):
        return iter(self.sorted())

    def add(self, bp):
        self.by_id[bp.id] = bp
        return bp

    def get(self, bp_id):
        return self.by_id.get(bp_id)

    def remove(self, bp_id):
        return self.by_id.pop(bp_id, None)

    def clear(self):
        self.by_id.clear()

    def sorted(self):
        return [self.by_id[k] for k in sorted(self.by_id)]

    def at(self, filename, lineno):
        """Breakpoints whose file (as given to the core) and line are these."""
        return [bp for bp in self.sorted() if bp.filename == filename and bp.lineno == lineno]

    def apply_changes(self, changes):
        """Apply one stop's changed-breakpoint lists. Returns (deleted, changed):
        the records removed and the records updated (with their previous hit counts
        in `previous_hits`)."""
        deleted, changed = [], []
        if not changes:
            return deleted, changed
        deleted_ids, changed_data = changes
        for bp_id in deleted_ids or ():
            bp = self.by_id.pop(bp_id, None)
            if bp is not None:
                deleted.append(bp)
        for data in changed_data or ():
            filename, lineno, bp_id, enabled, temporary, cond, ignore_count, hit_count = data
            bp = self.by_id.get(bp_id)
            if bp is None:
                # Set by someone else through the core: adopt it.
                bp = self.add(Breakpoint(bp_id, filename, lineno))
                bp.hit_count = 0
            bp.previous_hits = bp.hit_count
            bp.filename, bp.lineno = filename, lineno
            bp.enabled, bp.temporary = bool(enabled), bool(temporary)
            bp.cond, bp.ignore_count, bp.hit_count = cond, ignore_count, hit_count
            changed.append(bp)
        return deleted, changed


class Stop(object):
    """What a front end is told about one stop."""

    def __init__(self, kind, frame, exc_info, tstate_id, thread, hit=(), deleted=(),
                 hit_deleted=()):
        self.kind = kind            # 'line', 'return' or 'exception'
        self.frame = frame          # the event frame
        self.exc_info = exc_info    # (type, value, traceback) for exceptions, else None
        self.tstate_id = tstate_id  # the core's id of the stopped thread
        self.thread = thread        # its threading.Thread (or a dummy)
        self.hit = hit              # breakpoints at this location whose hit count rose
        self.deleted = deleted      # temporary breakpoints removed by this stop
        self.hit_deleted = hit_deleted  # those of them that fired here

    @property
    def lineno(self):
        return frame_lineno(self.frame)


class RunResult(object):
    """How the target script ended: its exit status, and the unhandled exception if any."""

    def __init__(self, status, exc_info=None):
        self.status = status
        self.exc_info = exc_info


class DebugServer(object):
    """Drives the tracer core for one program run in this process."""

    def __init__(self, core=None, core_name=None, lib_dir=None, exception_mode=EXC_UNHANDLED):
        self.core = core if core is not None else load_core(core_name, lib_dir)
        self.breakpoints = BreakpointTable()
        self.internal = internal_paths()
        self._path_cache = {}
        self.state = 'idle'          # idle -> starting -> running -> finished
        self.main_file = None
        self.runner_tid = None
        self.thread_numbers = {}     # tstate id -> small number shown to the user
        self._thread_count = 0       # numbers given so far (never reused)
        self._thread_owners = {}     # tstate id -> the thread seen stopped with it
        self.thread_idents = {}      # tstate id -> thread ident (see _debug_thread_cb)
        self._last_resume = {}       # tstate id -> last resume action
        self._last_tb = {}           # tstate id -> traceback of the last reported exception
        self._saved_main = None
        self.always_stop = ()
        self.never_stop = (SystemExit,)
        self.core.init(0, exception_mode, self._hooks_cb, self._idle_cb, self._line_cb,
                       self._return_cb, self._exception_cb, self._quit_cb, self._import_cb,
                       _ORIGINAL_IMPORT, None, dict.fromkeys(self.internal, 1))
        self.core.set_never_stop_excepts(self.never_stop)
        self.core.set_exc_catch_info_list(default_catch_infos())
        self.core.set_debug_thread_cb(self._debug_thread_cb)

    # ----- what a front end overrides

    def on_stop(self, stop):
        """Called on the stopped thread; returns a key of RESUME_COMMANDS."""
        return 'continue'

    def on_import(self, module):
        """Called after every import while tracing."""

    def on_quit(self):
        """Called when a thread's bottom frame is left and at interpreter exit."""

    # ----- core callbacks

    def _hooks_cb(self, flag):
        threading.settrace(self.core.bootstrap_new_thread if flag else None)

    def _idle_cb(self):
        pass

    def _debug_thread_cb(self, ident):
        # Asked once per thread, on that thread, at its first event: the one moment
        # where the core's id of a thread and its ident are both at hand.
        self.thread_idents[self.core.get_current_tstate_id()] = ident
        return 1

    def _quit_cb(self):
        self.on_quit()

    def _import_cb(self, module):
        try:
            self.on_import(module)
        except Exception:
            traceback.print_exc()

    def _line_cb(self, frame, changed):
        self._stop('line', frame, None, changed)

    def _return_cb(self, frame, changed):
        self._stop('return', frame, None, changed)

    def _exception_cb(self, frame, exc_info, changed):
        self._stop('exception', frame, exc_info, changed)

    def _stop(self, kind, frame, exc_info, changed):
        # Nothing may escape a callback: the core would stop tracing the thread and the
        # exception would surface in the program.
        try:
            self._handle_stop(kind, frame, exc_info, changed)
        except KeyboardInterrupt:
            # ^C while the debugger itself runs: the user wants the program stopped.
            self.core.stop()
        except BaseException:
            try:
                traceback.print_exc()
            finally:
                self.core.continue_run()

    def _handle_stop(self, kind, frame, exc_info, changed):
        deleted, changed_bps = self.breakpoints.apply_changes(changed)
        tid = self.core.get_current_tstate_id()
        self.thread_idents[tid] = thread_ident()
        self._note_thread_owner(tid)
        self.thread_number(tid)
        if self.is_internal(frame) or (self.state == 'finished' and tid == self.runner_tid):
            # The runner's own code: while the script is being entered keep stepping
            # towards its first line; otherwise let it run.
            if self._step_through_internal(tid):
                self.core.step_into()
            else:
                self.core.continue_run()
            return
        if self.state == 'starting':
            self.state = 'running'
        if kind == 'exception' and self._same_exception_continued(tid, exc_info):
            self.core.continue_run()
            return
        if kind == 'exception':
            self._last_tb[tid] = exc_info[2]
        stop = Stop(kind, frame, exc_info, tid, threading.current_thread(),
                    hit=self._breakpoints_hit(kind, frame, changed_bps), deleted=deleted,
                    hit_deleted=self._breakpoints_hit(kind, frame, deleted, deleted=True))
        action = self.on_stop(stop)
        self.resume(action, tid)

    def _step_through_internal(self, tid):
        """Whether a stop in the debugger's own code steps on towards the program's
        next line (instead of letting the thread run)."""
        return self.state == 'starting'

    def resume(self, action, tid=None):
        """Issue the stepping command for `action` on the calling (stopped) thread."""
        if action not in RESUME_COMMANDS:
            raise ValueError('unknown resume action %r' % (action,))
        if tid is None:
            tid = self.core.get_current_tstate_id()
        self._last_resume[tid] = action
        getattr(self.core, RESUME_COMMANDS[action])()

    def _same_exception_continued(self, tid, exc_info):
        """An exception already reported on this thread, seen again in an outer frame
        as it propagates, after the user chose to continue: not a new stop."""
        last = self._last_tb.get(tid)
        if last is None or self._last_resume.get(tid) != 'continue' or not exc_info:
            return False
        tb = exc_info[2]
        while tb is not None:
            if tb is last:
                return True
            tb = tb.tb_next
        return False

    def _breakpoints_hit(self, kind, frame, bps, deleted=False):
        """Breakpoints at the stop location whose hit count went up since the last stop
        (with deleted=True: deleted temporary breakpoints at the location, which fired)."""
        if kind != 'line':
            return []
        path = self.frame_path(frame)
        line = frame_lineno(frame)
        hit = []
        for bp in bps:
            if (bp.lineno == line and canonical_path(bp.filename) == path
                    and (deleted or bp.hit_count > getattr(bp, 'previous_hits', 0))):
                hit.append(bp)
        return hit

    # ----- frames and files

    def frame_path(self, frame):
        """Canonical full path of the file a frame's code came from."""
        return self._code_path(frame.f_code.co_filename)

    def _code_path(self, co_filename):
        path = self._path_cache.get(co_filename)
        if path is None:
            if co_filename.startswith('<'):
                path = co_filename
            else:
                path = canonical_path(co_filename)
            self._path_cache[co_filename] = path
        return path

    def is_internal(self, frame):
        """Whether a frame runs code of this package (the debugger itself)."""
        return self.frame_path(frame) in self.internal

    def user_stack(self, frame):
        """The frames of the program from the outermost to `frame`, without the
        debugger's own frames (and what runs below them)."""
        stack = []
        while frame is not None and not self.is_internal(frame):
            stack.append(frame)
            frame = frame.f_back
        stack.reverse()
        return stack

    # ----- breakpoints

    def set_break(self, filename, lineno, cond=None, temporary=False, enabled=True,
                  ignore_count=0):
        """Set a breakpoint; one per location, so a breakpoint already at this file and
        line is replaced. Returns (new breakpoint, replaced breakpoints)."""
        filename = canonical_path(filename)
        replaced = self.breakpoints.at(filename, lineno)
        if replaced:
            self.core.clear_breaks(filename, lineno)
            for bp in replaced:
                self.breakpoints.remove(bp.id)
        bp_id = self.core.set_break(filename, lineno, int(enabled), int(temporary), cond,
                                    ignore_count)
        bp = self.breakpoints.add(Breakpoint(bp_id, filename, lineno, enabled, temporary,
                                             cond, ignore_count))
        return bp, replaced

    def _bp(self, bp_id):
        bp = self.breakpoints.get(bp_id)
        if bp is None:
            raise KeyError('no breakpoint number %s' % (bp_id,))
        return bp

    def clear_break(self, bp_id):
        bp = self._bp(bp_id)
        self.core.clear_breaks(bp.filename, bp.lineno)
        self.breakpoints.remove(bp_id)
        return bp

    def clear_breaks_at(self, filename, lineno):
        filename = canonical_path(filename)
        removed = self.breakpoints.at(filename, lineno)
        self.core.clear_breaks(filename, lineno)
        for bp in removed:
            self.breakpoints.remove(bp.id)
        return removed

    def clear_all_breaks(self):
        removed = self.breakpoints.sorted()
        self.core.clear_all_breaks()
        self.breakpoints.clear()
        return removed

    def enable_break(self, bp_id, enabled=True):
        bp = self._bp(bp_id)
        self.core.enable_breaks(bp.filename, bp.lineno, int(bool(enabled)))
        bp.enabled = bool(enabled)
        return bp

    def ignore_break(self, bp_id, count):
        bp = self._bp(bp_id)
        self.core.ignore_breaks(bp.filename, bp.lineno, count)
        bp.ignore_count = count
        return bp

    def condition_break(self, bp_id, cond):
        bp = self._bp(bp_id)
        self.core.set_breaks_cond(bp.filename, bp.lineno, cond or '')
        bp.cond = cond or None
        return bp

    # ----- exception settings

    def set_exception_mode(self, mode):
        if mode not in EXC_MODE_NAMES:
            raise ValueError('unknown exception mode %r' % (mode,))
        self.core.set_exception_mode(mode)

    def get_exception_mode(self):
        return self.core.get_exception_mode()

    def set_always_stop(self, types):
        self.always_stop = tuple(types)
        self.core.set_always_stop_excepts(self.always_stop)

    def set_never_stop(self, types):
        self.never_stop = tuple(types)
        self.core.set_never_stop_excepts(self.never_stop)

    # ----- threads

    def thread_number(self, tid):
        if tid not in self.thread_numbers:
            self._thread_count += 1
            self.thread_numbers[tid] = self._thread_count
        return self.thread_numbers[tid]

    def _note_thread_owner(self, tid):
        """On the stopped thread: a thread started after another one ended can get the
        ended thread's state, and so its id; it gets a number of its own."""
        owners = self._thread_owners
        ident = thread_ident()
        thread = threading._active.get(ident)  # never creates a dummy thread
        previous = owners.get(tid)
        if previous is not None:
            same = previous() is thread if isinstance(previous, weakref.ref) else previous == ident
            if not same:
                self.thread_numbers.pop(tid, None)
                self._last_resume.pop(tid, None)
                self._last_tb.pop(tid, None)
        owners[tid] = weakref.ref(thread) if thread is not None else ident

    def threads(self):
        """(number, tstate id, name, frame or None) of every live thread the core knows."""
        current = self.core.get_current_tstate_id()
        frames = sys._current_frames()  # held so that the ids below stay unique
        by_frame = dict((id(f), ident) for ident, f in frames.items())
        result = []
        for tid in self.core.get_threads():
            try:
                frame = self.core.get_curr_frame(tid)
            except IndexError:
                continue
            if frame is not None and id(frame) in by_frame:
                self.thread_idents[tid] = by_frame[id(frame)]
            ident = self.thread_idents.get(tid)
            if tid != current and ident is not None and ident not in frames:
                continue  # finished; the core keeps its record
            name = None
            if ident is not None:
                thread = threading._active.get(ident)
                if thread is not None:
                    name = thread.name
            if name is None:
                name = self.core.get_thread_name(tid)
            result.append((self.thread_number(tid), tid, name, frame))
        result.sort()
        return result

    # ----- running a script

    def run_script(self, path, args=(), stop_at_start=True, package=None, path0=None):
        """Run `path` as __main__ with sys.argv = [path] + args under the debugger. For a module run as `python -m` does: `package` is its package and
        `path0` the first entry of sys.path (else the script's directory).
        Returns a RunResult once the script and its non-daemon threads have ended."""
        filename = os.path.abspath(path)
        f = open(filename, 'rU')
        try:
            source = f.read()
        finally:
            f.close()
        try:
            code = compile(source, filename, 'exec')
        except SyntaxError:
            traceback.print_exception(*sys.exc_info()[:2] + (None,))
            return RunResult(1, sys.exc_info())
        main = imp.new_module('__main__')
        main.__dict__.update({'__file__': filename, '__builtins__': __builtin__})
        if package is not None:
            main.__package__ = package
        # Keep the module that ran us alive: dropping it would clear its globals.
        self._saved_main = sys.modules.get('__main__')
        sys.modules['__main__'] = main
        sys.argv = [path] + list(args)
        if path0 is None:
            path0 = os.path.dirname(filename)
        if sys.path:
            sys.path[0] = path0
        else:
            sys.path.append(path0)
        self.main_file = filename
        self._ignore_runner_handlers(sys._getframe())
        self.runner_tid = self.core.get_current_tstate_id()
        self.thread_number(self.runner_tid)
        self.state = 'starting' if stop_at_start else 'running'
        self.core.start_trace()
        if stop_at_start:
            self.core.step_into()
        result = None
        try:
            exec code in main.__dict__
        except SystemExit, exc:
            result = RunResult(exit_status(exc))
        except BaseException:
            result = RunResult(1, sys.exc_info())
        self.state = 'finished'
        if result is None:
            result = RunResult(0)
        self._join_threads()
        self.core.stop_trace()
        self._last_tb.clear()
        return result

    def _ignore_runner_handlers(self, frame):
        """The runner's handlers (and threading's catch-all around run()) print what
        escapes the program; they must not make its exceptions count as handled."""
        ignored = {}
        while frame is not None:
            ignored[frame.f_code] = 1
            frame = frame.f_back
        for name in ('_Thread__bootstrap_inner', '_Thread__bootstrap'):
            method = getattr(threading.Thread, name, None)
            if method is not None:
                ignored[method.im_func.func_code] = 1
        self.core.set_ignored_exception_handlers(ignored)

    def _join_threads(self):
        """Wait for the program's non-daemon threads, as the interpreter would at exit."""
        me = threading.current_thread()
        while True:
            pending = [t for t in threading.enumerate()
                       if t is not me and not t.daemon and t.is_alive()]
            if not pending:
                return
            for t in pending:
                t.join()

    def quit(self, status=0):
        """End the program and the process at once (from a stop)."""
        try:
            self.core.stop_trace()
        finally:
            for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
                try:
                    stream.flush()
                except Exception:
                    pass
            os._exit(status)


def thread_ident():
    import thread
    return thread.get_ident()


def format_exception_only(exc_type, exc_value):
    """'Type: message' for an exception (the value may not be normalised yet)."""
    lines = traceback.format_exception_only(exc_type, exc_value)
    return ''.join(lines).strip()
