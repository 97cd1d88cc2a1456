"""The terminal debugger for a program vigil attached to by process id.

The program runs the debug server vigil.inject started in it; this front end is a
Debug Adapter Protocol client of that server with the terminal debugger's commands.
The program keeps running after attaching: `pause` or a breakpoint stops it, and a
command that resumes it waits for the next stop. `detach` (also `quit` and the end of
the command input) leaves it running untraced.
"""
import linecache
import os
import sys

from vigil.cli import CommandError, CommandLoop, display_path, fresh_line, source_line
from vigil.dapclient import DapClient, DapError

RESUME_REQUESTS = {'continue': 'continue', 'c': 'continue', 'cont': 'continue',
                   'step': 'stepIn', 's': 'stepIn', 'next': 'next', 'n': 'next',
                   'return': 'stepOut', 'r': 'stepOut'}
ALIASES = ('Short forms: s step, n next, r return, c continue, b break, cl clear, w/bt where,\n'
           'u up, d down, l list, p print, q quit (detaches).\n'
           '!statement runs a Python statement in the selected frame.')


class RemoteDebugger(CommandLoop):
    """Terminal commands over a DapClient connected to a listening program."""

    def __init__(self, client, stdin=None, stdout=None, interactive=None):
        CommandLoop.__init__(self, stdin=stdin, stdout=stdout, interactive=interactive)
        self.client = client
        self.seen = 0              # events handled so far
        self.stopped_thread = None
        self.selected_thread = None
        self.frames = []           # stack of the selected thread, newest first
        self.curindex = 0
        self.breakpoints = {}      # file -> [(line, condition)] as last sent
        self.numbers = {}          # (file, line) -> breakpoint id from the server
        self.thread_names = {}     # id -> name, as of the last stop
        self.ended = False
        self.detached = False

    # ----- the session

    def start(self):
        """Handshake: the program goes on running after it."""
        self.client.request('initialize', {'clientID': 'vigil-terminal', 'adapterID': 'vigil',
                                           'linesStartAt1': True, 'columnsStartAt1': True,
                                           'pathFormat': 'path'})
        attach = self.client.send('attach', {})
        index, _ = self.client.wait_event('initialized')
        self.client.request('configurationDone')
        self.client.response(attach)
        self.seen = index + 1

    def loop(self):
        while not self.ended and not self.detached:
            if not self.run_next_command():
                self.message('End of command input: detaching.')
                self.do_detach('')

    def run_command(self, line):
        try:
            if self.stopped_thread is None:
                self.wait_for_stop(0)  # a stop or the end that came while at the prompt
                if self.stopped_thread is not None and line.split()[:1] in (['c'], ['cont'], ['continue']):
                    # `continue` typed while the program ran waits for its next stop:
                    # the one that came meanwhile, now shown, is that stop.
                    return
            if self.ended:
                return
            CommandLoop.run_command(self, line)
        except DapError, exc:
            self.error(str(exc))
            if self.client.closed:
                self.message('The connection to the program is lost.')
                self.ended = True

    def wait_for_stop(self, timeout=3600 * 24):
        """Wait for the program to stop or end; ^C pauses it, a second ^C gives the
        prompt back while it runs."""
        interrupts = 0
        while True:
            try:
                index, event = self.client.wait_event(('stopped', 'terminated', 'exited'),
                                                      timeout=timeout, since=self.seen)
            except DapError:
                if self.client.closed:
                    raise
                return  # not within `timeout`
            except KeyboardInterrupt:
                interrupts += 1
                if interrupts > 1:
                    self.message('--the program runs on; `pause` stops it--')
                    return
                self.message('--pausing the program (^C again to stop waiting)--')
                self.client.send('pause', {'threadId': 1})  # its answer is not waited for
                continue
            self._print_output(index)
            self.seen = index + 1
            if event['event'] == 'stopped':
                self.show_stop(event.get('body') or {})
                return
            if event['event'] in ('terminated', 'exited'):
                self.message('The program ended.')
                self.ended = True
                return

    def _print_output(self, upto):
        for event in self.client.events[self.seen:upto]:
            if event.get('event') == 'output':
                body = event.get('body') or {}
                if body.get('category') in ('console', 'important'):
                    self.stdout.write(body.get('output', ''))

    def show_stop(self, body):
        fresh_line(self.stdout)
        self.stopped_thread = self.selected_thread = body.get('threadId')
        reason = body.get('reason')
        if reason == 'breakpoint':
            ids = body.get('hitBreakpointIds') or []
            self.message(', '.join('Breakpoint %d hit' % i for i in ids) or 'Breakpoint hit')
        elif reason == 'exception':
            self.message('Exception: %s' % body.get('description', body.get('text', '')))
        elif reason == 'pause':
            self.message('Paused')
        self.thread_names = dict((t.get('id'), t.get('name')) for t in
                                 self.client.request('threads').get('threads') or [])
        self._load_stack()
        if self.frames:
            self.show_frame(self.frames[0])

    def _load_stack(self):
        reply = self.client.request('stackTrace', {'threadId': self.selected_thread})
        self.frames = reply.get('stackFrames') or []
        self.curindex = 0

    def _require_stop(self):
        if self.stopped_thread is None:
            raise CommandError('the program is running: `pause` stops it')

    @property
    def curframe(self):
        self._require_stop()
        if not self.frames:
            raise CommandError('the selected thread has no Python frames')
        return self.frames[self.curindex]

    def location(self, frame):
        path = (frame.get('source') or {}).get('path') or '<unknown>'
        return '%s:%d in %s()' % (display_path(path), frame.get('line', 0), frame.get('name'))

    def show_frame(self, frame, marker='>'):
        where = self.location(frame)
        if len(self.thread_names) > 1:
            where += '  [thread %d (%s)]' % (self.selected_thread,
                                             self.thread_names.get(self.selected_thread))
        self.message('%s %s' % (marker, where))
        text = self._source(frame)
        if text:
            self.message('%5d ->  %s' % (frame.get('line', 0), text))

    def _source(self, frame):
        path = (frame.get('source') or {}).get('path')
        return source_line(path, frame.get('line', 0)) if path else ''

    # ----- resuming and stopping

    def _resume(self, request):
        if request == 'continue' and self.stopped_thread is None:
            self.wait_for_stop()  # running already: wait for it to stop
            return
        self._require_stop()
        self.client.request(request, {'threadId': self.stopped_thread})
        self.stopped_thread = None
        self.frames = []
        self.wait_for_stop()

    def do_step(self, arg):
        """step (s): run to the next line, stepping into called functions."""
        self._resume('stepIn')
    do_s = do_step

    def do_next(self, arg):
        """next (n): run to the next line of this function, stepping over calls."""
        self._resume('next')
    do_n = do_next

    def do_return(self, arg):
        """return (r): run until the current function returns (step out)."""
        self._resume('stepOut')
    do_r = do_return

    def do_continue(self, arg):
        """continue (c): run until a breakpoint or `pause` (^C) stops the program."""
        self._resume('continue')
    do_c = do_cont = do_continue

    def do_pause(self, arg):
        """pause: stop the running program where it is."""
        if self.stopped_thread is not None:
            raise CommandError('the program is already stopped')
        self.client.request('pause', {'threadId': 1})
        self.wait_for_stop()

    def do_detach(self, arg):
        """detach: leave the program running on its own, untraced."""
        if not self.client.closed:
            self.client.request('disconnect', {'terminateDebuggee': False})
        self.message('Detached: the program goes on.')
        self.detached = True

    def do_quit(self, arg):
        """quit (q): detach; an attached program is never ended by the debugger."""
        self.do_detach(arg)
    do_q = do_exit = do_EOF = do_quit

    # ----- breakpoints

    def _location(self, text):
        """'[file:]line' -> (absolute file, line)."""
        fname, sep, line = text.strip().rpartition(':')
        try:
            lineno = int(line)
        except ValueError:
            raise CommandError('give [file:]line')
        if sep:
            path = os.path.abspath(fname.strip())
            if not os.path.isfile(path):
                raise CommandError('no such file: %s' % fname.strip())
        else:
            path = (self.curframe.get('source') or {}).get('path')
        if not linecache.getline(path, lineno):
            raise CommandError('%s has no line %d' % (display_path(path), lineno))
        return path, lineno

    def _send_breakpoints(self, path):
        entries = self.breakpoints.get(path, [])
        args = []
        for line, cond in entries:
            entry = {'line': line}
            if cond:
                entry['condition'] = cond
            args.append(entry)
        reply = self.client.request('setBreakpoints', {'source': {'path': path},
                                                       'breakpoints': args})
        for (line, cond), bp in zip(entries, reply.get('breakpoints') or []):
            self.numbers[(path, line)] = bp.get('id')
            if not bp.get('verified', True):
                self.message('Breakpoint at %s:%d is not on code: %s'
                             % (display_path(path), line, bp.get('message', '')))
        if not entries:
            self.breakpoints.pop(path, None)

    def do_break(self, arg):
        """break (b) [file:]line [, condition]: set a breakpoint; alone: list them."""
        if not arg.strip():
            for path in sorted(self.breakpoints):
                for line, cond in self.breakpoints[path]:
                    self.message('%-4s %s:%d%s' % (self.numbers.get((path, line), '?'),
                                                   display_path(path), line,
                                                   '  if ' + cond if cond else ''))
            if not self.breakpoints:
                self.message('No breakpoints.')
            return
        text, _, cond = arg.partition(',')
        path, line = self._location(text)
        cond = cond.strip() or None
        entries = [e for e in self.breakpoints.get(path, []) if e[0] != line]
        self.breakpoints[path] = entries + [(line, cond)]
        self._send_breakpoints(path)
        self.message('Breakpoint %s at %s:%d%s' % (self.numbers.get((path, line), '?'),
                                                   display_path(path), line,
                                                   ' if ' + cond if cond else ''))
    do_b = do_break

    def do_clear(self, arg):
        """clear (cl) [id ... | file:line]: delete breakpoints (no argument: all)."""
        if not arg.strip():
            targets = [(p, l) for p in self.breakpoints for l, c in self.breakpoints[p]]
        elif ':' in arg:
            targets = [self._location(arg)]
        else:
            by_id = dict((str(v), k) for k, v in self.numbers.items())
            try:
                targets = [by_id[word] for word in arg.split()]
            except KeyError, exc:
                raise CommandError('no breakpoint number %s' % exc.args[0])
        for path, line in targets:
            entries = self.breakpoints.get(path, [])
            if not any(e[0] == line for e in entries):
                raise CommandError('no breakpoint at %s:%d' % (display_path(path), line))
            self.breakpoints[path] = [e for e in entries if e[0] != line]
            self._send_breakpoints(path)
            self.message('Deleted breakpoint %s at %s:%d'
                         % (self.numbers.pop((path, line), '?'), display_path(path), line))
    do_cl = do_clear

    # ----- the stack and values

    def do_where(self, arg):
        """where (w, bt): the selected thread's stack, the newest frame last."""
        self._require_stop()
        for i in reversed(range(len(self.frames))):
            frame = self.frames[i]
            self.message('%s %s' % ('>' if i == self.curindex else ' ', self.location(frame)))
            text = self._source(frame)
            if text:
                self.message('      %s' % text.strip())
    do_w = do_bt = do_where

    def _move(self, delta, arg):
        self._require_stop()
        try:
            count = int(arg) if arg.strip() else 1
        except ValueError:
            raise CommandError('bad count: %s' % arg)
        target = self.curindex + delta * count
        if target >= len(self.frames):
            raise CommandError('oldest frame')
        if target < 0:
            raise CommandError('newest frame')
        self.curindex = target
        self.show_frame(self.curframe)

    def do_up(self, arg):
        """up (u) [count]: select the calling frame."""
        self._move(1, arg)
    do_u = do_up

    def do_down(self, arg):
        """down (d) [count]: select the frame called from the selected one."""
        self._move(-1, arg)
    do_d = do_down

    def do_list(self, arg):
        """list (l): the source around the selected line."""
        frame = self.curframe
        path = (frame.get('source') or {}).get('path')
        current = frame.get('line', 0)
        for lineno in range(max(1, current - 5), current + 6):
            text = linecache.getline(path, lineno) if path else ''
            if not text:
                break
            self.message('%5d %s %s' % (lineno, '->' if lineno == current else '  ',
                                        text.rstrip('\r\n')))
    do_l = do_list

    def _evaluate(self, text):
        return self.client.request('evaluate', {'expression': text, 'context': 'repl',
                                                'frameId': self.curframe.get('id')})

    def do_print(self, arg):
        """print (p) expression: evaluate in the selected frame and show the value."""
        if not arg.strip():
            raise CommandError('usage: print expression')
        self.message(self._evaluate(arg).get('result', ''))
    do_p = do_print

    def default(self, line):
        if line.startswith('!'):
            result = self._evaluate(line[1:]).get('result')
            if result:
                self.message(result)
            return
        self.error('unknown command: %s (use !statement to run Python code)' % line.split()[0])

    # ----- threads

    def do_threads(self, arg):
        """threads: list the program's threads; * marks the selected one."""
        for thread in self.client.request('threads').get('threads') or []:
            tid = thread.get('id')
            state = 'stopped' if tid == self.stopped_thread else ''
            self.message('%s %-3d %-16s %s' % ('*' if tid == self.selected_thread else ' ',
                                               tid, thread.get('name'), state))

    def do_thread(self, arg):
        """thread [number]: select a thread to inspect (where, up, down, print)."""
        self._require_stop()
        if not arg.strip():
            self.message('Selected: thread %s' % self.selected_thread)
            return
        try:
            number = int(arg)
        except ValueError:
            raise CommandError('usage: thread [number]')
        previous = self.selected_thread
        self.selected_thread = number
        try:
            self._load_stack()
        except DapError, exc:
            self.selected_thread = previous
            self._load_stack()
            raise CommandError('thread %d: %s' % (number, exc))
        if self.frames:
            self.show_frame(self.frames[0])

    def do_help(self, arg):
        """help [command]: list the commands, or describe one."""
        CommandLoop.do_help(self, arg)
        if not arg.strip():
            self.message(ALIASES)
    do_h = do_help

    def get_names(self):
        aliases = set(['do_s', 'do_n', 'do_r', 'do_c', 'do_cont', 'do_q', 'do_exit', 'do_b',
                       'do_cl', 'do_w', 'do_bt', 'do_u', 'do_d', 'do_l', 'do_p', 'do_h',
                       'do_EOF'])
        return [n for n in dir(self.__class__) if n not in aliases]


def run(host, port, pid, stdin=None, interactive=None, out=None):
    """Attach the terminal to the server at host:port; returns the exit status."""
    out = out or sys.stdout
    client = DapClient.connect(host, port)
    debugger = RemoteDebugger(client, stdin=stdin, stdout=out, interactive=interactive)
    try:
        debugger.start()
        debugger.message('Attached to process %d: it is running. `pause` (or ^C) stops it, '
                         '`break` sets breakpoints, `detach` leaves it running.' % pid)
        debugger.loop()
    finally:
        client.close()
    return 0
