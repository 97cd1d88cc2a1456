"""The terminal debugger: pdb-like commands over vigil.server.DebugServer.

Run as `python2.7 -m vigil [options] script [args]`. Every stop shows file:line and
the source line, then reads commands until one of them resumes the program. Commands
come from the terminal, or from a file (-x FILE) or standard input when there is no
terminal, so sessions can be scripted.
"""
import cmd
import inspect
import linecache
import optparse
import os
import sys
import traceback
import types

from vigil import server as vserver
from vigil.server import frame_lineno, format_exception_only

USAGE = '%prog [options] script [args...]'
PROMPT = '(vigil) '
ALIASES = ('Short forms: s step, n next, r return, c continue, b break, cl clear, w/bt where,\n'
           'u up, d down, l list, p print, a args, exc exceptions, q quit.\n'
           '!statement runs a Python statement in the selected frame.')
# Commands that need no stopped program: a command file's leading ones take effect
# before the program starts.
SETUP_COMMANDS = frozenset(['break', 'b', 'tbreak', 'clear', 'cl', 'disable', 'enable',
                            'ignore', 'condition', 'exceptions', 'exc', 'help', 'h'])
STARTING_COMMANDS = frozenset(['continue', 'c', 'cont'])


def display_path(path):
    """A path relative to the working directory when it lies below it."""
    if path.startswith('<'):
        return path
    cwd = os.getcwd()
    try:
        rel = os.path.relpath(path, cwd)
    except ValueError:
        return path
    if rel.startswith(os.pardir + os.sep) or rel == os.pardir:
        return path
    return rel


def source_line(filename, lineno):
    return linecache.getline(filename, lineno).rstrip('\r\n')


def fresh_line(stream):
    """End a line the program's print statement left open (as the interpreter does
    before it prints a traceback)."""
    if getattr(stream, 'softspace', 0):
        stream.write('\n')
        stream.softspace = 0


def is_code_line(text):
    stripped = text.strip()
    return bool(stripped) and not stripped.startswith('#')


class CommandError(Exception):
    """A command could not be carried out; the message is shown as it stands."""


class CommandLoop(cmd.Cmd):
    """Reads commands from the terminal (with line editing), or from a command file or
    piped input, echoing those; runs them, showing CommandError as a message."""

    prompt = PROMPT
    doc_header = 'Commands (type help <command>):'

    def __init__(self, stdin=None, stdout=None, interactive=None):
        cmd.Cmd.__init__(self, stdin=stdin, stdout=stdout)
        if interactive is None:
            interactive = stdin is None and sys.stdin.isatty()
        self.interactive = interactive
        self.use_rawinput = interactive
        self.lastcmd = ''
        self.pending_line = None  # read ahead, run as the next command
        if interactive:
            self._setup_readline()

    def message(self, text=''):
        self.stdout.write(text + '\n')
        self.stdout.flush()

    def error(self, text):
        self.message('*** ' + text)

    def run_next_command(self):
        """Read one command and run it; False at the end of the input."""
        try:
            line = self.read_command()
        except KeyboardInterrupt:
            self.message('--KeyboardInterrupt--')
            return True
        if line is None:
            return False
        self.run_command(line)
        return True

    def run_command(self, line):
        try:
            self.onecmd(line)
        except KeyboardInterrupt:
            self.message('--KeyboardInterrupt--')
        except CommandError, exc:
            self.error(str(exc))
        except Exception:
            self.error('internal error in the command:')
            traceback.print_exc(file=self.stdout)

    def read_command(self):
        """The next command line, or None at the end of input."""
        if self.use_rawinput:
            try:
                return raw_input(self.prompt)
            except EOFError:
                self.message()
                return None
        line = self._scripted_line()
        if line is None:
            if self.stdin is not sys.stdin and sys.stdin.isatty():
                # The command file is done: go on at the terminal.
                self.interactive = self.use_rawinput = True
                self._setup_readline()
                return self.read_command()
            return None
        self._echo(line)
        return line

    def _scripted_line(self):
        """The next command of a command file or piped input (blank lines and comments
        skipped), or None at its end."""
        if self.pending_line is not None:
            line, self.pending_line = self.pending_line, None
            return line
        while True:
            line = self.stdin.readline()
            if not line:
                return None
            line = line.rstrip('\r\n')
            if line.strip() and not line.lstrip().startswith('#'):
                return line

    def _echo(self, line):
        self.stdout.write(self.prompt + line + '\n')
        self.stdout.flush()

    def _setup_readline(self):
        try:
            import readline
        except ImportError:
            return
        readline.set_completer(self.complete)
        readline.parse_and_bind('tab: complete')

    def emptyline(self):
        if self.interactive and self.lastcmd:
            return self.onecmd(self.lastcmd)


class Debugger(CommandLoop):
    """Reads commands at every stop of the program run by `server`."""

    def __init__(self, server, stdin=None, stdout=None, interactive=None):
        CommandLoop.__init__(self, stdin=stdin, stdout=stdout, interactive=interactive)
        self.server = server
        server.on_stop = self.on_stop
        self.resume_action = None
        self.stop = None
        self.stack = []
        self.curindex = 0
        self.selected_tid = None
        self.last_stop_tid = None
        self.list_next = None

    # ----- the stop loop

    def on_stop(self, stop):
        self.stop = stop
        self.resume_action = None
        self.selected_tid = stop.tstate_id
        self._select_stack(stop.frame)
        self.show_stop(stop)
        self.last_stop_tid = stop.tstate_id
        while self.resume_action is None:
            if not self.run_next_command():
                self.message('End of command input: quitting.')
                self.server.quit(0)
        self.stop = None
        return self.resume_action

    def run_setup_commands(self):
        """Carry out the configuring commands at the head of a command file before the
        program starts: without a first stop (--no-stop) nothing else would read them
        before the breakpoints they set are passed. A leading `continue` only starts
        the program; the first other command waits for the first stop."""
        if self.use_rawinput:
            return
        while True:
            line = self._scripted_line()
            if line is None:
                return
            name = self.parseline(line)[0]
            if name in STARTING_COMMANDS:
                self._echo(line)
                return
            if name not in SETUP_COMMANDS:
                self.pending_line = line
                return
            self._echo(line)
            self.run_command(line)

    def default(self, line):
        if line.startswith('!'):
            return self.do_exec(line[1:])
        self.error('unknown command: %s (use !statement to run Python code)' % line.split()[0])

    def _select_stack(self, frame):
        self.stack = self.server.user_stack(frame) or [frame]
        self.curindex = len(self.stack) - 1
        self.list_next = None

    @property
    def curframe(self):
        return self.stack[self.curindex]

    # ----- showing locations

    def location(self, frame):
        return '%s:%d in %s()' % (display_path(self.server.frame_path(frame)),
                                  frame_lineno(frame), frame.f_code.co_name)

    def thread_label(self, tid):
        number = self.server.thread_number(tid)
        name = None
        if self.stop is not None and tid == self.stop.tstate_id:
            name = self.stop.thread.name
        else:
            for num, t, tname, _ in self.server.threads():
                if t == tid:
                    name = tname
        return 'thread %d%s' % (number, ' (%s)' % name if name else '')

    def show_frame(self, frame, marker='>'):
        where = self.location(frame)
        if self.selected_tid is not None and self.selected_tid != self.server.runner_tid:
            where += '  [%s]' % self.thread_label(self.selected_tid)
        self.message('%s %s' % (marker, where))
        lineno = frame_lineno(frame)
        text = source_line(frame.f_code.co_filename, lineno)
        if text:
            self.message('%5d ->  %s' % (lineno, text))

    def show_stop(self, stop):
        fresh_line(self.stdout)
        for bp in stop.deleted:
            if bp in stop.hit_deleted:
                self.message('Temporary breakpoint %d hit (now deleted)' % bp.id)
            else:
                self.message('Deleted temporary breakpoint %d' % bp.id)
        if stop.kind == 'line':
            for bp in stop.hit:
                self.message('Breakpoint %d hit' % bp.id)
                self._check_condition(bp, stop.frame)
        elif stop.kind == 'return':
            self.message('--Return--')
        elif stop.kind == 'exception':
            exc_type, exc_value, tb = stop.exc_info
            self.message('Exception: %s' % format_exception_only(exc_type, exc_value))
            raised = tb
            while raised is not None and raised.tb_next is not None:
                raised = raised.tb_next
            if raised is not None and raised.tb_frame is not stop.frame:
                f = raised.tb_frame
                self.message('  raised at %s:%d in %s()' % (
                    display_path(self.server.frame_path(f)), raised.tb_lineno, f.f_code.co_name))
        self.show_frame(stop.frame)

    def _check_condition(self, bp, frame):
        """A condition that raises stops the program silently in the core; say why."""
        if not bp.cond:
            return
        try:
            eval(bp.cond, frame.f_globals, frame.f_locals)
        except Exception:
            exc_type, exc_value = sys.exc_info()[:2]
            self.message('  (the condition of breakpoint %d raised %s)'
                         % (bp.id, format_exception_only(exc_type, exc_value)))

    # ----- resuming

    def _resume(self, action):
        self.resume_action = action

    def do_step(self, arg):
        """step (s): run to the next line, stepping into called functions."""
        self._resume('step')
    do_s = do_step

    def do_next(self, arg):
        """next (n): run to the next line of this function, stepping over calls."""
        self._resume('next')
    do_n = do_next

    def do_return(self, arg):
        """return (r): run until the current function returns (step out)."""
        self._resume('return')
    do_r = do_return

    def do_continue(self, arg):
        """continue (c): run until a breakpoint or an exception stops the program."""
        self._resume('continue')
    do_c = do_cont = do_continue

    def do_quit(self, arg):
        """quit (q): end the program and the debugger."""
        self.message('Quit: the program is terminated.')
        self.server.quit(0)
    do_q = do_exit = do_quit

    def do_EOF(self, arg):
        """EOF: as quit."""
        self.message()
        self.do_quit(arg)

    # ----- breakpoints

    def _resolve_file(self, name):
        """A file named by the user: as given, or next to the script, or on sys.path."""
        candidates = [name]
        if not os.path.isabs(name):
            if self.server.main_file:
                candidates.append(os.path.join(os.path.dirname(self.server.main_file), name))
            candidates.extend(os.path.join(d or os.curdir, name) for d in sys.path)
        for c in candidates:
            if os.path.isfile(c):
                return os.path.abspath(c)
            if not c.endswith('.py') and os.path.isfile(c + '.py'):
                return os.path.abspath(c + '.py')
        raise CommandError('no such file: %s' % name)

    def _function_location(self, name):
        """(file, line of the first statement) of a function: an object named in the
        selected frame's scope, else a def of that name in the current file."""
        scope = {}
        if self.stack:
            scope.update(self.curframe.f_globals)
            scope.update(self.curframe.f_locals)
        try:
            func = eval(name, scope)
        except Exception:
            func = None
        func = getattr(func, 'im_func', func)
        code = getattr(func, 'func_code', None)
        if code is None:
            code = self._find_def(name.rpartition('.')[2])
        return os.path.abspath(code.co_filename), vserver.code_line_at(code, 0)

    def _find_def(self, name):
        """The code object of the first function `name` defined in the current file."""
        if self.stack:
            filename = self.server.frame_path(self.curframe)
        else:
            filename = self.server.main_file
        try:
            source = open(filename, 'rU').read()
            pending = [compile(source, filename, 'exec')]
        except (IOError, TypeError, SyntaxError):
            pending = []
        found = []
        while pending:
            code = pending.pop()
            for const in code.co_consts:
                if isinstance(const, type(code)):
                    if const.co_name == name:
                        found.append((const.co_firstlineno, const))
                    pending.append(const)
        if not found:
            raise CommandError('no function or line named %s' % name)
        return min(found)[1]

    def _parse_location(self, text):
        """'[file:]line' or a function name -> (file, line)."""
        text = text.strip()
        if not text:
            raise CommandError('a location is needed: [file:]line or a function name')
        if ':' in text:
            fname, _, line = text.rpartition(':')
            filename = self._resolve_file(fname.strip())
        else:
            line = text
            filename = None
        try:
            lineno = int(line)
        except ValueError:
            if filename is None:
                return self._function_location(text)
            raise CommandError('bad line number: %s' % line)
        if filename is None:
            if self.stack:
                filename = self.server.frame_path(self.curframe)
            elif self.server.main_file:
                filename = self.server.main_file
            else:
                raise CommandError('no current file: give file:line')
        text = linecache.getline(filename, lineno)
        if not text:
            raise CommandError('%s has no line %d' % (display_path(filename), lineno))
        if not is_code_line(text):
            raise CommandError('line %d of %s is blank or a comment'
                               % (lineno, display_path(filename)))
        return filename, lineno

    def _set_break(self, arg, temporary):
        if not arg.strip():
            self.list_breakpoints()
            return
        text, sep, cond = arg.partition(',')
        cond = cond.strip() or None
        if cond:
            try:
                compile(cond, '<condition>', 'eval')
            except SyntaxError, exc:
                raise CommandError('bad condition %r: %s' % (cond, exc.msg))
        filename, lineno = self._parse_location(text)
        bp, replaced = self.server.set_break(filename, lineno, cond=cond, temporary=temporary)
        kind = 'Temporary breakpoint' if temporary else 'Breakpoint'
        text = '%s %d at %s:%d' % (kind, bp.id, display_path(bp.filename), bp.lineno)
        if cond:
            text += ' if %s' % cond
        if replaced:
            text += ' (replaces %s)' % ', '.join('breakpoint %d' % r.id for r in replaced)
        self.message(text)

    def do_break(self, arg):
        """break (b) [file:]line [, condition] | function
        Set a breakpoint. Without an argument, list the breakpoints."""
        self._set_break(arg, False)
    do_b = do_break

    def do_tbreak(self, arg):
        """tbreak [file:]line [, condition] | function
        Set a temporary breakpoint: it is removed when it first stops the program."""
        self._set_break(arg, True)

    def list_breakpoints(self):
        bps = self.server.breakpoints.sorted()
        if not bps:
            self.message('No breakpoints.')
            return
        self.message('Num  Type   Enb  Where                            Hits  Ignore  Condition')
        for bp in bps:
            where = '%s:%d' % (display_path(bp.filename), bp.lineno)
            self.message('%-4d %-6s %-4s %-32s %4d  %6d  %s' % (
                bp.id, 'temp' if bp.temporary else 'keep', 'yes' if bp.enabled else 'no',
                where, bp.hit_count, bp.ignore_count, bp.cond or ''))

    def _bp_ids(self, arg):
        ids = []
        for word in arg.replace(',', ' ').split():
            try:
                ids.append(int(word))
            except ValueError:
                raise CommandError('not a breakpoint number: %s' % word)
        for bp_id in ids:
            if self.server.breakpoints.get(bp_id) is None:
                raise CommandError('no breakpoint number %d' % bp_id)
        return ids

    def do_clear(self, arg):
        """clear (cl) [id ... | file:line]
        Delete breakpoints by number or location; without an argument, all of them."""
        arg = arg.strip()
        if not arg:
            removed = self.server.clear_all_breaks()
        elif ':' in arg:
            filename, lineno = self._parse_location(arg)
            removed = self.server.clear_breaks_at(filename, lineno)
            if not removed:
                raise CommandError('no breakpoint at %s:%d' % (display_path(filename), lineno))
        else:
            removed = [self.server.clear_break(i) for i in self._bp_ids(arg)]
        for bp in removed:
            self.message('Deleted breakpoint %d at %s:%d'
                         % (bp.id, display_path(bp.filename), bp.lineno))
    do_cl = do_clear

    def do_disable(self, arg):
        """disable id ...: disable breakpoints (they neither stop nor count hits)."""
        for bp_id in self._bp_ids(arg) or self._need_ids():
            self.server.enable_break(bp_id, False)
            self.message('Disabled breakpoint %d' % bp_id)

    def do_enable(self, arg):
        """enable id ...: enable breakpoints."""
        for bp_id in self._bp_ids(arg) or self._need_ids():
            self.server.enable_break(bp_id, True)
            self.message('Enabled breakpoint %d' % bp_id)

    def _need_ids(self):
        raise CommandError('give one or more breakpoint numbers')

    def do_ignore(self, arg):
        """ignore id count: pass over the next `count` hits of a breakpoint."""
        words = arg.split()
        if len(words) != 2:
            raise CommandError('usage: ignore id count')
        bp_id = self._bp_ids(words[0])[0]
        try:
            count = int(words[1])
        except ValueError:
            raise CommandError('bad count: %s' % words[1])
        if count < 0:
            raise CommandError('the count must not be negative')
        self.server.ignore_break(bp_id, count)
        self.message('Breakpoint %d will ignore its next %d hit%s'
                     % (bp_id, count, '' if count == 1 else 's'))

    def do_condition(self, arg):
        """condition id [expression]: set a breakpoint's condition, or remove it."""
        words = arg.split(None, 1)
        if not words:
            raise CommandError('usage: condition id [expression]')
        bp_id = self._bp_ids(words[0])[0]
        cond = words[1].strip() if len(words) > 1 else None
        if cond:
            try:
                compile(cond, '<condition>', 'eval')
            except SyntaxError, exc:
                raise CommandError('bad condition %r: %s' % (cond, exc.msg))
        self.server.condition_break(bp_id, cond)
        if cond:
            self.message('Breakpoint %d stops only if %s' % (bp_id, cond))
        else:
            self.message('Breakpoint %d is now unconditional' % bp_id)

    # ----- the stack

    def do_where(self, arg):
        """where (w, bt): show the stack of the selected thread, the newest frame last."""
        for i, frame in enumerate(self.stack):
            marker = '>' if i == self.curindex else ' '
            self.message('%s %s' % (marker, self.location(frame)))
            text = source_line(frame.f_code.co_filename, frame_lineno(frame))
            if text:
                self.message('      %s' % text.strip())
    do_w = do_bt = do_where

    def _move(self, delta, arg):
        count = 1
        if arg.strip():
            try:
                count = int(arg)
            except ValueError:
                raise CommandError('bad count: %s' % arg)
        target = self.curindex + delta * count
        if target < 0:
            raise CommandError('oldest frame')
        if target >= len(self.stack):
            raise CommandError('newest frame')
        self.curindex = target
        self.list_next = None
        self.show_frame(self.curframe)

    def do_up(self, arg):
        """up (u) [count]: select the calling frame."""
        self._move(-1, arg)
    do_u = do_up

    def do_down(self, arg):
        """down (d) [count]: select the frame called from the selected one."""
        self._move(1, arg)
    do_d = do_down

    def do_list(self, arg):
        """list (l) [first[, last]]: show source around the selected line; again to go on."""
        frame = self.curframe
        filename = frame.f_code.co_filename
        current = frame_lineno(frame)
        arg = arg.strip()
        if arg:
            parts = [p.strip() for p in arg.split(',')]
            try:
                first = int(parts[0])
                last = int(parts[1]) if len(parts) > 1 and parts[1] else None
            except ValueError:
                raise CommandError('usage: list [first[, last]]')
            if last is None:
                first, last = max(1, first - 5), first + 5
        elif self.list_next is not None:
            first = self.list_next
            last = first + 10
        else:
            first = max(1, current - 5)
            last = first + 10
        path = self.server.frame_path(frame)
        bp_lines = set(bp.lineno for bp in self.server.breakpoints.sorted()
                       if vserver.canonical_path(bp.filename) == path)
        shown = False
        for lineno in range(first, last + 1):
            text = linecache.getline(filename, lineno)
            if not text:
                break
            mark = ('B' if lineno in bp_lines else ' ') + ('->' if lineno == current else '  ')
            self.message('%5d %s %s' % (lineno, mark, text.rstrip('\r\n')))
            shown = True
        if not shown:
            self.message('[end of file]')
        self.list_next = last + 1
    do_l = do_list

    # ----- values

    def _eval(self, expr):
        frame = self.curframe
        return eval(expr, frame.f_globals, frame.f_locals)

    def do_print(self, arg):
        """print (p) expression: evaluate in the selected frame and show the value."""
        if not arg.strip():
            raise CommandError('usage: print expression')
        try:
            value = self._eval(arg)
        except Exception:
            exc_type, exc_value = sys.exc_info()[:2]
            self.error(format_exception_only(exc_type, exc_value))
            return
        self.message(repr(value))
    do_p = do_print

    def do_args(self, arg):
        """args (a): show the arguments of the selected frame's function."""
        frame = self.curframe
        code = frame.f_code
        count = code.co_argcount + bool(code.co_flags & 4) + bool(code.co_flags & 8)
        values = frame.f_locals
        for name in code.co_varnames[:count]:
            self.message('%s = %s' % (name, repr(values.get(name, '<unbound>'))))
    do_a = do_args

    def do_exec(self, arg):
        """!statement: run a Python statement in the selected frame; assignments to
        local variables are written back into the frame."""
        frame = self.curframe
        local_vars = frame.f_locals
        try:
            code = compile(arg + '\n', '<stdin>', 'single')
            exec code in frame.f_globals, local_vars
        except Exception:
            exc_type, exc_value = sys.exc_info()[:2]
            self.error(format_exception_only(exc_type, exc_value))
        finally:
            if local_vars is not frame.f_globals:
                self.server.core.locals_to_fast(frame)

    # ----- threads

    def do_threads(self, arg):
        """threads: list the program's threads; * marks the selected one."""
        for number, tid, name, frame in self.server.threads():
            mark = '*' if tid == self.selected_tid else ' '
            if self.stop is not None and tid == self.stop.tstate_id:
                state = 'stopped at %s' % self.location(self.stop.frame)
            elif frame is not None:
                state = 'waiting at %s' % self.location(frame)
            else:
                state = 'running'
            self.message('%s %-3d %-16s %s' % (mark, number, name or '?', state))

    def do_thread(self, arg):
        """thread [number]: select a thread to inspect (where, up, down, print);
        stepping commands always resume the thread that stopped."""
        arg = arg.strip()
        if not arg:
            self.message('Selected: %s' % self.thread_label(self.selected_tid))
            return
        try:
            number = int(arg)
        except ValueError:
            raise CommandError('usage: thread [number]')
        for num, tid, name, frame in self.server.threads():
            if num != number:
                continue
            if self.stop is not None and tid == self.stop.tstate_id:
                frame = self.stop.frame
            if frame is None:
                raise CommandError('thread %d is running: it has no stack to show' % number)
            self.selected_tid = tid
            self._select_stack(frame)
            self.show_frame(frame)
            return
        raise CommandError('no thread number %d' % number)

    # ----- exceptions

    def _exception_types(self, names):
        classes = []
        scope = {}
        if self.stack:
            scope.update(self.curframe.f_globals)
        for name in names:
            try:
                value = eval(name, scope, vars(__import__('__builtin__')))
            except Exception:
                value = self._import_name(name)
            if not (isinstance(value, type) and issubclass(value, BaseException)
                    or isinstance(value, types.ClassType)):
                raise CommandError('%s is not an exception class' % name)
            classes.append(value)
        return classes

    def _import_name(self, name):
        module, _, attr = name.rpartition('.')
        mod = sys.modules.get(module) if module else None
        if mod is None or not hasattr(mod, attr):
            raise CommandError('unknown exception class: %s' % name)
        return getattr(mod, attr)

    def do_exceptions(self, arg):
        """exceptions [never|always|unhandled|printed]
        exceptions always-stop [TYPE ... | none]
        exceptions never-stop [TYPE ... | none]
        Show or choose when exceptions stop the program: never, always (where each is
        raised), unhandled (where one no handler will catch is raised; the default) or
        printed (where the program will print it). Types in the always-stop list stop
        unless the raising function catches them by name; types in the never-stop
        list never stop (except in mode always)."""
        words = arg.split()
        if not words:
            self._show_exception_settings()
            return
        if words[0] in vserver.EXC_MODES and len(words) == 1:
            self.server.set_exception_mode(vserver.EXC_MODES[words[0]])
            self.message('Exception mode: %s' % words[0])
            return
        if words[0] in ('always-stop', 'never-stop'):
            if len(words) == 1:
                self._show_exception_settings()
                return
            classes = [] if words[1:] == ['none'] else self._exception_types(words[1:])
            if words[0] == 'always-stop':
                self.server.set_always_stop(classes)
            else:
                self.server.set_never_stop(classes)
            self.message('%s: %s' % (words[0].capitalize(), self._type_names(classes)))
            return
        raise CommandError('usage: exceptions [never|always|unhandled|printed] | '
                           'exceptions always-stop|never-stop [TYPE ...|none]')
    do_exc = do_exceptions

    def _type_names(self, classes):
        return ', '.join(c.__name__ for c in classes) or 'none'

    def _show_exception_settings(self):
        mode = self.server.get_exception_mode()
        self.message('Exception mode: %s' % vserver.EXC_MODE_NAMES.get(mode, str(mode)))
        self.message('Always-stop: %s' % self._type_names(self.server.always_stop))
        self.message('Never-stop: %s' % self._type_names(self.server.never_stop))

    # ----- help

    def do_help(self, arg):
        """help [command]: list the commands, or describe one."""
        arg = arg.strip()
        if not arg:
            cmd.Cmd.do_help(self, arg)
            self.message(ALIASES)
            return
        method = self.do_exec if arg in ('!', 'exec') else getattr(self, 'do_' + arg, None)
        if method is None or not method.__doc__:
            self.error('no help for %s' % arg)
            return
        self.message(inspect.cleandoc(method.__doc__))
    do_h = do_help

    def get_names(self):
        # Aliases (do_s, do_n, ...) are not listed separately.
        aliases = set(['do_s', 'do_n', 'do_r', 'do_c', 'do_cont', 'do_q', 'do_exit', 'do_b',
                       'do_cl', 'do_w', 'do_bt', 'do_u', 'do_d', 'do_l', 'do_p', 'do_a',
                       'do_exc', 'do_h', 'do_EOF', 'do_exec'])
        return [n for n in dir(self.__class__) if n not in aliases]


def parse_args(argv):
    parser = optparse.OptionParser(
        usage=USAGE, prog='vigil',
        epilog='Also: vigil --pid PID [--listen [HOST:]PORT] attaches to a running program '
               '(vigil --pid 0 --help for its options); vigil --listen [HOST:]PORT script '
               'runs one for an editor.')
    parser.disable_interspersed_args()
    parser.add_option('-x', '--commands', metavar='FILE',
                      help='read debugger commands from FILE ("-" for standard input) '
                           'instead of the terminal')
    parser.add_option('--core', metavar='NAME',
                      help='tracer core to use: vigil22 (default), vigil20 or vigil15; '
                           'also taken from $VIGIL_MODULE')
    parser.add_option('--no-stop', action='store_true',
                      help='do not stop at the first line; run until a breakpoint or exception')
    options, args = parser.parse_args(argv)
    if not args:
        parser.error('no script given')
    return options, args


def command_input(commands):
    """(stream, interactive) for the -x option's value: the file, standard input for
    "-" or None (interactive when that is a terminal). IOError for a bad file."""
    if commands and commands != '-':
        return open(commands, 'rU'), False
    return sys.stdin, not commands and sys.stdin.isatty()


def main(argv=None):
    """Run the debugger; returns the exit status of the debugged program."""
    options, args = parse_args(sys.argv[1:] if argv is None else argv)
    script = args[0]
    if not os.path.isfile(script):
        sys.stderr.write('vigil: no such script: %s\n' % script)
        return 2
    try:
        stdin, interactive = command_input(options.commands)
    except IOError, exc:
        sys.stderr.write('vigil: cannot read commands: %s\n' % exc)
        return 2
    server = vserver.DebugServer(core_name=options.core or os.environ.get('VIGIL_MODULE'))
    debugger = Debugger(server, stdin=stdin, stdout=sys.stdout, interactive=interactive)
    if options.no_stop:
        server.main_file = os.path.abspath(script)  # where `break 12` and `break f` look
        debugger.run_setup_commands()
    result = server.run_script(script, args[1:], stop_at_start=not options.no_stop)
    fresh_line(sys.stdout)
    if result.exc_info is not None and not isinstance(result.exc_info[1], SyntaxError):
        exc_type, exc_value, tb = result.exc_info
        # The first traceback entry is the runner's own frame.
        traceback.print_exception(exc_type, exc_value, tb.tb_next if tb else None)
        debugger.message('Program ended by an unhandled exception: %s'
                         % format_exception_only(exc_type, exc_value))
    debugger.message('Program exited with status %d.' % result.status)
    return result.status
