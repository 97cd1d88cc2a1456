"""Where breakpoints can really stop: the lines that start code, read from the code
objects of a file compiled from its source (the same line table the interpreter uses to
report line events)."""
import dis
import os
import pkgutil
import sys
import types


class CodeUnit(object):
    """One code object of a file: its name, first line, last line and code lines."""

    __slots__ = ('name', 'code', 'first', 'last', 'lines')

    def __init__(self, code):
        self.code = code
        self.name = code.co_name
        self.lines = code_lines(code)
        self.first = code.co_firstlineno
        self.last = max(self.lines) if self.lines else self.first


def code_lines(code):
    """The lines at which `code` itself (not its nested functions) starts statements:
    where the interpreter reports line events."""
    return set(line for addr, line in dis.findlinestarts(code))


def compile_file(path):
    """Every code object of the file, outermost first; raises IOError or SyntaxError."""
    f = open(path, 'rU')
    try:
        source = f.read()
    finally:
        f.close()
    top = compile(source, path, 'exec', 0, True)
    units = []
    pending = [top]
    while pending:
        code = pending.pop(0)
        units.append(CodeUnit(code))
        for const in code.co_consts:
            if isinstance(const, types.CodeType):
                pending.append(const)
    return units


class FileLines(object):
    """Answers where a breakpoint requested at a line of one file stops."""

    def __init__(self, path):
        self.path = path
        self.units = compile_file(path)

    def resolve(self, line):
        """(line, None) for the line that really stops, or (None, reason)."""
        containing = [u for u in self.units if u.first <= line <= u.last]
        # The innermost code object around the line decides: a blank line inside a
        # function moves to that function's next statement, never into another one.
        unit = max(containing, key=lambda u: u.first) if containing else self.units[0]
        later = [l for l in unit.lines if l >= line]
        if later:
            return min(later), None
        if unit is self.units[0]:
            return None, 'line %d is beyond the last line with code in %s' % (
                line, os.path.basename(self.path))
        return None, 'line %d is beyond the end of function %s' % (line, unit.name)

    def unit_at(self, line):
        """The innermost code object that has a statement at `line`."""
        found = [u for u in self.units if line in u.lines]
        return max(found, key=lambda u: u.first) if found else None

    def functions(self, name):
        """Code objects of functions or methods called `name` (last part of a dotted
        name), outermost first."""
        return [u for u in self.units[1:] if u.name == name]


_EXCEPT_RANGES = {}


def except_ranges(code):
    """The instruction ranges of `code` that a try ... except protects."""
    ranges = _EXCEPT_RANGES.get(code)
    if ranges is None:
        ranges = []
        co = code.co_code
        i, extended = 0, 0
        while i < len(co):
            op = ord(co[i])
            if op < dis.HAVE_ARGUMENT:
                i += 1
                continue
            arg = ord(co[i + 1]) | ord(co[i + 2]) << 8 | extended
            extended = arg << 16 if op == dis.EXTENDED_ARG else 0
            i += 3
            if op == dis.opmap['SETUP_EXCEPT']:
                ranges.append((i, i + arg))
        _EXCEPT_RANGES[code] = ranges
    return ranges


def is_except_clause(frame):
    """Whether `frame` is at the start of an `except ...:` line: the handler's entry
    or the test of a clause (DUP_TOP ... COMPARE_OP exception-match)."""
    co = frame.f_code.co_code
    i = frame.f_lasti
    if not 0 <= i < len(co):
        return False
    if any(i == end for start, end in except_ranges(frame.f_code)):
        return True
    if ord(co[i]) != dis.opmap['DUP_TOP']:
        return False
    i += 1
    for _ in range(16):  # the clause's types: names, attributes, a tuple of them
        if i >= len(co):
            return False
        op = ord(co[i])
        if op < dis.HAVE_ARGUMENT:
            if op != dis.opmap['BUILD_TUPLE']:
                return False
            i += 1
            continue
        arg = ord(co[i + 1]) | ord(co[i + 2]) << 8
        if op == dis.opmap['COMPARE_OP']:
            return arg == dis.cmp_op.index('exception match')
        if op not in _CLAUSE_LOADS:
            return False
        i += 3
    return False


_CLAUSE_LOADS = set(dis.opmap[name] for name in (
    'LOAD_GLOBAL', 'LOAD_NAME', 'LOAD_FAST', 'LOAD_DEREF', 'LOAD_ATTR', 'LOAD_CONST',
    'BUILD_TUPLE'))


def in_try_except(frame):
    """Whether the instruction `frame` is at lies in the body of a try ... except."""
    lasti = frame.f_lasti
    return any(start <= lasti < end for start, end in except_ranges(frame.f_code))


def body_line(code):
    """The line of a function's first statement (where a function breakpoint stops)."""
    starts = list(dis.findlinestarts(code))
    return starts[0][1] if starts else code.co_firstlineno


def module_file(name, first_dir=None):
    """The source file of module `name` without importing it, or None; `first_dir` is
    searched before sys.path."""
    module = sys.modules.get(name)
    if module is not None:
        path = getattr(module, '__file__', None)
        return _py(path)
    if first_dir:
        base = os.path.join(first_dir, *name.split('.'))
        for path in (base + '.py', os.path.join(base, '__init__.py')):
            if os.path.isfile(path):
                return os.path.abspath(path)
    try:
        loader = pkgutil.find_loader(name)
    except Exception:
        return None
    if loader is None:
        return None
    try:
        path = loader.get_filename(name)
    except Exception:
        return None
    return _py(path)


def _py(path):
    if not path:
        return None
    if path.endswith(('.pyc', '.pyo')):
        path = path[:-1]
    if os.path.basename(path) in ('__init__.py',) or path.endswith('.py'):
        return os.path.abspath(path) if os.path.exists(path) else None
    return None


def find_module_main(name):
    """(file to run, package name) for `python -m name`: a module, or a package's
    __main__. Raises ImportError with a user-facing message."""
    path = module_file(name)
    package = name.rpartition('.')[0]
    if path is not None and os.path.basename(path) == '__init__.py':
        main = module_file(name + '.__main__')
        if main is None:
            raise ImportError('No module named %s.__main__; %r is a package and cannot '
                              'be directly executed' % (name, name))
        return main, name
    if path is None:
        raise ImportError('No module named %s' % name)
    return path, package

