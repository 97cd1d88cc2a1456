"""Inspection requests of a DAP session: threads, stacks, scopes, variables (through
vigil.dap.presenter), setVariable, evaluate, completions, exception details, sources
and modules (a mixin of DapSession). They run on the stopped thread."""
import __builtin__
import keyword
import linecache
import os
import re
import sys
import traceback

from vigil import server as vserver
from vigil.dap import presenter
from vigil.dap.breakpoints import is_subclass
from vigil.dap.errors import RequestError, exc_message
from vigil.server import format_exception_only, frame_lineno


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


def _set_child(container, name, value):
    if isinstance(container, list):
        container[int(name.strip('[]'))] = value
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


class InspectionRequests(object):
    """Requests that look into the stopped program; state lives in DapSession
    (frames, values, modules, sources)."""

    def _source(self, frame):
        filename = frame.f_code.co_filename
        path = filename
        if not filename.startswith('<'):
            # The core resolved the name when the code was loaded: right even after the
            # program changed its directory.
            try:
                path = self.core.get_frame_file(frame) or os.path.abspath(filename)
            except Exception:
                path = os.path.abspath(filename)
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
            # Inside a call into C (sleep, a lock, I/O) a thread has not reached the
            # tracer yet; it is held there as soon as it comes back to Python code.
            frame = sys._current_frames().get(self.thread_idents.get(tid))
        if frame is None:
            raise RequestError('thread %d is running' % self.thread_number(tid))
        return frame

    def _top_frame(self, args):
        if args.get('frameId') is not None:
            return self._frame(args['frameId'])
        return self._require_stop().stop.frame

    def hide_modules(self, names):
        """Modules the debugger itself loaded: not listed when tracing starts (the
        program's own import of one of them lists it)."""
        self._hidden_modules = frozenset(names)

    def _hooks_cb(self, flag):
        # start_trace asks for the thread hooks after its scan of the loaded modules.
        self._hidden_modules = frozenset()
        vserver.DebugServer._hooks_cb(self, flag)
        self.trace_watch.hooks(flag)

    def on_import(self, module):
        name = getattr(module, '__name__', None)
        if name is None or name in self.modules or name in self._hidden_modules:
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
            # Before the program runs: the thread that will run it.
            threads.append({'id': self.thread_number(self.runner_tid or self.main_tid),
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
            raise RequestError(exc_message())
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
            raise RequestError('cannot set %s: %s' % (name, exc_message()))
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
                raise RequestError(exc_message())
            return self._exec(expr, frame, f_locals)
        try:
            value = eval(code, frame.f_globals, f_locals)
        except Exception:
            raise RequestError(exc_message())
        entry = self._variable(expr, value, expr)
        entry['result'] = entry.pop('value')
        del entry['name']
        entry.pop('evaluateName', None)
        return entry

    def _exec(self, source, frame, f_locals):
        try:
            code = compile(source + '\n', '<debug>', 'single')
        except SyntaxError:
            raise RequestError(exc_message())
        try:
            exec code in frame.f_globals, f_locals
        except Exception:
            raise RequestError(exc_message())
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
        always = self.get_exception_mode() == vserver.EXC_ALWAYS or \
            is_subclass(exc_type, self.always_stop)
        return {'exceptionId': full_name, 'description': message,
                'breakMode': 'always' if always else 'unhandled',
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
