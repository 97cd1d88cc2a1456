"""Breakpoints of a DAP session: line breakpoints placed on lines that really start
code, conditions, hit conditions, log points, function breakpoints, and the exception
filters mapped onto the core's modes and type lists (a mixin of DapSession)."""
import __builtin__
import os
import re
import sys

from vigil import server as vserver
from vigil.dap import lines as vlines
from vigil.dap import presenter
from vigil.dap.errors import RequestError, exc_message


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


def interpolate_log(message, frame):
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
            out.append('<%s>' % exc_message())
        pos = end + 1
    return ''.join(out).replace('}}', '}')


def is_subclass(exc_type, classes):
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


class BreakpointRequests(object):
    """The breakpoint requests; state lives in DapSession (bp_info, file_bps,
    function_bps, exception_filters)."""

    def _report_removed(self, deleted):
        for bp in deleted:
            if bp.id not in self.bp_info:
                continue  # not the client's (a pause's temporary breakpoint)
            info = self.bp_info.pop(bp.id, None)
            if info is not None and info.path in self.file_bps:
                self.file_bps[info.path].discard(bp.id)
            if bp.id in self.function_bps:
                self.function_bps.remove(bp.id)
            self.send_event('breakpoint', {'reason': 'removed',
                                           'breakpoint': {'id': bp.id, 'verified': False}})

    def _log_point(self, message, frame):
        text = interpolate_log(message, frame)
        self.send_event('output', {'category': 'console', 'output': text + '\n'})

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
                if line < 1:
                    raise ValueError('lines are counted from 1')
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
        self._drop_pause_break(path, line)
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
            # The program's directory comes first on its sys.path once it runs.
            main_dir = os.path.dirname(self.main_file) if self.main_file else None
            files.append(vlines.module_file('.'.join(parts[:-1]), main_dir))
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
        always, never = [], []
        self.quiet_exit = True
        for option in options:
            path = option.get('path') or []
            names = path[-1].get('names', []) if path and isinstance(path[-1], dict) else []
            mode_name = option.get('breakMode')
            for cls in filter(None, (_exception_class(n) for n in names)):
                if mode_name == 'always':
                    always.append(cls)
                    if cls in never:
                        never.remove(cls)
                    if issubclass(SystemExit, cls):
                        self.quiet_exit = False
                elif mode_name == 'never':
                    never.append(cls)
        self.set_exception_mode(mode)
        self.set_always_stop(always)
        self.set_never_stop(never)
