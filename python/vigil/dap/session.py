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
import ctypes
import fcntl
import os
import Queue
import signal
import socket
import sys
import thread
import time
import traceback

from vigil import server as vserver
from vigil.dap import capabilities as vcaps
from vigil.dap import lines as vlines
from vigil.dap.breakpoints import BreakpointRequests, is_subclass
from vigil.dap.errors import RequestError, exc_message
from vigil.dap.inspection import Handles, InspectionRequests
from vigil.dap.protocol import MessageReader, MessageWriter, read_messages, request_problem
from vigil.dap.inbox import Inbox
from vigil.dap import interrupts
from vigil.dap.tracewatch import TraceWatch
from vigil.server import format_exception_only

_SENT = object()  # a handler that answered its request itself
_ANSWERED = object()  # key marking a request already answered
_RUNNER_CODE = vserver.DebugServer.run_script.im_func.func_code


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


class StopContext(object):
    """A thread waiting in a stop callback for the client's requests."""

    def __init__(self, stop, reason, client):
        self.stop = stop
        self.reason = reason
        self.client = client          # the session's number of the client it stopped for
        self.queue = Inbox()
        self.action = None
        self.done = False


_PENDING_CALL = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)


class DapSession(BreakpointRequests, InspectionRequests, vserver.DebugServer):
    """A DebugServer that a DAP client drives."""

    def __init__(self, core_name=None, launched=False):
        self._own_idents = set([])
        vserver.DebugServer.__init__(self, core_name=core_name)
        # The session is made on the thread that runs the program: it is thread 1.
        self.main_tid = self.core.get_current_tstate_id()
        self.thread_number(self.main_tid)
        self.launched = launched      # started by the adapter's launch request
        self.pid = os.getpid()
        self.conn = None
        self.configured = False       # configurationDone received from the client
        self.finished = False
        self.stop_on_entry = False
        self.just_my_code = True
        self._lock = thread.allocate_lock()
        self._trace_lock = thread.allocate_lock()  # trace_stopped and the core's tracing
        # Held while a stopped thread carries out a queued request and while a client's
        # teardown runs: a request is carried out wholly before or not at all after it.
        self._client_lock = thread.allocate_lock()
        self._configured_latch = thread.allocate_lock()
        self._configured_latch.acquire()
        self._latch_open = False      # the latch is released once (req_configurationDone)
        self.trace_watch = TraceWatch(self)
        self.stop_ctx = None
        self._entry_pending = False   # 'entry' or 'pause': stop at the program's first line
        self._pause_pending = False
        self._seeking = {}            # tstate id -> (why it steps towards the user's code, client)
        # Which client (a number, one more after each detach) made a step or a stop
        # request: the core keeps a thread's step across a detach, and the stop it makes
        # later is not the next client's.
        self._client = 0
        self._pause_bps = {}          # (path, line) -> id of a pause's temporary breakpoint
        self._pause_locations = set()  # where the last pause put them
        self._steps = {}              # tstate id -> (action, depth, client) of a step in progress
        self.frames = Handles()
        self._frame_ids = {}
        self.values = Handles()
        self.bp_info = {}             # core breakpoint id -> BreakpointInfo
        self.file_bps = {}            # canonical path -> core ids set from that file
        self.function_bps = []
        self.exception_filters = set(['uncaught'])
        # SystemExit is passed over here rather than through the core's never-stop
        # list, which costs a type test at every exception event of the program.
        self.quiet_exit = True
        self.set_never_stop(())
        self.modules = {}             # name -> DAP module
        self._module_order = []
        self._hidden_modules = frozenset()
        self._sources = {}            # source reference -> (name, module globals)
        self._source_refs = {}
        self._lib_dirs = _stdlib_dirs()
        self._lib_cache = {}
        self._client_columns_from_1 = True
        self._pending_cb = _PENDING_CALL(self._on_main_thread)
        self._pending_work = []
        self._pending_queued = False  # our call is in the interpreter's queue
        self._interrupted = set()     # tstate ids whose stop took the program's SIGINT
        self._listener = None
        self.address = None           # (host, port) clients connect to, when listening
        self._detached = False
        self.trace_stopped = False    # the client let the program go (stop_trace)

    # ----- threads of our own

    def _mark_own_thread(self):
        self._own_idents.add(thread.get_ident())
        # The program's signals go to its own threads, as without the debugger (a
        # signal handled here while this thread queued a pending call was lost).
        interrupts.block_async_signals()
        # A trace function of its own, one that traces nothing, keeps the thread out of
        # share_trace (the core, tracing our threads too, lost the program's stops).
        self.trace_watch.original(_untraced)

    def _debug_thread_cb(self, ident):
        vserver.DebugServer._debug_thread_cb(self, ident)
        return 0 if ident in self._own_idents else 1

    def _call_on_main_thread(self, work):
        """Run `work` on the program's main thread at its next bytecode check (the core
        acts on the calling thread only: stop, start_trace). The interpreter's queue of
        pending calls is small and shared with the program's signals (a signal whose
        call finds it full is lost, and so is every later one): the session keeps at
        most one entry in it per thread asking. No lock here: the main thread may run
        the pending call while it holds any of ours."""
        self._pending_work.append(work)
        if self._pending_queued:
            return  # taken with the queued call (it clears the flag before it takes)
        self._pending_queued = True
        for _ in range(200):
            if ctypes.pythonapi.Py_AddPendingCall(self._pending_cb, None) == 0:
                return
            time.sleep(0.005)  # full for now (signals arriving), or its lock busy
        self._pending_queued = False  # the work waits for the next call

    def _on_main_thread(self, arg):
        self._pending_queued = False
        while self._pending_work:
            work = self._pending_work.pop(0)
            try:
                work()
            except KeyboardInterrupt:
                # The program's SIGINT (a socket call of ours checked the signals): it
                # goes back to the program, whose frame runs these calls.
                interrupts.give_back()
            except Exception:
                traceback.print_exc()
        return 0

    # ----- the connection

    def serve_in_background(self, sock):
        """Serve the client connected on `sock` from a thread of ours."""
        conn = Connection(sock)
        self.conn = conn
        thread.start_new_thread(self._serve_conn, (conn,))

    def _dispatch(self, request, conn=None):
        with self._lock:
            ctx = self.stop_ctx
            if ctx is not None and not ctx.done:
                ctx.queue.put((conn, request))
                return
        self._handle(request)

    def _handle_queued(self, conn, request):
        # Dropped when its client has gone: carried out after that client's teardown it
        # would act for nobody (a pause's breakpoints left to stop the next client).
        with self._client_lock:
            if conn is None or not conn.writer.closed:
                self._handle(request)

    def _client_gone(self, conn):
        if conn is not self.conn or self.finished:
            return
        self.configured = False
        # Closed first: a request being answered to it fails at once instead of
        # waiting on a client that no longer reads (it holds the lock meanwhile).
        conn.close()
        with self._client_lock:
            self._teardown(conn)

    def _teardown(self, conn):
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
        # Only now may the next client attach: its breakpoints and configuration must
        # not be undone by this teardown.
        self.conn = None

    def send_event(self, event, body=None):
        conn = self.conn
        if conn is None or os.getpid() != self.pid:
            return False
        return conn.writer.event(event, body)

    def _respond(self, request, body=None, message=None):
        request[_ANSWERED] = True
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
        except KeyboardInterrupt:
            # The program's SIGINT, its handler run by our code on its main thread: it is
            # the program's, given back when that thread runs again (see _stop).
            self._interrupted.add(self.core.get_current_tstate_id())
            if not request.get(_ANSWERED):
                self._respond(request, message='%s was interrupted by the program\'s SIGINT' % command)
        except Exception:
            # Mostly arguments of the wrong type; nothing goes to the program's stderr.
            self._respond(request, message='bad arguments for %s: %s' % (command, exc_message()))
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
            # Messages are small and each waits for an answer: without this a write
            # waits for the acknowledgement of the previous one (about 40 ms).
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.conn is not None or self.finished:
                # One client at a time. Shut down, not only closed: a frame that still
                # refers to the socket would keep it open, the client waiting forever.
                try:
                    client.shutdown(socket.SHUT_RDWR)
                except socket.error:
                    pass
                client.close()
                continue
            self._detached = False
            self.serve_in_background(client)

    def _serve_conn(self, conn):
        """Read the client's messages until it leaves (on a thread of ours)."""
        ident = thread.get_ident()
        self._mark_own_thread()
        try:
            self._read_requests(conn)
        except BaseException:
            # At interpreter exit this thread may still run while modules are torn down.
            if not self.finished:
                raise
        finally:
            # A thread the program starts later may be given the same ident: it must
            # not pass for one of ours (never debugged, never listed). No module global
            # here: at interpreter exit they may already be gone.
            self._own_idents.discard(ident)

    def _read_requests(self, conn):
        try:
            for message in read_messages(conn.reader, 'the client'):
                problem = request_problem(message)
                if problem:
                    conn.writer.response(message, message=problem)
                elif problem is None:
                    self._dispatch(message, conn)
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
        self._client += 1
        self._detached = True
        self.configured = False
        try:
            self.clear_all_breaks()
        except Exception:
            pass
        self.bp_info.clear()
        self.file_bps.clear()
        self.function_bps = []
        self._clear_pause_breaks()
        self._pause_locations = set()
        self.core.set_idle_period(0)
        self._apply_exception_filters(['uncaught'], [])
        with self._trace_lock:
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

    def _stop(self, kind, frame, exc_info, changed):
        """A core callback (see DebugServer._stop). The program's SIGINT that came while
        it ran (held through a reported stop, or raised in our code) goes back to the
        program: a KeyboardInterrupt left to the core is tripped again for the program's
        next instruction. Raised before the stop was reported, it ends the callback with
        no stepping command: the thread goes on as it was going (running or stepping),
        and the program meets its interrupt first."""
        tid = self.core.get_current_tstate_id()
        try:
            self._handle_stop(kind, frame, exc_info, changed)
        except KeyboardInterrupt:
            self._interrupted.add(tid)
        except BaseException:
            try:
                traceback.print_exc()
            finally:
                self.core.continue_run()
        if tid in self._interrupted:
            self._interrupted.discard(tid)
            if callable(signal.getsignal(signal.SIGINT)):
                raise KeyboardInterrupt  # tripped again for the program by the core

    def _step_through_internal(self, tid):
        return vserver.DebugServer._step_through_internal(self, tid) or tid in self._seeking

    def _seek(self, why):
        """Stop the calling thread at its next line in the user's code."""
        self._seeking[self.core.get_current_tstate_id()] = (why, self._client)
        self.core.stop()

    def _idle_cb(self):
        if self._pause_pending:
            self._seek('pause')

    def _pause_main(self):
        if self._pause_pending and not self.trace_stopped:
            self._seek('pause')

    def breakpoint_here(self):
        """vigil.breakpoint(): stop at the caller's next line when a client is attached."""
        if not self._attached() or self.trace_stopped:
            return
        self._seek('breakpoint')

    def on_stop(self, stop):
        if os.getpid() != self.pid:
            # A forked child: the connection belongs to the parent.
            self.core.stop_trace()
            return 'continue'
        tid = stop.tstate_id
        if self._called_by_debugger(stop.frame):
            # Library code the debugger itself runs (threading.settrace as tracing
            # starts): part of the debugger, like its own frames.
            return 'step' if tid in self._seeking else 'continue'
        seeking = self._seeking.pop(tid, None)
        if not self._attached():
            self._report_removed(stop.deleted)
            self._steps.pop(tid, None)
            return 'continue'
        step = self._steps.pop(tid, None)
        client = self._client
        # A step or stop request of a client that has gone ends here, unreported,
        # unless the present client has a reason of its own to stop.
        stale = (seeking is not None and seeking[1] != client) or (
            step is not None and step[2] != client)
        if stale:
            seeking = step = None
        elif seeking is not None:
            seeking = seeking[0]
        # Classified first: a temporary breakpoint that fired here is still the
        # client's while its stop is judged.
        reason, hit_ids, resume = self._classify(stop, seeking, step, stale)
        self._report_removed(stop.deleted)
        if reason is None:
            if step is not None and resume != 'continue':
                self._steps[tid] = step
            return resume
        # From here on the program's SIGINT waits for the program to run again: the stop
        # is reported and served whole.
        hold = interrupts.SigintHold()
        try:
            self._clear_pause_breaks()  # the pause, if one was asked for, is served
            self.core.set_idle_period(0)
            ctx = StopContext(stop, reason, client)
            with self._lock:
                if not self._attached() or self._client != client:
                    # The client left while this stop was judged, and its teardown
                    # found no stop to release: nobody would ever resume this one.
                    return 'continue'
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
        finally:
            if hold.release():
                self._interrupted.add(tid)

    def _called_by_debugger(self, frame):
        """Whether `frame` runs library code on behalf of the debugger: only library
        frames lie between it and one of the debugger's own, and that one is not the
        runner of the program."""
        while frame is not None:
            if self.is_internal(frame):
                return frame.f_code is not _RUNNER_CODE
            if not self.is_library(frame):
                return False
            frame = frame.f_back
        return False

    def _classify(self, stop, seeking, step, stale=False):
        """(reason, hit breakpoint ids, None) for a stop to report, or
        (None, [], action) for one that goes on silently."""
        if self._entry_pending and stop.tstate_id == self.runner_tid:
            reason, self._entry_pending = self._entry_pending, False
            return reason, [], None
        if stop.kind == 'exception':
            # Raised exceptions stop in every frame they pass through: with justMyCode
            # only the user's count. (Printed ones stop in the library code that prints.)
            if self._exception_wanted(stop) and not (
                    self.just_my_code and self.get_exception_mode() == vserver.EXC_ALWAYS
                    and self.is_library(stop.frame)) and not (
                    step is not None and self._caught_while_stepping(stop)):
                return 'exception', [], None
            # Not this one: the same exception reaching a frame of the user's (or a
            # later one) is a stop of its own.
            self._last_tb.pop(stop.tstate_id, None)
            return None, [], self._step_on(step, stop)
        if seeking == 'breakpoint':
            return 'breakpoint', [], None
        if seeking == 'pause' and self._pause_pending:
            return 'pause', [], None
        # Only the client's breakpoints count as such (not a pause's temporary ones).
        stop.hit = [bp for bp in stop.hit if bp.id in self.bp_info]
        stop.hit_deleted = [bp for bp in stop.hit_deleted if bp.id in self.bp_info]
        hit_ids = []
        fired = stop.kind == 'line' and (stop.hit or stop.hit_deleted)
        if fired and step is not None and not stop.hit_deleted:
            # Every arrival counts a hit, also one whose condition is false or whose
            # ignore count lets it pass: a step that lands there is still a step.
            fired = self.core.break_here(stop.frame)
        if fired:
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
            if self._pause_pending:
                return 'pause', [], None  # one of the pause's breakpoints
            if seeking is not None or stale or (
                    self.frame_path(stop.frame), stop.lineno) in self._pause_locations:
                return None, [], 'continue'  # a pause already reported elsewhere
            return 'breakpoint', [], None
        action = self._step_on(step, stop)
        if action is None:
            return 'step', [], None
        return None, [], action

    def _caught_while_stepping(self, stop):
        """A step stops at every exception event, also one the program catches: under
        the uncaught and printed filters that is only a stop when no try ... except
        of the program's lies around it (a clause of another type counts as catching:
        the exception then stops where it leaves the last of them)."""
        if self.get_exception_mode() == vserver.EXC_ALWAYS or (
                self.always_stop and is_subclass(stop.exc_info[0], self.always_stop)):
            return False
        frame = stop.frame
        while frame is not None and not self.is_internal(frame):
            if vlines.in_try_except(frame):
                return True
            frame = frame.f_back
        return False

    def _step_on(self, step, stop):
        """The action that carries a step in progress on from a stop it must not end
        at, or None when the step ends here."""
        if step is None:
            return 'continue'
        action, origin = step[:2]
        if stop.kind == 'return':
            return 'step' if action == 'step' else 'next'
        depth = frame_depth(stop.frame)
        if stop.kind == 'exception':
            return 'step' if action == 'step' else ('next' if depth <= origin else 'return')
        if self.just_my_code and self.is_library(stop.frame):
            # Stepping in goes on line by line through the library, to stop in user
            # code it calls back; the other steps leave it at once.
            return 'step' if action == 'step' else 'return'
        if action in ('next', 'step') and vlines.is_except_clause(stop.frame):
            # Over a raise the step goes on to the handler's first statement: the
            # except line itself only matches the exception.
            return action
        if action == 'next' and depth > origin:
            return 'return'
        if action == 'return' and depth >= origin:
            return 'return'
        return None

    def _wait_in_stop(self, ctx):
        while ctx.action is None:
            item = ctx.queue.get()
            if item is None:
                break
            self._handle_queued(*item)
        with self._lock:
            ctx.done = True
            self.stop_ctx = None
        # Requests that arrived after the resuming one are answered as while running.
        while True:
            try:
                item = ctx.queue.get_nowait()
            except Queue.Empty:
                break
            if item is not None:
                self._handle_queued(*item)
        self.frames.clear()
        self._frame_ids.clear()
        self.values.clear()
        action = ctx.action or 'continue'
        if action != 'continue':
            if not self._attached():
                return 'continue'  # the client that asked for the step has gone
            self._steps[ctx.stop.tstate_id] = (action, frame_depth(ctx.stop.frame), ctx.client)
        return action

    def _exception_wanted(self, stop):
        """Whether the client's exception settings ask for this stop (the core also
        stops in mode 0 at an exception about to end the program)."""
        exc_type = stop.exc_info[0]
        if self.quiet_exit and self.get_exception_mode() != vserver.EXC_ALWAYS and \
                is_subclass(exc_type, (SystemExit,)):
            return False  # the program ending through sys.exit
        if self.exception_filters:
            return True
        return bool(self.always_stop) and is_subclass(exc_type, self.always_stop)

    # ----- files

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
            self._entry_pending = 'entry'
        if self.trace_stopped and self.state == 'running':
            # A client attaching again after a detach: trace the program once more.
            self._call_on_main_thread(self._restart_trace)
        self._open_latch()
        return _SENT

    def _open_latch(self):
        """Let wait_configured return. Once: released again while wait_configured holds
        it, the waiter's own release would fail (configurationDone sent twice)."""
        with self._lock:
            if self._latch_open:
                return
            self._latch_open = True
        self._configured_latch.release()

    def _restart_trace(self):
        # Under the lock: a detach running meanwhile on the client's thread would
        # otherwise stop tracing between the check and the start, leaving the flag
        # and the core disagreeing.
        with self._trace_lock:
            if self._attached() and self.trace_stopped:
                self.trace_stopped = False
                self.core.start_trace()
                if not vserver.share_trace(os.path.dirname(self.core.__file__)):
                    self.send_event('output', {'category': 'console', 'output': (
                        'vigil: the attach helper (%s) is missing beside the core: threads '
                        'that were already running do not stop until they next import a '
                        'module\n' % vserver.ATTACH_HELPER)})

    def req_disconnect(self, args, request):
        terminate = args.get('terminateDebuggee')
        if terminate is None:
            terminate = self.launched
        if terminate:
            self._respond(request, {})
            self._terminate()
            return _SENT
        self._detach()
        # Let go before configurationDone: a program waiting for it runs now (it
        # waited for ever).
        self._open_latch()
        self._respond(request, {})
        conn = self.conn
        if conn is not None:
            conn.close()
        return _SENT

    def req_terminate(self, args, request):
        self._respond(request, {})
        self._terminate()
        return _SENT

    # ----- requests: running

    def _resume(self, args, request, action):
        ctx = self._require_stop()
        body = {'allThreadsContinued': True} if action == 'continue' else {}
        ctx.action = action
        self._respond(request, body)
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
        if self.state == 'finished':
            raise RequestError('the program has ended')
        if self.state == 'idle':
            # Asked before the program started: it stops at its first line.
            self._entry_pending = self._entry_pending or 'pause'
        self._pause_pending = True
        self._pause_locations = set()
        self.core.set_idle_period(1)
        self._call_on_main_thread(self._pause_main)
        self._place_pause_breaks()
        return {}

    def _place_pause_breaks(self):
        """Temporary breakpoints on the lines of the function each program thread is
        running: a busy thread comes back to one of them at once. (The main thread
        also stops through a pending call; the idle callback is the last resort, but
        it runs at most once in a second or two.)"""
        placed = {}
        frames = sys._current_frames()
        for ident, frame in frames.items():
            if ident in self._own_idents:
                continue
            while frame is not None and self.is_internal(frame):
                frame = frame.f_back
            if frame is None or frame.f_code.co_filename.startswith('<'):
                continue
            path = self.frame_path(frame)
            for line in vlines.code_lines(frame.f_code):
                if (path, line) in placed or (path, line) in self._pause_bps or any(
                        bp.id in self.bp_info for bp in self.breakpoints.at(path, line)):
                    continue  # a breakpoint of the client's is there already
                self._pause_locations.add((path, line))
                placed[(path, line)] = self.core.set_break(path, line, 1, 1, None, 0)
        del frames
        with self._lock:
            if self._pause_pending:
                self._pause_bps.update(placed)
                placed = {}
        for path, line in placed:
            # The pause was served while they were being placed.
            self.core.clear_breaks(path, line)

    def _drop_pause_break(self, path, line):
        """Before a client's breakpoint goes where a pause's temporary one is: the
        core clears a location as a whole."""
        if self._pause_bps.pop((path, line), None) is not None:
            self.core.clear_breaks(path, line)

    def _clear_pause_breaks(self):
        with self._lock:
            self._pause_pending = False
            pause_bps, self._pause_bps = self._pause_bps, {}
        for (path, line), bp_id in pause_bps.items():
            self.core.clear_breaks(path, line)
        for bp in self.breakpoints.sorted():
            if bp.id not in self.bp_info:
                # Taken into the table from a stop's changed list: not the client's.
                self.breakpoints.remove(bp.id)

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

def _no_trace(frame, event, arg):
    return _no_trace


def _untraced(frame, event, arg):
    return None


def _close_on_exec(sock):
    flags = fcntl.fcntl(sock.fileno(), fcntl.F_GETFD)
    fcntl.fcntl(sock.fileno(), fcntl.F_SETFD, flags | fcntl.FD_CLOEXEC)
