"""Property test of the handler analysis against the interpreter.

Many small programs are generated from a seed: a chain of functions (plain, closures,
generators consumed in several ways, class bodies, exec'd module code) that ends in a
raise, each wrapping the call to the next in try/except chains with every clause shape
the analysis reads (bare, names, dotted names through modules and classes, tuples,
nested tuples, locals, closure and cell variables, `as` targets, classic and new-style
class hierarchies), and try/finally, with and loop blocks in between.

Each program runs twice. First under a plain Python trace function, which records the
frames where the raised exception makes an exception event, while the generated
handlers record whether an `except` clause entered its handler for it. Then under the
tracer in the "stop on unhandled exceptions" mode, where a stop means the analysis said
"not handled". Where the analysis can read every clause, it stops at every event of an
exception that no clause catches and at none of one that a clause catches. With clauses
it cannot read (a call, a subscript, a conditional) it may stop at a caught exception,
but never fails to stop at one that no clause catches.

VIGIL_PROPERTY_CASES (default 500) and VIGIL_PROPERTY_SEED choose the programs.
"""
import __builtin__
import os
import random
import sys

import vigiltest

# One build when the run names it ($VIGIL_MODULE), else all three.
ONLY_BUILD = os.environ.get('VIGIL_MODULE')

CASES = int(os.environ.get('VIGIL_PROPERTY_CASES', '500'))
SEED = int(os.environ.get('VIGIL_PROPERTY_SEED', '2718'))

PROLOGUE = '''\
import types
class E0(Exception): pass
class E1(E0): pass
class E2(E0): pass
class E3(E1, E2): pass
class B0(BaseException): pass
class C0: pass
class C1(C0): pass
class C2: pass
errs = types.ModuleType('errs')
errs.sub = types.ModuleType('errs.sub')
class Holder(object): pass
class OldHolder: pass
def pick(x): return x
ERRLIST = [E0, C0, KeyError, E3]
'''

RAISABLE = ['E0', 'E1', 'E2', 'E3', 'B0', 'C0', 'C1', 'C2', 'ValueError', 'KeyError', 'ZeroDivisionError']
CATCHABLE = RAISABLE + ['Exception', 'BaseException', 'LookupError', 'StandardError', 'ArithmeticError',
                        'TypeError']
CONTAINERS = ['errs', 'errs.sub', 'Holder', 'OldHolder']


def indent(lines, n=1):
    return ['    ' * n + l for l in lines]


class Level(object):
    """One frame of the chain: kind is func, closure, gen, class or module."""

    def __init__(self, index, kind):
        self.index = index
        self.kind = kind
        self.setup = []        # statements at the start of the scope that holds the clauses
        self.outer_setup = []  # closure variables bound by the enclosing function
        self.counter = 0

    @property
    def scope(self):
        return {'class': 'class', 'module': 'module'}.get(self.kind, 'function')

    def fresh(self, prefix):
        self.counter += 1
        return '%s%d_%d' % (prefix, self.index, self.counter)


class ProgramGenerator(object):
    def __init__(self, rnd):
        self.rnd = rnd
        self.prologue = []
        self.unreadable = False
        self.raising = False
        self.shapes = set()  # 'unreadable' and 'raising' shapes of the expression being made
        self.aliases = 0

    def global_alias(self, target):
        self.aliases += 1
        container = self.rnd.choice(CONTAINERS)
        name = '%s.A%d' % (container, self.aliases)
        self.prologue.append('%s = %s' % (name, target))
        return name

    def clause_expr(self, level, depth=0):
        """The text of a clause expression; records unreadable and raising shapes."""
        r = self.rnd
        kinds = ['name'] * 6 + ['dotted'] * 3 + ['tuple'] * (3 if depth < 2 else 0) + ['gtuple', 'local']
        if level.scope == 'function':
            kinds += ['cell']
        if level.kind == 'closure' or level.kind == 'class':
            kinds += ['closure'] * 2
        kinds += ['unreadable', 'raising'] if r.random() < 0.5 else []
        kind = r.choice(kinds)
        target = r.choice(CATCHABLE)
        if kind == 'name':
            return target
        if kind == 'dotted':
            return self.global_alias(target)
        if kind == 'tuple':
            items = [self.clause_expr(level, depth + 1) for i in range(r.randint(1, 3))]
            return '(%s)' % (items[0] + ',' if len(items) == 1 else ', '.join(items))
        if kind == 'gtuple':
            self.aliases += 1
            name = 'ERRS%d' % self.aliases
            members = [r.choice(CATCHABLE) for i in range(r.randint(1, 2))] + ['(%s,)' % r.choice(CATCHABLE)]
            self.prologue.append('%s = (%s)' % (name, ', '.join(members)))
            return name
        if kind == 'local':
            name = level.fresh('L')
            level.setup.append('%s = %s' % (name, target))
            return name
        if kind == 'cell':
            name = level.fresh('V')
            level.setup += ['%s = %s' % (name, target), '_keep_%s = lambda: %s' % (name, name)]
            return name
        if kind == 'closure':
            name = level.fresh('K')
            level.outer_setup.append('%s = %s' % (name, target))
            return name
        if kind == 'unreadable':
            self.shapes.add('unreadable')
            return r.choice(['pick(%s)' % target, 'ERRLIST[%d]' % r.randint(0, 3), '(%s if 1 else E0)' % target])
        # Shapes where the interpreter raises (NameError, AttributeError, UnboundLocalError).
        self.shapes.add('raising')
        choices = ['NoSuchName%d' % r.randint(0, 9), '%s.Missing' % r.choice(CONTAINERS)]
        if level.scope == 'function':
            name = level.fresh('U')
            level.setup += ['%s = None' % name, 'del %s' % name]
            choices.append(name)
        return r.choice(choices)

    def try_except(self, level, inner):
        r = self.rnd
        lines = ['try:'] + indent(inner)
        for i in range(r.randint(1, 3)):
            # An expression the analysis cannot read is assumed to evaluate without raising
            # (the reading stops at it, so a failing name after it would go unseen).
            while True:
                self.shapes = set()
                expr = self.clause_expr(level)
                if len(self.shapes) < 2:
                    break
            self.unreadable |= 'unreadable' in self.shapes
            self.raising |= 'raising' in self.shapes
            head = 'except %s' % expr
            target = r.random()
            if target < 0.2:
                head += ' as e'
            elif target < 0.3:
                head += ', e'
            lines += [head + ':', '    hit()']
        if r.random() < 0.15:
            lines += ['except:', '    hit()']
        if r.random() < 0.1:
            lines += ['else:', '    pass']
        if r.random() < 0.15:
            lines += ['finally:', '    pass']
        return lines

    def wrap(self, level, inner):
        r = self.rnd
        for i in range(r.choice([0, 1, 1, 2, 2, 3])):
            kind = r.choice(['except', 'except', 'except', 'finally', 'with', 'for', 'while'])
            if kind == 'except':
                inner = self.try_except(level, inner)
            elif kind == 'finally':
                inner = ['try:'] + indent(inner) + ['finally:', '    pass']
            elif kind == 'with':
                inner = ['with PassThrough():'] + indent(inner)
            elif kind == 'for':
                inner = ['for _i in range(1):'] + indent(inner)
            else:
                inner = ['while 1:'] + indent(inner) + ['    break']
        return inner

    def call(self, callee):
        name = 'f%d' % callee.index
        if callee.kind != 'gen':
            return '%s()' % name
        return self.rnd.choice(['for _x in %s(): pass' % name, 'next(%s())' % name, 'list(%s())' % name])

    def level_source(self, level, inner):
        body = level.setup + self.wrap(level, inner)
        name = 'f%d' % level.index
        if level.kind in ('func', 'gen'):
            return ['def %s():' % name] + indent(body + (['yield 1'] if level.kind == 'gen' else []))
        if level.kind == 'closure':
            return (['def make%d():' % level.index] + indent(level.outer_setup) +
                    indent(['def %s():' % name] + indent(body) + ['return %s' % name]) +
                    ['%s = make%d()' % (name, level.index)])
        if level.kind == 'class':
            return ['def %s():' % name] + indent(level.outer_setup + ['class K%d:' % level.index] + indent(body))
        module_code = '\n'.join(body) + '\n'
        return ['CODE%d = compile(%r, FILENAME, "exec")' % (level.index, module_code),
                'def %s():' % name, '    exec CODE%d in globals()' % level.index]

    def program(self):
        """(source, name of the raised class)."""
        r = self.rnd
        kinds = ['func', 'func', 'closure', 'gen', 'class', 'module']
        levels = [Level(i, r.choice(kinds) if i else r.choice(kinds[:-1])) for i in range(r.randint(1, 4))]
        parts = []
        inner = ['raise MARK[0]']
        for i in reversed(range(len(levels))):
            parts.append(self.level_source(levels[i], inner))
            if i:
                inner = [self.call(levels[i])]
        if levels[0].kind == 'gen':
            parts.append(['def run():', '    ' + self.call(levels[0])])
        else:
            parts.append(['def run():', '    f0()'])
        lines = PROLOGUE.splitlines() + self.prologue
        for p in reversed(parts):
            lines += p
        return '\n'.join(lines) + '\n', r.choice(RAISABLE)


class PassThrough(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


MARK = [None]
CAUGHT = []


def hit():
    if sys.exc_info()[1] is MARK[0]:
        CAUGHT.append(1)


class Server(vigiltest.Recorder):
    def __init__(self, mod, filename):
        self.filename = filename
        self.marked = []
        vigiltest.Recorder.__init__(self, mod, exception_mode=2)

    def exception_cb(self, frame, exc_info, changed):
        if exc_info[1] is MARK[0] and frame.f_code.co_filename == self.filename:
            self.marked.append(frame.f_code.co_name)
        self.mod.continue_run()


def outer_frames():
    ignored = {}
    f = sys._getframe(1)
    while f is not None:
        ignored[f] = 1
        f = f.f_back
    return ignored


class HandlerAnalysisProperty(vigiltest.IsolatedTestCase):
    MODULE = ONLY_BUILD or 'vigil22'
    TIMEOUT = 600

    def run_case(self, source, raised, filename):
        ns = {'__name__': 'generated', 'hit': hit, 'MARK': MARK, 'PassThrough': PassThrough, 'FILENAME': filename}
        exec compile(source, filename, 'exec') in ns
        make = ns.get(raised) or getattr(__builtin__, raised)

        # What the interpreter does: the frames where the exception makes an event, and
        # whether a handler was entered for it.
        MARK[0] = make()
        events = []

        def observer(frame, event, arg):
            if event == 'exception' and arg[1] is MARK[0] and frame.f_code.co_filename == filename:
                events.append(frame.f_code.co_name)
            return observer
        del CAUGHT[:]
        sys.settrace(observer)
        try:
            ns['run']()
        except:
            pass
        sys.settrace(None)
        caught = bool(CAUGHT)

        # What the analysis says: the stops of the unhandled-only mode.
        MARK[0] = make()
        del CAUGHT[:]
        del self.server.marked[:]
        self.mod.set_ignored_exception_handlers(outer_frames())
        self.mod.start_trace()
        try:
            try:
                ns['run']()
            except:
                pass
        finally:
            self.mod.stop_trace()
        return events, caught, bool(CAUGHT), list(self.server.marked)

    def test_analysis_agrees_with_the_interpreter(self):
        self.mod = vigiltest.load(self.MODULE)
        filename = '/generated/handler_property.py'
        self.server = Server(self.mod, filename)
        rnd = random.Random(SEED)
        tally = dict(caught=0, uncaught=0, unreadable=0, raising=0, events=0)
        for case in range(CASES):
            gen = ProgramGenerator(rnd)
            source, raised = gen.program()
            events, caught, caught_traced, stops = self.run_case(source, raised, filename)
            where = 'case %d (seed %d, %s raised)\n%s\nevents %r caught %r stops %r' % (
                case, SEED, raised, source, events, caught, stops)
            self.assertTrue(events, where)
            self.assertEqual(caught, caught_traced, where)  # tracing changes nothing
            if not caught:
                self.assertEqual(stops, events, 'claimed handled: ' + where)
            elif not gen.unreadable:
                self.assertEqual(stops, [], 'claimed unhandled: ' + where)
            else:
                self.assertTrue(set(stops) <= set(events), where)
            tally['caught' if caught else 'uncaught'] += 1
            tally['unreadable'] += gen.unreadable
            tally['raising'] += gen.raising
            tally['events'] += len(events)
        if os.environ.get('VIGIL_PROPERTY_VERBOSE'):
            sys.stderr.write('%s: %r\n' % (self.MODULE, tally))
        # The generator really exercises both verdicts and the special shapes.
        for key in ('caught', 'uncaught', 'unreadable', 'raising'):
            self.assertTrue(tally[key] >= CASES // 10, tally)
        self.assertTrue(tally['events'] > CASES * 1.5, tally)


if not ONLY_BUILD:
    class HandlerAnalysisPropertySettrace(HandlerAnalysisProperty):
        MODULE = 'vigil20'

    class HandlerAnalysisProperty15(HandlerAnalysisProperty):
        MODULE = 'vigil15'


if __name__ == '__main__':
    vigiltest.main()
