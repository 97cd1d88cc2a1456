"""The debug session inside the program: Debug Adapter Protocol requests carried out
over vigil.server.DebugServer.

Threads: one thread of ours reads the client's messages (started with
thread.start_new_thread, so threading never lists it, and ignored by the core through
the debug-thread callback). While the program runs, that thread answers requests
itself. When a program thread stops, the core calls back on that thread, which then
answers every request until one of them resumes it: evaluation, frames and stepping
commands all happen on the stopped thread, as the core requires. Nothing of ours runs
per trace event while the program runs.
"""
import __builtin__
import ctypes
import fcntl
import keyword
import linecache
import os
import Queue
import re
import socket
import sys
import thread
import traceback

from vigil import server as vserver
from vigil.dap import capabilities as vcaps
from vigil.dap import lines as vlines
from vigil.dap import presenter
from vigil.dap.protocol import MessageReader, MessageWriter, ProtocolError
from vigil.server import format_exception_only, frame_lineno

# Resume actions of vigil.server for the stepping requests.
STEP_REQUESTS = {'continue': 'continue', 'next': 'next', 'stepIn': 'step',
                 'stepOut': 'return'}

_SENT = object()  # a handler that answered its request itself


class RequestError(Exception):
    """A request that cannot be carried out; the text goes back to the client."""


def _exc_message():
    exc_type, exc_value = sys.exc_info()[:2]
    return format_exception_only(exc_type, exc_value)


def _stdlib_dirs():
    """Directories whose code is not the user's: the standard library and the
    places third-party packages are installed."""
    dirs = set()
    stdlib = os.path.dirname(os.path.realpath(os.__file__))
    dirs.add(stdlib + os.sep)
    for prefix in (sys.prefix, sys.exec_prefix):
        dirs.add(os.path.join(os.path.realpath(prefix), 'lib', 'python2.7') + os.sep)
    return tuple(dirs)


def frame_depth(frame):
    depth = 0
    while frame is not None:
        depth += 1
        frame = frame.f_back
    return depth


class Connection(object):
    """One client: a connected socket with a message reader and writer."""

    def __init__(self, sock):
        self.sock = sock
        self.reader = MessageReader(self._recv)
        self.writer = MessageWriter(sock.sendall)
        self.owner_pid = os.getpid()

    def _recv(self, n):
        try:
            return self.sock.recv(n)
        except socket.error:
            return ''

    def close(self):
        self.writer.closed = True
        try:
            if os.getpid() == self.owner_pid:
                # A forked child must not shut down the parent's connection.
                self.sock.shutdown(socket.SHUT_RDWR)
        except socket.error:
            pass
        try:
            self.sock.close()
        except socket.error:
            pass


class Handles(object):
    """Numbers handed to the client for objects valid during one stop."""

    def __init__(self):
        self._items = {}
        self._next = 1

    def add(self, item):
        handle = self._next
        self._next += 1
        self._items[handle] = item
        return handle

    def get(self, handle):
        return self._items.get(handle)

    def clear(self):
        # Numbers keep growing, so a stale number from a previous stop finds nothing.
        self._items.clear()


class StopContext(object):
    """A thread waiting in a stop callback for the client's requests."""

    def __init__(self, stop, reason):
        self.stop = stop
        self.reason = reason
        self.queue = Queue.Queue()
        self.action = None
        self.done = False


class BreakpointInfo(object):
    """What the session adds to a core breakpoint: log message, hit-count period."""

    __slots__ = ('log', 'period', 'path')

    def __init__(self, log=None, period=0, path=None):
        self.log = log
        self.period = period
        self.path = path


_HIT_RE = re.compile(r'^\s*(==|>=|>|%)?\s*(\d+)\s*$')


def parse_hit_condition(text):
    """(temporary, ignore_count, period) for a hitCondition: N or == N (only the Nth
    hit), >= N, > N, % N (every Nth). Raises ValueError with a message."""
    m = _HIT_RE.match(text)
    if not m:
        raise ValueError('bad hit condition %r: use N, == N, >= N, > N or %% N' % text)
    op, n = m.group(1) or '==', int(m.group(2))
    if op == '>':
        return False, n, 0
    if n < 1:
        raise ValueError('bad hit condition %r: hits are counted from 1' % text)
    if op == '==':
        return True, n - 1, 0
    if op == '>=':
        return False, n - 1, 0
    return False, n - 1, n


def _interpolate_log(message, frame):
    """A log point's message with each {expression} evaluated in the frame."""
    out = []
    pos = 0
    while pos < len(message):
        start = message.find('{', pos)
        if start < 0:
            out.append(message[pos:])
            break
        if message.startswith('{{', start):
            out.append(message[pos:start] + '{')
            pos = start + 2
            continue
        end = message.find('}', start)
        if end < 0:
            out.append(message[pos:])
            break
        out.append(message[pos:start])
        expr = message[start + 1:end]
        try:
            value = eval(expr, frame.f_globals, frame.f_locals)
            out.append(value if isinstance(value, str) else presenter.safe_repr(value))
        except Exception:
            out.append('<%s>' % _exc_message())
        pos = end + 1
    return ''.join(out).replace('}}', '}')


_PENDING_CALL = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class DapSession(vserver.DebugServer):
    """A DebugServer that a DAP client drives."""

    def __init__(self, core_name=None, launched=False):
        self._own_idents = set([])
        vserver.DebugServer.__init__(self, core_name=core_name)
        self.launched = launched      # started by the adapter's launch request
        self.pid = os.getpid()
        self.conn = None
        self.configured = False       # configurationDone received from the client
        self.finished = False
        self.stop_on_entry = False
        self.just_my_code = True
        self._lock = thread.allocate_lock()
        self._configured_latch = thread.allocate_lock()
        self._configured_latch.acquire()
        self.stop_ctx = None
        self._entry_pending = False
        self._pause_pending = False
        self._seeking = {}            # tstate id -> why it steps towards the user's code
        self._steps = {}              # tstate id -> (action, depth) of a step in progress
        self.frames = Handles()
        self._frame_ids = {}
        self.values = Handles()
        self.bp_info = {}             # core breakpoint id -> BreakpointInfo
        self.file_bps = {}            # canonical path -> core ids set from that file
        self.function_bps = []
        self.exception_filters = set(['uncaught'])
        self.modules = {}             # name -> DAP module
        self._module_order = []
        self._sources = {}            # source reference -> (name, module globals)
        self._source_refs = {}
        self._lib_dirs = _stdlib_dirs()
        self._lib_cache = {}
        self._client_columns_from_1 = True
        self._pending_cb = _PENDING_CALL(self._on_main_thread)
        self._pending_work = []
        self._listener = None
        self._detached = False
        self.trace_stopped = False    # the client let the program go (stop_trace)

    # ----- threads of our own

    def _mark_own_thread(self):
        self._own_idents.add(thread.get_ident())

    def _debug_thread_cb(self, ident):
        vserver.DebugServer._debug_thread_cb(self, ident)
        return 0 if ident in self._own_idents else 1

    def _call_on_main_thread(self, work):
        """Run `work` on the program's main thread at its next bytecode check (the core
        acts on the calling thread only: stop, start_trace)."""
        self._pending_work.append(work)
        ctypes.pythonapi.Py_AddPendingCall(self._pending_cb, None)

    def _on_main_thread(self, arg):
        while self._pending_work:
            work = self._pending_work.pop(0)
            try:
                work()
            except Exception:
                traceback.print_exc()
        return 0

    # ----- the connection

    def serve_in_background(self, sock):
        """Serve the client connected on `sock` from a thread of ours."""
        conn = Connection(sock)
        self.conn = conn
        thread.start_new_thread(self._serve_conn, (conn,))

    def _dispatch(self, request):
        with self._lock:
            ctx = self.stop_ctx
            if ctx is not None and not ctx.done:
                ctx.queue.put(request)
                return
        self._handle(request)

    def _client_gone(self, conn):
        if conn is not self.conn or self.finished:
            return
        self.conn = None
        self.configured = False
        conn.close()
        with self._lock:
            ctx = self.stop_ctx
            if ctx is not None and not ctx.done:
                ctx.queue.put(None)
        if self.finished:
            return
        if self.launched and not self._detached:
            # The adapter is gone: nobody can see or end the program any more.
            self.quit(1)
        self._detach()

    def send_event(self, event, body=None):
        conn = self.conn
        if conn is None or os.getpid() != self.pid:
            return False
        return conn.writer.event(event, body)

    def _respond(self, request, body=None, message=None):
        conn = self.conn
        if conn is not None and os.getpid() == self.pid:
            conn.writer.response(request, body, message)

    def _handle(self, request):
        command = request.get('command') or ''
        args = request.get('arguments') or {}
        method = getattr(self, 'req_' + command, None)
        if method is None or not isinstance(args, dict):
            self._respond(request, message='unsupported request %r' % command)
            return
        try:
            body = method(args, request)
        except RequestError, exc:
            self._respond(request, message=str(exc))
        except Exception:
            traceback.print_exc()
            self._respond(request, message='internal error in %s: %s' % (command, _exc_message()))
        else:
            if body is not _SENT:
                self._respond(request, body)

    # ----- start and end

    def wait_configured(self):
        """Block until a client has sent configurationDone."""
        self._configured_latch.acquire()
        self._configured_latch.release()

    def listen(self, host, port):
        """Accept clients on (host, port) one at a time; returns the bound address."""
        family = socket.AF_INET6 if ':' in host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _close_on_exec(sock)
        sock.bind((host, port))
        sock.listen(1)
        self._listener = sock
        bound = sock.getsockname()[:2]
        thread.start_new_thread(self._accept_loop, (sock,))
        return bound

    def _accept_loop(self, sock):
        self._mark_own_thread()
        while True:
            try:
                client, addr = sock.accept()
            except socket.error:
                return
            _close_on_exec(client)
            if self.conn is not None or self.finished:
                client.close()  # one client at a time
                continue
            self._detached = False
            self.serve_in_background(client)

    def _serve_conn(self, conn):
        """Read the client's messages until it leaves (on a thread of ours)."""
        self._mark_own_thread()
        try:
            self._read_requests(conn)
        except BaseException:
            # At interpreter exit this thread may still run while modules are torn down.
            if not self.finished:
                raise

    def _read_requests(self, conn):
        try:
            while True:
                try:
                    message = conn.reader.read()
                except ProtocolError, exc:
                    sys.stderr.write('vigil: bad message from the client: %s\n' % exc)
                    message = None
                if message is None:
                    break
                if message.get('type') == 'request':
                    self._dispatch(message)
        finally:
            self._client_gone(conn)

    def finish(self, status=None):
        """The program has ended: tell the client and let it go."""
        self.finished = True
        if status is not None:
            self.send_event('exited', {'exitCode': status})
        self.send_event('terminated')
        conn = self.conn
        if conn is not None:
            conn.close()
        if self._listener is not None:
            try:
                self._listener.close()
            except socket.error:
                pass

    def _terminate(self):
        """End the program at once, as the client asked."""
        self.finished = True
        self.send_event('exited', {'exitCode': 0})
        self.send_event('terminated')
        self.quit(0)

    def _detach(self):
        """Leave the program running without the debugger: no breakpoints, no
        tracing; a later client can attach again."""
        self._detached = True
        self.configured = False
        try:
            self.clear_all_breaks()
        except Exception:
            pass
        self.bp_info.clear()
        self.file_bps.clear()
        self.function_bps = []
        self._pause_pending = False
        self.core.set_idle_period(0)
        self._apply_exception_filters(['uncaught'], [])
        if not self.trace_stopped:
            self.trace_stopped = True
            self.core.stop_trace()
        with self._lock:
            ctx = self.stop_ctx
            if ctx is not None and not ctx.done and ctx.action is None:
                ctx.action = 'continue'
                ctx.queue.put(None)

    def _attached(self):
        return self.conn is not None and self.configured

    # ----- stops

    def _step_through_internal(self, tid):
        return vserver.DebugServer._step_through_internal(self, tid) or tid in self._seeking

    def _idle_cb(self):
        if self._pause_pending:
            self._seeking[self.core.get_current_tstate_id()] = 'pause'
            self.core.stop()

    def _pause_main(self):
        if self._pause_pending and not self.trace_stopped:
            self._seeking[self.core.get_current_tstate_id()] = 'pause'
            self.core.stop()

    def breakpoint_here(self):
        """vigil.breakpoint(): stop at the caller's next line when a client is attached."""
        if not self._attached() or self.trace_stopped:
            return
        self._seeking[self.core.get_current_tstate_id()] = 'breakpoint'
        self.core.stop()

    def on_stop(self, stop):
        if os.getpid() != self.pid:
            # A forked child: the connection belongs to the parent.
            self.core.stop_trace()
            return 'continue'
        tid = stop.tstate_id
        seeking = self._seeking.pop(tid, None)
        self._report_removed(stop.deleted)
        if not self._attached():
            self._steps.pop(tid, None)
            return 'continue'
        step = self._steps.pop(tid, None)
        reason, hit_ids, resume = self._classify(stop, seeking, step)
        if reason is None:
            if step is not None and resume != 'continue':
                self._steps[tid] = step
            return resume
        self._pause_pending = False
        self.core.set_idle_period(0)
        ctx = StopContext(stop, reason)
        with self._lock:
            self.stop_ctx = ctx
        body = {'reason': reason, 'threadId': self.thread_number(tid),
                'allThreadsStopped': True}
        if hit_ids:
            body['hitBreakpointIds'] = hit_ids
        if reason == 'exception':
            exc_type, exc_value = stop.exc_info[:2]
            body['description'] = format_exception_only(exc_type, exc_value)
            body['text'] = getattr(exc_type, '__name__', str(exc_type))
        self.send_event('stopped', body)
        return self._wait_in_stop(ctx)

    def _classify(self, stop, seeking, step):
        """(reason, hit breakpoint ids, None) for a stop to report, or
        (None, [], action) for one that goes on silently."""
        if self._entry_pending and stop.tstate_id == self.runner_tid:
            self._entry_pending = False
            return 'entry', [], None
        if stop.kind == 'exception':
            if self._exception_wanted(stop):
                return 'exception', [], None
            return None, [], self._step_on(step, stop)
        if seeking == 'breakpoint':
            return 'breakpoint', [], None
        if seeking == 'pause' and self._pause_pending:
            return 'pause', [], None
        hit_ids = []
        if stop.kind == 'line':
            logged = False
            seen = set()
            for bp in list(stop.hit) + list(stop.hit_deleted):
                if bp.id in seen:
                    continue
                seen.add(bp.id)
                info = self.bp_info.get(bp.id)
                if info is not None and info.period and bp.id in self.breakpoints.by_id:
                    self.ignore_break(bp.id, info.period - 1)
                if info is not None and info.log is not None:
                    self._log_point(info.log, stop.frame)
                    logged = True
                else:
                    hit_ids.append(bp.id)
            if hit_ids:
                return 'breakpoint', hit_ids, None
            if logged and step is None:
                return None, [], 'continue'
        if step is None:
            if seeking is not None or self._pause_pending:
                return None, [], 'continue'  # a pause already reported elsewhere
            return 'breakpoint', [], None
        action = self._step_on(step, stop)
        if action is None:
            return 'step', [], None
        return None, [], action

    def _step_on(self, step, stop):
        """The action that carries a step in progress on from a stop it must not end
        at, or None when the step ends here."""
        if step is None:
            return 'continue'
        action, origin = step
        if stop.kind == 'return':
            return 'step' if action == 'step' else 'next'
        depth = frame_depth(stop.frame)
        if stop.kind == 'exception':
            return 'step' if action == 'step' else ('next' if depth <= origin else 'return')
        if self.just_my_code and self.is_library(stop.frame):
            return 'return'
        if action == 'next' and depth > origin:
            return 'return'
        if action == 'return' and depth >= origin:
            return 'return'
        return None

    def _wait_in_stop(self, ctx):
        while ctx.action is None:
            request = ctx.queue.get()
            if request is None:
                break
            self._handle(request)
        with self._lock:
            ctx.done = True
            self.stop_ctx = None
        # Requests that arrived after the resuming one are answered as while running.
        while True:
            try:
                request = ctx.queue.get_nowait()
            except Queue.Empty:
                break
            if request is not None:
                self._handle(request)
        self.frames.clear()
        self._frame_ids.clear()
        self.values.clear()
        action = ctx.action or 'continue'
        if action != 'continue' and self._attached():
            self._steps[ctx.stop.tstate_id] = (action, frame_depth(ctx.stop.frame))
        return action

    def _exception_wanted(self, stop):
        """Whether the client's exception settings ask for this stop (the core also
        stops in mode 0 at an exception about to end the program)."""
        if self.exception_filters:
            return True
        exc_type = stop.exc_info[0]
        return bool(self.always_stop) and _is_subclass(exc_type, self.always_stop)

    def _report_removed(self, deleted):
        for bp in deleted:
            info = self.bp_info.pop(bp.id, None)
            if info is not None and info.path in self.file_bps:
                self.file_bps[info.path].discard(bp.id)
            if bp.id in self.function_bps:
                self.function_bps.remove(bp.id)
            self.send_event('breakpoint', {'reason': 'removed',
                                           'breakpoint': {'id': bp.id, 'verified': False}})

    def _log_point(self, message, frame):
        text = _interpolate_log(message, frame)
        self.send_event('output', {'category': 'console', 'output': text + '\n'})

    # ----- files and frames

    def is_library(self, frame):
        """Code of the standard library or of installed packages (not the user's)."""
        name = frame.f_code.co_filename
        lib = self._lib_cache.get(name)
        if lib is None:
            path = self.frame_path(frame)
            lib = (path.startswith(self._lib_dirs) or '/site-packages/' in path
                   or '/dist-packages/' in path)
            self._lib_cache[name] = lib
        return lib

    def _source(self, frame):
        filename = frame.f_code.co_filename
        path = os.path.abspath(filename) if not filename.startswith('<') else filename
        if not filename.startswith('<') and os.path.exists(path):
            return {'name': os.path.basename(path), 'path': path}
        ref = self._source_refs.get(filename)
        if ref is None:
            ref = len(self._sources) + 1
            self._sources[ref] = (filename, frame.f_globals)
            self._source_refs[filename] = ref
        return {'name': filename, 'sourceReference': ref}

    def _frame_id(self, frame, tid):
        fid = self._frame_ids.get(id(frame))
        if fid is None:
            fid = self.frames.add((frame, tid))
            self._frame_ids[id(frame)] = fid
        return fid

    def _frame(self, frame_id):
        item = self.frames.get(frame_id)
        if item is None:
            raise RequestError('no frame %r (frames are valid while the program is stopped)'
                               % (frame_id,))
        return item[0]

    def _require_stop(self):
        ctx = self.stop_ctx
        if ctx is None or ctx.done:
            raise RequestError('the program is running')
        return ctx

    def _tid(self, number):
        for tid, n in self.thread_numbers.items():
            if n == number:
                return tid
        raise RequestError('no thread %r' % (number,))

    def _thread_frame(self, tid):
        ctx = self._require_stop()
        if tid == ctx.stop.tstate_id:
            return ctx.stop.frame
        try:
            frame = self.core.get_curr_frame(tid)
        except IndexError:
            frame = None
        if frame is None:
            raise RequestError('thread %d is running' % self.thread_number(tid))
        return frame

    def _top_frame(self, args):
        if args.get('frameId') is not None:
            return self._frame(args['frameId'])
        return self._require_stop().stop.frame

    # ----- modules

    def on_import(self, module):
        name = getattr(module, '__name__', None)
        if name is None or name in self.modules:
            return
        path = getattr(module, '__file__', None)
        if not isinstance(path, str) or not isinstance(name, str):
            return
        path = vserver.canonical_path(path)
        if path in self.internal or name.startswith('vigil'):
            return
        entry = {'id': name, 'name': name, 'path': path}
        self.modules[name] = entry
        self._module_order.append(name)
        if self._attached():
            self.send_event('module', {'reason': 'new', 'module': entry})
            self.send_event('loadedSource', {'reason': 'new', 'source': {
                'name': os.path.basename(path), 'path': path}})

    # ----- requests: set-up

    def req_initialize(self, args, request):
        self._client_columns_from_1 = args.get('columnsStartAt1', True) is not False
        self._respond(request, vcaps.capabilities())
        self.send_event('initialized')
        return _SENT

    def _start_args(self, args):
        self.just_my_code = args.get('justMyCode', True) is not False
        self.stop_on_entry = bool(args.get('stopOnEntry'))

    def req_launch(self, args, request):
        self._start_args(args)
        return {}

    def req_attach(self, args, request):
        self._start_args(args)
        self._detached = False
        return {}

    def req_configurationDone(self, args, request):
        self._respond(request, {})
        self.configured = True
        if self.launched and self.stop_on_entry and self.state in ('idle', 'starting'):
            self._entry_pending = True
        if self.trace_stopped and self.state == 'running':
            # A client attaching again after a detach: trace the program once more.
            self._call_on_main_thread(self._restart_trace)
        if self._configured_latch.locked():
            self._configured_latch.release()
        return _SENT

    def _restart_trace(self):
        if self._attached() and self.trace_stopped:
            self.trace_stopped = False
            self.core.start_trace()

    def req_disconnect(self, args, request):
        terminate = args.get('terminateDebuggee')
        if terminate is None:
            terminate = self.launched
        if terminate:
            self._respond(request, {})
            self._terminate()
            return _SENT
        self._detach()
        self._respond(request, {})
        conn = self.conn
        if conn is not None:
            conn.close()
        return _SENT

    def req_terminate(self, args, request):
        self._respond(request, {})
        self._terminate()
        return _SENT

    # ----- requests: breakpoints

    def req_setBreakpoints(self, args, request):
        source = args.get('source') or {}
        given = source.get('path')
        wanted = args.get('breakpoints')
        if wanted is None:
            wanted = [{'line': line} for line in args.get('lines') or []]
        if not given:
            return {'breakpoints': [{'verified': False, 'message': 'breakpoints need a file'}
                                    for _ in wanted]}
        path = vserver.canonical_path(given)
        for bp_id in self.file_bps.pop(path, ()):
            self.bp_info.pop(bp_id, None)
            if bp_id in self.breakpoints.by_id:
                self.clear_break(bp_id)
        try:
            file_lines = vlines.FileLines(path)
            problem = None
        except IOError, exc:
            file_lines, problem = None, 'cannot read %s: %s' % (given, exc.strerror or exc)
        except (SyntaxError, TypeError, ValueError), exc:
            file_lines, problem = None, 'cannot compile %s: %s' % (given, exc)
        ids = self.file_bps.setdefault(path, set())
        placed = {}
        result = []
        for spec in wanted:
            try:
                line = int(spec.get('line'))
            except (TypeError, ValueError):
                result.append({'verified': False, 'message': 'bad line %r' % (spec.get('line'),)})
                continue
            entry = {'verified': False, 'line': line, 'source': {'path': given}}
            result.append(entry)
            if file_lines is None:
                entry['message'] = problem
                continue
            actual, why = file_lines.resolve(line)
            if actual is None:
                entry['message'] = why
                continue
            if actual in placed:
                entry.update(verified=True, line=actual, id=placed[actual])
                continue
            try:
                bp_id = self._place(path, actual, spec)
            except ValueError, exc:
                entry['message'] = str(exc)
                continue
            placed[actual] = bp_id
            ids.add(bp_id)
            entry.update(verified=True, line=actual, id=bp_id)
        return {'breakpoints': result}

    def _place(self, path, line, spec):
        """Set one core breakpoint for a client's breakpoint; ValueError if its
        condition or hit condition is bad."""
        cond = spec.get('condition') or None
        if cond:
            try:
                compile(cond, '<condition>', 'eval')
            except SyntaxError, exc:
                raise ValueError('bad condition %r: %s' % (cond, exc.msg))
        temporary, ignore, period = False, 0, 0
        if spec.get('hitCondition'):
            temporary, ignore, period = parse_hit_condition(spec['hitCondition'])
        log = spec.get('logMessage')
        bp, replaced = self.set_break(path, line, cond=cond, temporary=temporary,
                                      ignore_count=ignore)
        for old in replaced:
            self.bp_info.pop(old.id, None)
            for ids in self.file_bps.values():
                ids.discard(old.id)
            if old.id in self.function_bps:
                self.function_bps.remove(old.id)
        self.bp_info[bp.id] = BreakpointInfo(log if log else None, period, path)
        return bp.id

    def req_setFunctionBreakpoints(self, args, request):
        for bp_id in self.function_bps:
            self.bp_info.pop(bp_id, None)
            if bp_id in self.breakpoints.by_id:
                self.clear_break(bp_id)
        self.function_bps = []
        result = []
        for spec in args.get('breakpoints') or []:
            name = (spec.get('name') or '').strip()
            entry = {'verified': False}
            result.append(entry)
            try:
                path, line = self._find_function(name)
                bp_id = self._place(path, line, spec)
            except ValueError, exc:
                entry['message'] = str(exc)
                continue
            self.function_bps.append(bp_id)
            entry.update(verified=True, id=bp_id, line=line, source={'path': path})
        return {'breakpoints': result}

    def _find_function(self, name):
        """(file, line of the first statement) of a function named `name`, `module.name`
        or `Class.method`; found among loaded objects, else in the sources of the main
        script or of the named module. Raises ValueError."""
        if not re.match(r'^[A-Za-z_][\w.]*$', name or ''):
            raise ValueError('bad function name %r' % (name,))
        code = self._loaded_function(name)
        if code is not None and os.path.exists(code.co_filename):
            return os.path.abspath(code.co_filename), vlines.body_line(code)
        parts = name.split('.')
        files = []
        if len(parts) > 1:
            files.append(vlines.module_file('.'.join(parts[:-1])))
        files.append(self.main_file)
        for path in files:
            if not path:
                continue
            try:
                units = vlines.FileLines(path).functions(parts[-1])
            except (IOError, SyntaxError, TypeError, ValueError):
                continue
            if units:
                return vserver.canonical_path(path), vlines.body_line(units[0].code)
        raise ValueError('no function named %s' % name)

    def _loaded_function(self, name):
        parts = name.split('.')
        roots = []
        main = sys.modules.get('__main__')
        if main is not None:
            roots.append(main)
        if len(parts) > 1 and '.'.join(parts[:-1]) in sys.modules:
            roots.insert(0, sys.modules['.'.join(parts[:-1])])
            parts = parts[-1:]
        for module_name in self._module_order:
            module = sys.modules.get(module_name)
            if module is not None:
                roots.append(module)
        for root in roots:
            obj = root
            try:
                for part in parts:
                    obj = getattr(obj, part)
            except Exception:
                continue
            obj = getattr(obj, 'im_func', obj)
            if isinstance(obj, (staticmethod, classmethod)):
                obj = obj.__func__
            code = getattr(obj, 'func_code', None)
            if code is not None:
                return code
        return None

    def req_setExceptionBreakpoints(self, args, request):
        filters = list(args.get('filters') or [])
        for option in args.get('filterOptions') or []:
            filters.append(option.get('filterId'))
        unknown = [f for f in filters if f not in ('raised', 'uncaught', 'printed')]
        if unknown:
            raise RequestError('unknown exception filter %s' % ', '.join(map(str, unknown)))
        self._apply_exception_filters(filters, args.get('exceptionOptions') or [])
        return {}

    def _apply_exception_filters(self, filters, options):
        self.exception_filters = set(filters)
        if 'raised' in filters:
            mode = vserver.EXC_ALWAYS
        elif 'uncaught' in filters:
            mode = vserver.EXC_UNHANDLED
        elif 'printed' in filters:
            mode = vserver.EXC_PRINTED
        else:
            mode = vserver.EXC_NEVER
        always, never = [], [SystemExit]
        for option in options:
            path = option.get('path') or []
            names = path[-1].get('names', []) if path and isinstance(path[-1], dict) else []
            mode_name = option.get('breakMode')
            for cls in filter(None, (_exception_class(n) for n in names)):
                if mode_name == 'always':
                    always.append(cls)
                    if cls in never:
                        never.remove(cls)
                elif mode_name == 'never':
                    never.append(cls)
        self.set_exception_mode(mode)
        self.set_always_stop(always)
        self.set_never_stop(never)

    # ----- requests: running

    def _resume(self, args, request, action):
        ctx = self._require_stop()
        body = {'allThreadsContinued': True} if action == 'continue' else {}
        self._respond(request, body)
        ctx.action = action
        return _SENT

    def req_continue(self, args, request):
        return self._resume(args, request, 'continue')

    def req_next(self, args, request):
        return self._resume(args, request, 'next')

    def req_stepIn(self, args, request):
        return self._resume(args, request, 'step')

    def req_stepOut(self, args, request):
        return self._resume(args, request, 'return')

    def req_pause(self, args, request):
        ctx = self.stop_ctx
        if ctx is not None and not ctx.done:
            return {}
        if self.state in ('idle', 'finished'):
            raise RequestError('the program is not running')
        self._pause_pending = True
        self.core.set_idle_period(1)
        self._call_on_main_thread(self._pause_main)
        return {}

    def req_gotoTargets(self, args, request):
        ctx = self._require_stop()
        frame = ctx.stop.frame
        given = (args.get('source') or {}).get('path')
        line = int(args.get('line', 0))
        if not given or vserver.canonical_path(given) != self.frame_path(frame):
            return {'targets': []}
        try:
            units = vlines.FileLines(self.frame_path(frame))
        except (IOError, SyntaxError, TypeError, ValueError):
            return {'targets': []}
        target, why = units.resolve(line)
        unit = units.unit_at(target) if target else None
        if unit is None or unit.name != frame.f_code.co_name or \
                unit.first != frame.f_code.co_firstlineno:
            return {'targets': []}
        return {'targets': [{'id': target, 'label': 'line %d' % target, 'line': target}]}

    def req_goto(self, args, request):
        ctx = self._require_stop()
        if ctx.stop.kind != 'line':
            raise RequestError('the next statement can only be set at a line stop')
        if self.thread_number(ctx.stop.tstate_id) != args.get('threadId'):
            raise RequestError('only the thread that stopped can jump')
        frame = ctx.stop.frame
        line = int(args.get('targetId', 0))
        own_trace = frame.f_trace is None
        if own_trace:
            # The interpreter lets a trace function move f_lineno only; the core's native
            # trace function does not show in f_trace.
            frame.f_trace = _no_trace
        try:
            frame.f_lineno = line
        except ValueError, exc:
            raise RequestError('cannot jump to line %d: %s' % (line, exc))
        finally:
            if own_trace:
                frame.f_trace = None
        self._respond(request, {})
        self.frames.clear()
        self._frame_ids.clear()
        self.values.clear()
        self.send_event('stopped', {'reason': 'goto', 'threadId': args.get('threadId'),
                                    'allThreadsStopped': True})
        return _SENT

    # ----- requests: inspection

    def req_threads(self, args, request):
        threads = []
        try:
            listed = self.threads()
        except Exception:
            listed = []
        for number, tid, name, frame in listed:
            # A thread the core has seen no event of yet has no known ident: ours are
            # among those (they never produce events the core reports).
            ident = self.thread_idents.get(tid)
            if ident in self._own_idents or (ident is None and tid != self.runner_tid):
                continue
            threads.append({'id': number, 'name': name or 'thread %d' % number})
        if not threads:
            threads.append({'id': self.thread_number(self.core.get_current_tstate_id())
                            if self.runner_tid is None else self.thread_number(self.runner_tid),
                            'name': 'MainThread'})
        return {'threads': threads}

    def req_stackTrace(self, args, request):
        tid = self._tid(args.get('threadId'))
        stack = self.user_stack(self._thread_frame(tid))
        stack.reverse()
        start = max(int(args.get('startFrame') or 0), 0)
        levels = int(args.get('levels') or 0)
        chosen = stack[start:start + levels] if levels > 0 else stack[start:]
        frames = []
        for frame in chosen:
            entry = {'id': self._frame_id(frame, tid), 'name': frame.f_code.co_name,
                     'line': frame_lineno(frame), 'column': 1, 'source': self._source(frame)}
            if self.just_my_code and self.is_library(frame):
                entry['presentationHint'] = 'subtle'
            frames.append(entry)
        return {'stackFrames': frames, 'totalFrames': len(stack)}

    def req_scopes(self, args, request):
        frame = self._frame(args.get('frameId'))
        scopes = []
        if frame.f_locals is not frame.f_globals:
            scopes.append({'name': 'Locals', 'presentationHint': 'locals', 'expensive': False,
                           'variablesReference': self.values.add(('locals', frame)),
                           'namedVariables': len(frame.f_locals)})
        scopes.append({'name': 'Globals', 'expensive': False,
                       'variablesReference': self.values.add(('globals', frame)),
                       'namedVariables': len(frame.f_globals)})
        return {'scopes': scopes}

    def _variable(self, name, value, evaluate_name):
        entry = {'name': name, 'value': presenter.preview(value),
                 'type': presenter.type_name(value), 'variablesReference': 0}
        if evaluate_name:
            entry['evaluateName'] = evaluate_name
        try:
            expandable = presenter.is_expandable(value)
        except Exception:
            expandable = False
        if expandable:
            entry['variablesReference'] = self.values.add(('value', value, evaluate_name))
            indexed, named = presenter.child_counts(value)
            if indexed:
                entry['indexedVariables'] = indexed
            if named:
                entry['namedVariables'] = named
        return entry

    def req_variables(self, args, request):
        self._require_stop()
        item = self.values.get(args.get('variablesReference'))
        if item is None:
            raise RequestError('no variables %r (they are valid while the program is stopped)'
                               % (args.get('variablesReference'),))
        start = max(int(args.get('start') or 0), 0)
        count = int(args.get('count') or 0)
        which = args.get('filter')
        out = []
        if item[0] in ('locals', 'globals'):
            frame = item[1]
            scope = frame.f_locals if item[0] == 'locals' else frame.f_globals
            names = presenter.sorted_names(k for k in scope if isinstance(k, str))
            if which == 'indexed':
                names = []
            names = names[start:start + count] if count > 0 else names[start:]
            for name in names:
                out.append(self._variable(name, scope[name], name))
        else:
            value, base = item[1], item[2]
            for child in presenter.children(value, which, start, count):
                evaluate_name = base + child.suffix if base and child.suffix else None
                if child.error is not None:
                    out.append({'name': child.name, 'value': child.error, 'variablesReference': 0})
                else:
                    out.append(self._variable(child.name, child.value, evaluate_name))
        return {'variables': out}

    def req_setVariable(self, args, request):
        ctx = self._require_stop()
        item = self.values.get(args.get('variablesReference'))
        if item is None:
            raise RequestError('no variables %r' % (args.get('variablesReference'),))
        name = args.get('name')
        expr = args.get('value', '')
        frame = item[1] if item[0] in ('locals', 'globals') else ctx.stop.frame
        try:
            value = eval(expr, frame.f_globals, frame.f_locals)
        except Exception:
            raise RequestError(_exc_message())
        try:
            if item[0] == 'locals':
                scope = frame.f_locals
                scope[name] = value
                self.core.locals_to_fast(frame)
            elif item[0] == 'globals':
                frame.f_globals[name] = value
            else:
                _set_child(item[1], name, value)
        except RequestError:
            raise
        except Exception:
            raise RequestError('cannot set %s: %s' % (name, _exc_message()))
        entry = self._variable(name, value, None)
        del entry['name']
        return entry

    def req_evaluate(self, args, request):
        ctx = self._require_stop()
        expr = args.get('expression') or ''
        context = args.get('context') or 'repl'
        frame = self._top_frame(args) if args.get('frameId') is not None else ctx.stop.frame
        f_locals = frame.f_locals
        try:
            code = compile(expr, '<debug>', 'eval')
        except SyntaxError:
            if context != 'repl':
                raise RequestError(_exc_message())
            return self._exec(expr, frame, f_locals)
        try:
            value = eval(code, frame.f_globals, f_locals)
        except Exception:
            raise RequestError(_exc_message())
        entry = self._variable(expr, value, expr)
        entry['result'] = entry.pop('value')
        del entry['name']
        entry.pop('evaluateName', None)
        return entry

    def _exec(self, source, frame, f_locals):
        try:
            code = compile(source + '\n', '<debug>', 'single')
        except SyntaxError:
            raise RequestError(_exc_message())
        try:
            exec code in frame.f_globals, f_locals
        except Exception:
            raise RequestError(_exc_message())
        finally:
            if f_locals is not frame.f_globals:
                self.core.locals_to_fast(frame)
        return {'result': '', 'variablesReference': 0}

    def req_completions(self, args, request):
        ctx = self._require_stop()
        frame = self._top_frame(args) if args.get('frameId') is not None else ctx.stop.frame
        text = args.get('text') or ''
        column = int(args.get('column') or len(text) + 1)
        if self._client_columns_from_1:
            column -= 1
        before = text[:max(column, 0)]
        m = re.search(r'([A-Za-z_][\w]*(?:\.[A-Za-z_]\w*)*)?\.?([A-Za-z_]\w*)?$', before)
        word = m.group(0) if m else ''
        if '.' in word:
            base, _, prefix = word.rpartition('.')
            try:
                names = dir(eval(base, frame.f_globals, frame.f_locals))
            except Exception:
                names = []
        else:
            prefix = word
            names = set(frame.f_locals) | set(frame.f_globals) | set(dir(__builtin__))
            names.update(keyword.kwlist)
        targets = []
        for name in sorted(set(names), key=presenter._name_order):
            if isinstance(name, str) and name.startswith(prefix):
                targets.append({'label': name, 'text': name,
                                'start': column - len(prefix) + (1 if self._client_columns_from_1 else 0),
                                'length': len(prefix)})
        return {'targets': targets}

    def req_exceptionInfo(self, args, request):
        ctx = self._require_stop()
        if self.thread_number(ctx.stop.tstate_id) != args.get('threadId') or \
                ctx.stop.kind != 'exception':
            raise RequestError('thread %r has not stopped at an exception' % (args.get('threadId'),))
        exc_type, exc_value, tb = ctx.stop.exc_info
        type_name = getattr(exc_type, '__name__', str(exc_type))
        full_name = presenter.type_name(exc_type) if isinstance(exc_type, type) else type_name
        if isinstance(exc_type, type):
            module = getattr(exc_type, '__module__', '')
            full_name = type_name if module in ('exceptions', '__builtin__') else \
                '%s.%s' % (module, type_name)
        message = format_exception_only(exc_type, exc_value)
        text = ''.join(traceback.format_exception(exc_type, exc_value, tb))
        mode = self.get_exception_mode()
        return {'exceptionId': full_name, 'description': message,
                'breakMode': 'always' if mode == vserver.EXC_ALWAYS else 'unhandled',
                'details': {'message': message.partition(': ')[2] or message,
                            'typeName': type_name, 'fullTypeName': full_name,
                            'stackTrace': text}}

    def req_source(self, args, request):
        ref = args.get('sourceReference') or (args.get('source') or {}).get('sourceReference')
        entry = self._sources.get(ref)
        if entry is None:
            path = (args.get('source') or {}).get('path')
            if path and os.path.isfile(path):
                entry = (path, None)
            else:
                raise RequestError('no source %r' % (ref,))
        name, module_globals = entry
        text = ''.join(linecache.getlines(name, module_globals))
        if not text:
            raise RequestError('the source of %s is not available' % name)
        return {'content': text, 'mimeType': 'text/x-python'}

    def req_modules(self, args, request):
        modules = [self.modules[n] for n in self._module_order]
        start = max(int(args.get('startModule') or 0), 0)
        count = int(args.get('moduleCount') or 0)
        chosen = modules[start:start + count] if count > 0 else modules[start:]
        return {'modules': chosen, 'totalModules': len(modules)}

    def req_loadedSources(self, args, request):
        sources = []
        if self.main_file:
            sources.append({'name': os.path.basename(self.main_file), 'path': self.main_file})
        for name in self._module_order:
            path = self.modules[name]['path']
            sources.append({'name': os.path.basename(path), 'path': path})
        return {'sources': sources}


def _no_trace(frame, event, arg):
    return _no_trace


def _is_subclass(exc_type, classes):
    try:
        return issubclass(exc_type, tuple(classes))
    except TypeError:
        return False


def _exception_class(name):
    """The exception class called `name` (a builtin or module.Class), or None."""
    if not isinstance(name, str):
        return None
    value = getattr(__builtin__, name, None)
    if value is None and '.' in name:
        module, _, attr = name.rpartition('.')
        value = getattr(sys.modules.get(module), attr, None)
    if isinstance(value, type) and issubclass(value, BaseException):
        return value
    return None


def _set_child(container, name, value):
    if isinstance(container, list):
        container[int(name)] = value
    elif isinstance(container, dict):
        for key in container:
            if presenter.preview(key, presenter.STRING_LIMIT) == name:
                container[key] = value
                return
        raise RequestError('no key %s' % name)
    elif isinstance(container, (tuple, set, frozenset)):
        raise RequestError('a %s cannot be changed' % type(container).__name__)
    else:
        setattr(container, name, value)


def _close_on_exec(sock):
    flags = fcntl.fcntl(sock.fileno(), fcntl.F_GETFD)
    fcntl.fcntl(sock.fileno(), fcntl.F_SETFD, flags | fcntl.FD_CLOEXEC)
