"""Exception policy driven as a debug server: the four modes, the always/never-stop
lists, ignored handlers and locations, the built-in sre_parse location, the bottom
frame, recursion headroom, the printed mode with catch-info lists, and the program's
own exception handling under all of it."""
import os
import py_compile
import re
import sys
import tempfile
import traceback
import types

import vigiltest
from test_stepping import load_target, markers

# One build when the run names it ($VIGIL_MODULE), else all three.
ONLY_BUILD = os.environ.get('VIGIL_MODULE')

TARGET = '''\
import sys

def raiser(kind=ValueError):
    raise kind('boom')                      # RAISE

def middle(kind=ValueError):
    raiser(kind)                            # MIDDLE

def caught_here():
    try:
        raise KeyError('k')                 # HERE
    except KeyError:
        return 'caught'

def caught_by_base():
    try:
        raise KeyError('k')                 # BASE
    except LookupError:
        return 'caught'

def caught_two_up(kind=ValueError):
    try:
        middle(kind)                        # TWO_UP
    except (ValueError, KeyError):
        return 'caught'

def caught_two_up_by_base():
    try:
        middle(KeyError)                    # TWO_UP_BASE
    except LookupError:
        return 'caught'

def uncaught(kind=ValueError):
    middle(kind)                            # UNCAUGHT

def register_then_catch(hook):
    hook(sys._getframe())
    try:
        middle()                            # REGISTERED
    except ValueError:
        return 'caught'

def printer():
    try:
        raiser()                            # PRINTER
    except ValueError:
        return 'printed'

def parent_printed():
    raiser()                                # PARENT_PRINTED

def calls_parent_printed():
    try:
        parent_printed()
    except ValueError:
        return 'printed by caller'

class Base:
    pass

class Worker(Base):
    def work(self):
        try:
            raiser()                        # WORK
        except ValueError:
            return 'worked'

class NewWorker(object):
    def work(self):
        try:
            raiser()                        # NEW_WORK
        except ValueError:
            return 'worked'

def work():
    try:
        raiser()                            # MODULE_WORK
    except ValueError:
        return 'module work'

def recurse(n):
    return recurse(n + 1)                   # RECURSE

def recurse_caught():
    try:
        recurse(0)
    except RuntimeError, e:
        return str(e)
'''
L = markers(TARGET)

# One function per clause shape; each raises ValueError (or a classic instance) in
# itself and is analysed at that event and at the events further out.
SHAPES = '''\
import types
errs = types.ModuleType('errs')
errs.Value = ValueError

class Classic:
    pass

class ClassicSub(Classic):
    pass

def pick():
    return KeyError

def raiser():
    raise ValueError('x')                   # S_RAISE

def bare():
    try:
        raise ValueError                    # S_BARE
    except:
        return 'bare'

def tuple_then_name():
    try:
        raise ValueError                    # S_TUPLE
    except (KeyError, IndexError):
        return 'tuple'
    except ValueError:
        return 'name'

def dotted():
    try:
        raise ValueError                    # S_DOTTED
    except errs.Value:
        return 'dotted'

def undefined_first():
    try:
        raise ValueError                    # S_UNDEFINED
    except NoSuchError:                     # S_UNDEFINED_CLAUSE
        return 'undefined'
    except ValueError:
        return 'name'

def call_clause():
    try:
        try:
            raise ValueError                # S_CALL
        except pick():
            return 'call'
        except ValueError:
            return 'inner'
    except ValueError:
        return 'outer'

def finally_only():
    try:
        raise ValueError                    # S_FINALLY
    finally:
        pass

def classic_base():
    try:
        raise ClassicSub()                  # S_CLASSIC_BASE
    except Classic:
        return 'classic base'

def classic_exact():
    try:
        raise Classic()                     # S_CLASSIC
    except Classic, e:
        return 'classic'

def caller_handles():
    try:
        raiser()                            # S_CALLER
    except ValueError as e:
        return 'caller'

def ignored_handler():
    try:
        raiser()                            # S_IGNORED
    except ValueError:
        return 'ignored'

def outer_of_ignored():
    try:
        ignored_handler()                   # S_OUTER
    except ValueError:
        return 'outer'
'''
SL = markers(SHAPES)

# A second module whose `work` has the same code name as the first one's.
OTHER = '''\
def work():
    try:
        raise ValueError('other')           # OTHER_WORK
    except ValueError:
        return 'other work'
'''

GEN_TARGET = '''\
import contextlib

def gen_raises():
    yield 1
    raise ValueError('in generator')        # GEN_RAISE

def consume_caught():
    try:
        for x in gen_raises():              # CONSUME_CAUGHT
            pass
    except ValueError:
        return 'caught'

def consume_uncaught():
    return list(gen_raises())               # CONSUME_UNCAUGHT

def gen_stops():
    yield 1
    raise StopIteration                     # GEN_STOPS

def gen_pairs(items):
    it = iter(items)
    while True:
        yield next(it), next(it)            # GEN_NEXT

def loops():
    return [x for x in gen_stops()] + list(gen_pairs([1, 2, 3]))

def exhausted():
    g = gen_stops()
    next(g)
    return next(g)                          # EXHAUSTED

def gen_forever():
    while True:
        try:
            yield 1                         # GEN_YIELD
        finally:
            pass

def abandon():
    for x in gen_forever():
        break
    g = gen_forever()
    next(g)
    g.close()
    return 'closed'

def gen_catching():
    try:
        yield 1                             # GEN_CATCH
    except ValueError:
        yield 'caught inside'               # GEN_INSIDE

def throw_in():
    g = gen_catching()
    next(g)
    inside = g.throw(ValueError)
    f = gen_forever()
    next(f)
    try:
        f.throw(KeyError)                   # THROW
    except KeyError:
        return inside

class Countdown(object):
    def __init__(self, n):
        self.n = n

    def __iter__(self):
        return self

    def next(self):
        if not self.n:
            raise StopIteration             # COUNTDOWN
        self.n -= 1
        return self.n

class OldSeq:
    def __getitem__(self, i):
        return 'ab'[i]                      # GETITEM

def helper_stops():
    raise StopIteration                     # HELPER

def gen_calls_helper():
    yield 1
    helper_stops()                          # GEN_HELPER

def protocols():
    seen = list(Countdown(2)) + [c for c in OldSeq()] + list(gen_calls_helper())
    for x in iter(helper_stops, None):
        pass
    return seen

def subscript():
    return OldSeq()[5]                      # SUBSCRIPT

class PassThrough(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

class Suppress(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return True

@contextlib.contextmanager
def suppressing():
    try:
        yield                               # CM_YIELD
    except ValueError:
        pass

def with_blocks():
    try:
        with PassThrough():
            raise KeyError('through')       # WITH_THROUGH
    except KeyError:
        pass
    with Suppress():
        raise IndexError('swallowed')       # WITH_SUPPRESS
    with suppressing():
        raise ValueError('swallowed')       # WITH_CM
    return 'done'
'''
GL = markers(GEN_TARGET)


class CatchInfo(object):
    """What the server passes to set_exc_catch_info_list (attributes only)."""

    def __init__(self, co_name, mod_name='*', containing_class='*', prints=1, parent=0):
        self.co_name = co_name
        self.mod_name = mod_name
        self.containing_class = containing_class
        self.prints = prints
        self.parent = parent


class Server(vigiltest.Recorder):
    """Records the exception stops made in the target files as
    (function, line, exception type name); everything else continues."""

    def __init__(self, mod, files, **kw):
        self.files = set(os.path.splitext(f)[0] for f in files)
        self.exc_stops = []
        self.hook = None
        vigiltest.Recorder.__init__(self, mod, **kw)

    def exception_cb(self, frame, exc_info, changed):
        if os.path.splitext(frame.f_code.co_filename)[0] in self.files:
            self.exc_stops.append((frame.f_code.co_name, frame.f_lineno, exc_info[0].__name__))
        if self.hook is not None:
            self.hook(frame, exc_info)
        self.mod.continue_run()


def outer_frames():
    """The caller's frame and all frames outside it, as ignored-handler keys."""
    ignored = {}
    f = sys._getframe(1)
    while f is not None:
        ignored[f] = 1
        f = f.f_back
    return ignored


class ExceptionPolicyTests(vigiltest.IsolatedTestCase):
    MODULE = ONLY_BUILD or 'vigil22'

    def setUp(self):
        self.mod = vigiltest.load(self.MODULE)
        self.target = load_target(TARGET, 'exctarget')
        self.target_file = os.path.splitext(self.target.__file__)[0] + '.py'
        self.server = None
        self.ignored = None

    def start(self, mode, files=None):
        self.server = Server(self.mod, files or [self.target_file], exception_mode=mode)
        return self.server

    def ignore_outer(self, extra=None):
        """From now on the handlers outside the traced call do not count (nor `extra`'s
        keys): the test harness catches everything, and would otherwise make every
        exception a handled one."""
        self.ignored = dict(extra or {})

    def run_traced(self, func, *args):
        """Call func under tracing; return (result or exception type, stops)."""
        del self.server.exc_stops[:]
        if self.ignored is not None:
            self.ignored.update(outer_frames())
            self.mod.set_ignored_exception_handlers(self.ignored)
        self.mod.start_trace()
        try:
            try:
                result = func(*args)
            except Exception, e:
                result = type(e)
        finally:
            self.mod.stop_trace()
        return result, list(self.server.exc_stops)

    def test_modes_never_always_unhandled(self):
        t = self.target
        self.start(0)
        self.assertEqual(self.run_traced(t.caught_here), ('caught', []))
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))
        self.assertEqual(self.run_traced(t.uncaught)[1], [])  # not the bottom frame: no stop

        self.mod.set_exception_mode(1)
        self.assertEqual(self.mod.get_exception_mode(), 1)
        self.assertEqual(self.run_traced(t.caught_here), ('caught', [('caught_here', L['HERE'], 'KeyError')]))
        # Every frame the exception passes through stops, up to the one that catches it.
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', [
            ('raiser', L['RAISE'], 'ValueError'), ('middle', L['MIDDLE'], 'ValueError'),
            ('caught_two_up', L['TWO_UP'], 'ValueError')]))

        self.mod.set_exception_mode(2)
        self.ignore_outer()
        self.assertEqual(self.run_traced(t.caught_here), ('caught', []))
        self.assertEqual(self.run_traced(t.caught_by_base), ('caught', []))
        # Caught two frames up: handled at every frame on the way.
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))
        self.assertEqual(self.run_traced(t.caught_two_up_by_base), ('caught', []))
        # Nothing catches it (the harness's handlers are ignored): every frame stops.
        self.assertEqual(self.run_traced(t.uncaught), (ValueError, [
            ('raiser', L['RAISE'], 'ValueError'), ('middle', L['MIDDLE'], 'ValueError'),
            ('uncaught', L['UNCAUGHT'], 'ValueError')]))
        # Without the ignores, the harness's own handlers count.
        self.ignored = None
        self.mod.set_ignored_exception_handlers(None)
        self.assertEqual(self.run_traced(t.uncaught), (ValueError, []))

        # Unknown modes behave like "never stop"; the value is stored as given.
        for mode in (3, 7, -1):
            self.mod.set_exception_mode(mode)
            self.assertEqual(self.mod.get_exception_mode(), mode)
            self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))

    def test_always_and_never_stop_lists(self):
        t = self.target
        self.start(1)
        self.assertEqual(self.mod.get_always_stop_excepts(), ())
        self.assertEqual(self.mod.get_never_stop_excepts(), ())
        # Mode 1 stops before any list is consulted.
        self.mod.set_never_stop_excepts((ValueError,))
        self.assertEqual(len(self.run_traced(t.caught_two_up)[1]), 3)

        self.mod.set_exception_mode(0)
        self.mod.set_never_stop_excepts(())
        self.assertEqual(self.mod.get_never_stop_excepts(), ())
        types = (KeyError,)
        self.mod.set_always_stop_excepts(types)
        self.assertTrue(self.mod.get_always_stop_excepts() is types)
        # The event frame's own handler names the type: no stop.
        self.assertEqual(self.run_traced(t.caught_here), ('caught', []))
        # Caught further out: every frame up to the explicit handler stops.
        self.assertEqual(self.run_traced(t.caught_two_up, KeyError), ('caught', [
            ('raiser', L['RAISE'], 'KeyError'), ('middle', L['MIDDLE'], 'KeyError')]))
        # A handler naming a base class is no explicit handler.
        self.assertEqual(self.run_traced(t.caught_by_base), ('caught', [('caught_by_base', L['BASE'], 'KeyError')]))
        # Other types follow the mode.
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))
        # A listed base class covers subclasses; explicit handlers still name the raised type.
        self.mod.set_always_stop_excepts((LookupError,))
        self.assertEqual(self.run_traced(t.caught_here), ('caught', []))
        self.assertEqual(self.run_traced(t.caught_by_base), ('caught', [('caught_by_base', L['BASE'], 'KeyError')]))

        # The never-stop list overrides the always-stop list and mode 2.
        self.mod.set_never_stop_excepts((KeyError, IndexError))
        self.assertEqual(self.run_traced(t.caught_by_base), ('caught', []))
        self.mod.set_always_stop_excepts(())
        self.mod.set_exception_mode(2)
        self.ignore_outer()
        self.assertEqual(self.run_traced(t.uncaught, KeyError), (KeyError, []))
        self.assertEqual(len(self.run_traced(t.uncaught, ValueError)[1]), 3)

        # Bad arguments leave the settings as they were.
        self.assertRaises(TypeError, self.mod.set_always_stop_excepts, [KeyError])
        self.assertRaises(TypeError, self.mod.set_never_stop_excepts, KeyError)
        self.assertEqual(self.mod.get_never_stop_excepts(), (KeyError, IndexError))
        self.assertEqual(self.mod.get_always_stop_excepts(), ())

        # reset forgets the lists and ignored handlers and keeps the mode.
        self.mod.set_always_stop_excepts((KeyError,))
        self.mod.reset()
        self.assertEqual(self.mod.get_always_stop_excepts(), ())
        self.assertEqual(self.mod.get_never_stop_excepts(), ())
        self.assertEqual(self.mod.get_exception_mode(), 2)
        self.assertEqual(len(self.run_traced(t.uncaught, KeyError)[1]), 3)

    def test_ignored_handlers_by_code_and_by_frame(self):
        t = self.target
        self.start(2)
        self.ignore_outer({t.caught_two_up.func_code: 1})
        # The code object's handlers are ignored in every activation.
        for i in range(2):
            self.assertEqual(self.run_traced(t.caught_two_up), ('caught', [
                ('raiser', L['RAISE'], 'ValueError'), ('middle', L['MIDDLE'], 'ValueError'),
                ('caught_two_up', L['TWO_UP'], 'ValueError')]))
        # A key equal to the code object (a copy) counts as the dictionary says, in a
        # small dictionary, beside keys of other types, and in a large one.
        code = t.caught_two_up.func_code
        copy = types.CodeType(*[getattr(code, 'co_' + name) for name in (
            'argcount', 'nlocals', 'stacksize', 'flags', 'code', 'consts', 'names', 'varnames', 'filename',
            'name', 'firstlineno', 'lnotab', 'freevars', 'cellvars')])
        self.assertTrue(copy is not code and copy == code)
        for extra in ({copy: 1}, {copy: 1, 'other': 1}, dict.fromkeys([copy] + range(200), 1)):
            self.ignore_outer(extra)
            self.assertEqual(len(self.run_traced(t.caught_two_up)[1]), 3)
        self.ignore_outer(dict.fromkeys(['other'] + range(200), 1))
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))

        # A frame as key: that activation only. The stored dictionary is the server's
        # own object, so keys added later count too.
        self.ignore_outer()
        self.assertEqual(self.run_traced(t.register_then_catch, lambda f: self.ignored.__setitem__(f, 1)), ('caught', [
            ('raiser', L['RAISE'], 'ValueError'), ('middle', L['MIDDLE'], 'ValueError'),
            ('register_then_catch', L['REGISTERED'], 'ValueError')]))
        self.assertEqual(self.run_traced(t.register_then_catch, lambda f: None), ('caught', []))

        # Anything but a dictionary is accepted and ignores nothing.
        self.ignored = None
        for handlers in ([t.caught_two_up.func_code], (t.caught_two_up.func_code,), None, 5):
            self.mod.set_ignored_exception_handlers(handlers)
            self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))

    def test_ignored_locations_and_spellings(self):
        t = self.target
        # The same raiser at the same line, in a second file.
        other = load_target(TARGET, 'exctarget_other')
        other_file = os.path.splitext(other.__file__)[0] + '.py'
        self.start(1, [self.target_file, other_file])
        raise_line = L['RAISE']
        three = [('raiser', raise_line, 'ValueError'), ('middle', L['MIDDLE'], 'ValueError'),
                 ('caught_two_up', L['TWO_UP'], 'ValueError')]

        # Ignoring the raising location silences every frame's event for that exception.
        self.mod.ignore_exception_loc(self.target_file, raise_line, 1)
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))
        self.assertEqual(self.run_traced(other.caught_two_up), ('caught', three))
        # Only the raising location counts, not the lines the exception passes.
        self.assertEqual(self.run_traced(t.caught_here), ('caught', [('caught_here', L['HERE'], 'KeyError')]))

        # Another spelling of a registered file: no second registration, and removing by
        # another spelling does nothing. (Removing by the registered spelling afterwards
        # shows that exactly one registration was there.)
        self.mod.ignore_exception_loc(self.target_file, raise_line, 0)
        link_dir = tempfile.mkdtemp(prefix='vigil-exc-link-')
        link = os.path.join(link_dir, 'alias.py')
        os.symlink(self.target_file, link)
        dotted = os.path.join(os.path.dirname(self.target_file), '.', os.path.basename(self.target_file))
        relative = os.path.relpath(self.target_file)
        py_compile.compile(self.target_file)
        for spelling in (link, dotted, relative, self.target_file + 'c'):
            self.mod.ignore_exception_loc(self.target_file, raise_line, 1)
            self.mod.ignore_exception_loc(spelling, raise_line, 1)
            self.mod.ignore_exception_loc(spelling, raise_line, 0)
            self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []), spelling)
            self.mod.ignore_exception_loc(self.target_file, raise_line, 0)
            self.assertEqual(self.run_traced(t.caught_two_up), ('caught', three), spelling)
        # Registered under a link, the real name is covered as well.
        self.mod.ignore_exception_loc(link, raise_line, 1)
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))
        self.mod.ignore_exception_loc(link, raise_line, 0)

        # Same line in two files: kept apart.
        self.mod.ignore_exception_loc(self.target_file, raise_line, 1)
        self.mod.ignore_exception_loc(other_file, raise_line, 1)
        self.assertEqual(self.run_traced(other.caught_two_up), ('caught', []))
        self.mod.ignore_exception_loc(other_file, raise_line, 0)
        self.assertEqual(self.run_traced(other.caught_two_up), ('caught', three))
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))
        # Removing what is not there changes nothing.
        self.mod.ignore_exception_loc(other_file, raise_line, 0)
        self.mod.ignore_exception_loc(self.target_file, raise_line + 1, 0)
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', []))

        # clear_exception_ignores forgets them all; so does reset.
        self.mod.clear_exception_ignores()
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', three))
        self.mod.ignore_exception_loc(self.target_file, raise_line, 1)
        self.mod.reset()
        self.assertEqual(self.run_traced(t.caught_two_up), ('caught', three))

    def test_sre_parse_routine_index_error(self):
        # The interpreter really raises IndexError at sre_parse line 145 while compiling.
        seen = []

        def probe(frame, event, arg):
            if event == 'exception':
                seen.append((os.path.basename(frame.f_code.co_filename), frame.f_lineno, arg[0]))
            return probe
        re.purge()
        sys.settrace(probe)
        re.compile('a(b|c)*d[xy]+')
        sys.settrace(None)
        self.assertTrue(('sre_parse.py', 145, IndexError) in seen, seen)

        files = [re.__file__, re.sre_parse.__file__, re.sre_compile.__file__]
        self.start(1, files)
        self.ignore_outer()
        for mode in (1, 2):
            self.mod.set_exception_mode(mode)
            re.purge()
            result, stops = self.run_traced(re.compile, 'a(b|c)*e[xy]+')
            self.assertTrue(result.match('abcbexy'))
            self.assertFalse([s for s in stops if s[2] == 'IndexError'], stops)
            if mode == 1:  # the cache miss in re._compile is an ordinary handled KeyError
                self.assertTrue([s for s in stops if s[:1] == ('_compile',) and s[2] == 'KeyError'], stops)

    def test_sre_parse_location_spelling_rules(self):
        # Any file whose name ends in "sre_parse.py" exactly, at line 145 exactly.
        d = tempfile.mkdtemp(prefix='vigil-exc-sre-')
        body = '\n' * 143 + 'def f():\n    raise ValueError\n'  # the raise is line 145
        names = ['sre_parse.py', 'my_sre_parse.py', 'sre_parse.pyw', 'Sre_parse.py', 'sre_parse_.py']
        funcs = {}
        import imp
        for i, name in enumerate(names):
            path = vigiltest.write_file(os.path.join(d, 'd%d' % i), name, body)
            funcs[name] = imp.load_source('sre_fake_%d' % i, path).f
        off_by_one = vigiltest.write_file(d, 'x/sre_parse.py', '\n' + body)
        funcs['line 146'] = imp.load_source('sre_fake_line', off_by_one).f
        one_before = vigiltest.write_file(d, 'y/sre_parse.py', body[1:])
        funcs['line 144'] = imp.load_source('sre_fake_line_before', one_before).f
        self.start(1, [os.path.join(d, 'd%d' % i, n) for i, n in enumerate(names)] + [off_by_one, one_before])
        stopped = {}
        for name, f in sorted(funcs.items()):
            stopped[name] = len(self.run_traced(f)[1])
        self.assertEqual(stopped, {'sre_parse.py': 0, 'my_sre_parse.py': 0, 'sre_parse.pyw': 1, 'Sre_parse.py': 1,
                                   'sre_parse_.py': 1, 'line 146': 1, 'line 144': 1})

    def test_recursion_limit_headroom_during_callback(self):
        t = self.target
        self.start(0)
        old = sys.getrecursionlimit()
        headroom = 0 if self.MODULE == 'vigil15' else 50
        seen = []

        def hook(frame, exc_info):
            # Stop once; the callback must have room for calls of its own.
            def deep(n):
                return n and deep(n - 1)
            deep(20)
            seen.append((sys.getrecursionlimit(), exc_info[1]))
            self.mod.set_always_stop_excepts(())
        self.server.hook = hook
        if self.MODULE == 'vigil22':
            # Only a native trace function can run at the overflow itself: a Python-level
            # one is a call the interpreter refuses there.
            self.mod.set_always_stop_excepts((RuntimeError,))
            result, stops = self.run_traced(t.recurse_caught)
            self.assertTrue(result.startswith('maximum recursion depth exceeded'), result)
            self.assertEqual(stops[:1], [('recurse', L['RECURSE'], 'RuntimeError')])
            self.assertEqual(len(seen), 1, seen)
            limit, value = seen[0]
            self.assertEqual(type(value), str)
            self.assertTrue(value.startswith('maximum recursion depth exceeded'))
            self.assertEqual(limit, old + headroom)
            self.assertEqual(sys.getrecursionlimit(), old)

        # The message as an exception instance, or a string that merely contains it:
        # no headroom. Events are made through the Python-level entry point.
        del seen[:]
        self.mod.set_exception_mode(1)
        self.mod.start_trace()
        try:
            frame = sys._getframe()
            for value in (RuntimeError('maximum recursion depth exceeded'), 'x maximum recursion depth exceeded',
                          'maximum recursion depth exceeded while calling a Python object'):
                self.mod.trace_dispatch(frame, 'exception', (RuntimeError, value, None))
            self.mod.trace_dispatch(frame, 'exception', (ValueError, 'maximum recursion depth exceeded', None))
        finally:
            self.mod.stop_trace()
        self.assertEqual([limit - old for limit, value in seen], [0, 0, headroom, 0])
        self.assertEqual(sys.getrecursionlimit(), old)

    def test_exception_events_whose_argument_is_not_a_tuple_are_ignored(self):
        self.start(1, [__file__])
        calls = []
        self.server.hook = lambda frame, exc_info: calls.append((frame, exc_info))
        self.mod.start_trace()
        try:
            frame = sys._getframe()
            trace = self.mod.trace_dispatch
            for arg in ('text', [ValueError, None, None], (), None, 5):
                self.assertTrue(trace(frame, 'exception', arg) is trace, arg)
            self.assertEqual(calls, [])

            # A well-formed tuple stops, with the event frame and the tuple as given.
            exc_info = (ValueError, ValueError('x'), None)
            trace(frame, 'exception', exc_info)
            self.assertEqual(len(calls), 1)
            self.assertTrue(calls[0][0] is frame and calls[0][1] is exc_info)
            # Short tuples: no traceback item, no callback.
            trace(frame, 'exception', (ValueError,))
            self.assertEqual(len(calls), 1)

            # A traceback-like object: its last link's frame and line decide whether the
            # location is ignored; a chain that loops ends the walk.
            class FakeTb(object):
                tb_next = None

                def __init__(self, f, line):
                    self.tb_frame = f
                    self.tb_lineno = line
            self.mod.ignore_exception_loc(__file__, 4242, 1)
            trace(frame, 'exception', (ValueError, None, FakeTb(frame, 4242)))
            self.assertEqual(len(calls), 1)
            trace(frame, 'exception', (ValueError, None, FakeTb(frame, 4241)))
            self.assertEqual(len(calls), 2)
            looped = FakeTb(frame, 4241)
            looped.tb_next = looped
            trace(frame, 'exception', (ValueError, None, looped))
            self.assertEqual(len(calls), 3)
            class UnreadableNext(FakeTb):
                @property
                def tb_next(self):
                    raise AttributeError('no next')
            # The walk ends at the link whose next cannot be read: that link is the last.
            trace(frame, 'exception', (ValueError, None, UnreadableNext(frame, 4242)))
            self.assertEqual(len(calls), 3)
            trace(frame, 'exception', (ValueError, None, FakeTb(frame, 4242)))
            self.assertEqual(len(calls), 3)
            first = FakeTb(frame, 4242)
            first.tb_next = UnreadableNext(frame, 4241)
            trace(frame, 'exception', (ValueError, None, first))
            self.assertEqual(len(calls), 4)
            broken = FakeTb(frame, 1)
            del broken.tb_frame
            trace(frame, 'exception', (ValueError, None, broken))
            self.assertEqual(len(calls), 4)  # no location: no callback
        finally:
            self.mod.stop_trace()

    def test_printed_mode_with_catch_info_lists(self):
        t = self.target
        d = tempfile.mkdtemp(prefix='vigil-exc-other-mod-')
        vigiltest.write_file(d, 'exc_other_mod.py', OTHER)
        sys.path.insert(0, d)
        other = __import__('exc_other_mod')
        sys.path.remove(d)
        other_file = os.path.splitext(other.__file__)[0] + '.py'
        self.start(4, [self.target_file, other_file])
        mod = self.mod
        self.assertEqual(self.run_traced(t.printer), ('printed', []))  # no list: nothing prints
        self.assertRaises(TypeError, mod.set_exc_catch_info_list, (CatchInfo('printer'),))

        # Printed by the function's own handler: the stop is at the event in that frame.
        mod.set_exc_catch_info_list([CatchInfo('printer', 'exctarget')])
        self.assertEqual(self.run_traced(t.printer), ('printed', [('printer', L['PRINTER'], 'ValueError')]))
        # Printed by the caller: the stop is when the exception leaves the function.
        mod.set_exc_catch_info_list([CatchInfo('parent_printed', parent=1)])
        self.assertEqual(self.run_traced(t.calls_parent_printed),
                         ('printed by caller', [('parent_printed', L['PARENT_PRINTED'], 'ValueError')]))
        # prints false: nothing, whatever parent is.
        for parent in (0, 1):
            mod.set_exc_catch_info_list([CatchInfo('printer', prints=0, parent=parent),
                                         CatchInfo('parent_printed', prints=0, parent=parent)])
            self.assertEqual(self.run_traced(t.printer)[1], [])
            self.assertEqual(self.run_traced(t.calls_parent_printed)[1], [])
        # parent true on the handler's own function: the handler does not print.
        mod.set_exc_catch_info_list([CatchInfo('printer', parent=1)])
        self.assertEqual(self.run_traced(t.printer)[1], [])

        # Module names: each frame finds the item of its own module.
        mod.set_exc_catch_info_list([CatchInfo('work', 'exc_other_mod', prints=0), CatchInfo('work', 'exctarget')])
        self.assertEqual(self.run_traced(t.work)[1], [('work', L['MODULE_WORK'], 'ValueError')])
        self.assertEqual(self.run_traced(other.work)[1], [])
        mod.set_exc_catch_info_list([CatchInfo('work', '*', prints=0), CatchInfo('work', 'exctarget')])
        self.assertEqual(self.run_traced(t.work)[1], [])  # "*" first wins everywhere
        mod.set_exc_catch_info_list([CatchInfo('work', 'exctarge')])
        self.assertEqual(self.run_traced(t.work)[1], [])

        # Containing classes: the class's own name, not a base's; a module-level
        # function matches "*" only.
        worker = t.Worker()
        mod.set_exc_catch_info_list([CatchInfo('work', containing_class='Worker')])
        self.assertEqual(self.run_traced(worker.work)[1], [('work', L['WORK'], 'ValueError')])
        self.assertEqual(self.run_traced(t.work)[1], [])
        mod.set_exc_catch_info_list([CatchInfo('work', containing_class='Base')])
        self.assertEqual(self.run_traced(worker.work)[1], [])
        mod.set_exc_catch_info_list([CatchInfo('work')])
        self.assertEqual(len(self.run_traced(worker.work)[1]), 1)
        self.assertEqual(len(self.run_traced(t.work)[1]), 1)
        # New-style classes are searched for the containing class by vigil22 only.
        mod.set_exc_catch_info_list([CatchInfo('work', containing_class='NewWorker')])
        self.assertEqual(self.run_traced(t.NewWorker().work)[1],
                         [('work', L['NEW_WORK'], 'ValueError')] if self.MODULE == 'vigil22' else [])

        # A broken item ends the search for its code name, without leaving an error.
        broken = CatchInfo('printer')
        del broken.mod_name
        self.mod.set_exc_catch_info_list([broken, CatchInfo('printer')])
        self.assertEqual(self.run_traced(t.printer), ('printed', []))
        noprints = CatchInfo('printer')
        del noprints.prints
        self.mod.set_exc_catch_info_list([noprints])
        self.assertEqual(self.run_traced(t.printer), ('printed', []))

        class Raising(object):
            co_name, mod_name, containing_class, prints = 'printer', '*', '*', 1

            @property
            def parent(self):
                raise ZeroDivisionError
        self.mod.set_exc_catch_info_list([Raising()])
        self.assertEqual(self.run_traced(t.printer), ('printed', []))
        self.assertEqual(sys.exc_info()[0], None)

        # A list whose third item has no co_name: the method raises; the first two stay.
        nameless = CatchInfo('x')
        del nameless.co_name
        self.assertRaises(AttributeError, self.mod.set_exc_catch_info_list,
                          [CatchInfo('printer'), CatchInfo('parent_printed', parent=1), nameless])
        self.assertEqual(len(self.run_traced(t.printer)[1]), 1)
        self.assertEqual(len(self.run_traced(t.calls_parent_printed)[1]), 1)

        # The list survives reset; an empty list removes it; a new list replaces it whole.
        self.mod.reset()
        self.assertEqual(len(self.run_traced(t.printer)[1]), 1)
        self.mod.set_exc_catch_info_list([CatchInfo('parent_printed', parent=1)])
        self.assertEqual(self.run_traced(t.printer)[1], [])
        self.assertEqual(len(self.run_traced(t.calls_parent_printed)[1]), 1)
        self.mod.set_exc_catch_info_list([])
        self.assertEqual(self.run_traced(t.calls_parent_printed)[1], [])

    def test_clause_shapes_under_each_mode(self):
        self.longMessage = True
        sh = load_target(SHAPES, 'excshapes')
        self.start(0, [os.path.splitext(sh.__file__)[0] + '.py'])
        self.ignore_outer({sh.ignored_handler.func_code: 1})
        self.mod.set_exc_catch_info_list([CatchInfo('caller_handles')])

        def stop(func, marker, exc='ValueError'):
            return (func, SL[marker], exc)
        raised = stop('raiser', 'S_RAISE')
        # function: (result, stops in mode 1, in mode 2, in mode 0 with ValueError and
        # Classic always stopping, in mode 4 with caller_handles printing)
        table = {
            'bare': ('bare', [stop('bare', 'S_BARE')], [], [stop('bare', 'S_BARE')], []),
            'tuple_then_name': ('name', [stop('tuple_then_name', 'S_TUPLE')], [], [], []),
            'dotted': ('dotted', [stop('dotted', 'S_DOTTED')], [], [], []),
            # Evaluating the first clause raises NameError: the ValueError is caught nowhere.
            'undefined_first': (NameError, [stop('undefined_first', 'S_UNDEFINED'),
                                            stop('undefined_first', 'S_UNDEFINED_CLAUSE', 'NameError')],
                                [stop('undefined_first', 'S_UNDEFINED'),
                                 stop('undefined_first', 'S_UNDEFINED_CLAUSE', 'NameError')],
                                [stop('undefined_first', 'S_UNDEFINED')], []),
            # A call in a clause: that try does not count, the enclosing one does.
            'call_clause': ('inner', [stop('call_clause', 'S_CALL')], [], [], []),
            'finally_only': (ValueError, [stop('finally_only', 'S_FINALLY')], [stop('finally_only', 'S_FINALLY')],
                             [stop('finally_only', 'S_FINALLY')], []),
            # Classic classes: a base class catches, but only the class itself is explicit.
            'classic_base': ('classic base', [stop('classic_base', 'S_CLASSIC_BASE', 'ClassicSub')], [],
                             [stop('classic_base', 'S_CLASSIC_BASE', 'ClassicSub')], []),
            'classic_exact': ('classic', [stop('classic_exact', 'S_CLASSIC', 'Classic')], [], [], []),
            # Caught one frame out: the raising frame has no explicit handler of its own.
            'caller_handles': ('caller', [raised, stop('caller_handles', 'S_CALLER')], [], [raised],
                               [stop('caller_handles', 'S_CALLER')]),
            # The handlers of ignored_handler's code do not count for the analysis (the
            # program still runs them), its caller's do.
            'outer_of_ignored': (None, [raised, stop('ignored_handler', 'S_IGNORED')], [],
                                 [raised, stop('ignored_handler', 'S_IGNORED')], []),
            'ignored_handler': ('ignored', [raised, stop('ignored_handler', 'S_IGNORED')],
                                [raised, stop('ignored_handler', 'S_IGNORED')],
                                [raised, stop('ignored_handler', 'S_IGNORED')], []),
        }
        for mode, column, always in ((0, None, ()), (1, 1, ()), (2, 2, ()), (0, 3, (ValueError, sh.Classic)),
                                     (4, 4, ())):
            self.mod.set_exception_mode(mode)
            self.mod.set_always_stop_excepts(always)
            for name, row in sorted(table.items()):
                expected = row[column] if column else []
                self.assertEqual(self.run_traced(getattr(sh, name)), (row[0], expected), (mode, always, name))

    def test_ignored_location_under_each_mode(self):
        t = self.target
        self.start(0)
        self.ignore_outer()
        self.mod.set_exc_catch_info_list([CatchInfo('printer'), CatchInfo('parent_printed', parent=1)])
        # Every exception below is raised at RAISE, in raiser.
        runs = [(1, (), t.caught_two_up, 'caught'), (2, (), t.uncaught, ValueError),
                (0, (ValueError,), t.uncaught, ValueError), (4, (), t.printer, 'printed'),
                (4, (), t.calls_parent_printed, 'printed by caller')]
        for mode, always, func, result in runs:
            self.mod.set_exception_mode(mode)
            self.mod.set_always_stop_excepts(always)
            got, stops = self.run_traced(func)
            self.assertEqual(got, result)
            self.assertTrue(stops, (mode, func))  # the policy does stop here...
            self.mod.ignore_exception_loc(self.target_file, L['RAISE'], 1)
            self.assertEqual(self.run_traced(func), (result, []), (mode, func))  # ...but not at an ignored raise
            self.mod.ignore_exception_loc(self.target_file, L['RAISE'], 0)

    @vigiltest.timeout(120)
    def test_clause_names_behind_extended_arg(self):
        # Over 65536 names and 64 KiB of code: the handler, the clause's names and its
        # jumps all need EXTENDED_ARG.
        lines = ['def big(kind, flag=0):', '    try:', '        if flag:']
        lines += ['            n%d' % i for i in range(70000)]
        lines += ['        raise kind', '    except KeyError:', '        return "key"',
                  '    except ValueError:', '        return "value"', '']
        d = tempfile.mkdtemp(prefix='vigil-exc-big-')
        path = vigiltest.write_file(d, 'excbig.py', '\n'.join(lines))
        import imp
        big = imp.load_source('excbig', path).big
        raise_line = 70004
        self.start(0, [path])
        self.ignore_outer()
        for mode, always in ((2, ()), (0, (ValueError, IndexError))):
            self.mod.set_exception_mode(mode)
            self.mod.set_always_stop_excepts(always)
            self.assertEqual(self.run_traced(big, ValueError), ('value', []), mode)
            self.assertEqual(self.run_traced(big, IndexError), (IndexError, [('big', raise_line, 'IndexError')]), mode)

    def test_generators_and_with_blocks_under_each_mode(self):
        g = load_target(GEN_TARGET, 'excgentarget')
        self.start(0, [os.path.splitext(g.__file__)[0] + '.py'])
        self.ignore_outer()
        # In the printed mode: consume_caught's own handler prints, gen_raises's caller prints.
        self.mod.set_exc_catch_info_list([CatchInfo('consume_caught'), CatchInfo('gen_raises', parent=1)])
        raised = ('gen_raises', 'GEN_RAISE', 'ValueError')
        # function: (result, stops in modes 1, 2 and 4); mode 0 never stops in these.
        table = {
            # An exception from a generator reaches the loop that consumes it.
            'consume_caught': ('caught', [raised, ('consume_caught', 'CONSUME_CAUGHT', 'ValueError')], [],
                               [raised, ('consume_caught', 'CONSUME_CAUGHT', 'ValueError')]),
            'consume_uncaught': (ValueError, [raised, ('consume_uncaught', 'CONSUME_UNCAUGHT', 'ValueError')],
                                 [raised, ('consume_uncaught', 'CONSUME_UNCAUGHT', 'ValueError')], [raised]),
            # StopIteration that ends a generator (raised, or from next() inside it) ends
            # the loop or list() that consumes it: no unhandled exception.
            'loops': ([1, (1, 2)], [('gen_stops', 'GEN_STOPS', 'StopIteration'),
                                    ('gen_pairs', 'GEN_NEXT', 'StopIteration')], [], []),
            # ...but taken by an explicit next() it comes out in the caller: the stop is there.
            'exhausted': (StopIteration, [('gen_stops', 'GEN_STOPS', 'StopIteration'),
                                          ('exhausted', 'EXHAUSTED', 'StopIteration')],
                          [('exhausted', 'EXHAUSTED', 'StopIteration')], []),
            # close(), explicit or when an unfinished generator is dropped, ends it with GeneratorExit.
            'abandon': ('closed', [('gen_forever', 'GEN_YIELD', 'GeneratorExit')] * 2, [], []),
            # throw(): the generator's own handler, or the thrower's, catches. (The first
            # generator is dropped, and closed, when throw_in has returned.)
            'throw_in': ('caught inside', [('gen_catching', 'GEN_CATCH', 'ValueError'),
                                           ('gen_forever', 'GEN_YIELD', 'KeyError'),
                                           ('throw_in', 'THROW', 'KeyError'),
                                           ('gen_catching', 'GEN_INSIDE', 'GeneratorExit')], [], []),
            # An iterator's next, a sequence's __getitem__, a function called by iter(f, sentinel)
            # and a helper of a generator end their iterations the same way.
            'protocols': ([1, 0, 'a', 'b', 1], [('next', 'COUNTDOWN', 'StopIteration'),
                                                ('__getitem__', 'GETITEM', 'IndexError'),
                                                ('helper_stops', 'HELPER', 'StopIteration'),
                                                ('gen_calls_helper', 'GEN_HELPER', 'StopIteration'),
                                                ('helper_stops', 'HELPER', 'StopIteration')], [], []),
            # A subscript in Python code gets __getitem__'s IndexError as it is.
            'subscript': (IndexError, [('__getitem__', 'GETITEM', 'IndexError'),
                                       ('subscript', 'SUBSCRIPT', 'IndexError')],
                          [('__getitem__', 'GETITEM', 'IndexError'), ('subscript', 'SUBSCRIPT', 'IndexError')], []),
            # A with block is no handler: its __exit__ is code that only running it can judge,
            # so an exception it suppresses stops in the unhandled mode. The generator of a
            # contextmanager then has the exception thrown in, where its own clause counts.
            'with_blocks': ('done', [('with_blocks', 'WITH_THROUGH', 'KeyError'),
                                     ('with_blocks', 'WITH_SUPPRESS', 'IndexError'),
                                     ('with_blocks', 'WITH_CM', 'ValueError'), ('suppressing', 'CM_YIELD', 'ValueError')],
                            [('with_blocks', 'WITH_SUPPRESS', 'IndexError'), ('with_blocks', 'WITH_CM', 'ValueError')],
                            []),
        }
        for mode, column in ((0, None), (1, 1), (2, 2), (4, 3)):
            self.mod.set_exception_mode(mode)
            for name, row in sorted(table.items()):
                expected = [(f, GL[m], e) for f, m, e in row[column]] if column else []
                self.assertEqual(self.run_traced(getattr(g, name)), (row[0], expected), (mode, name))

    def test_program_exception_handling_unchanged(self):
        def program():
            trail = []

            class Swallow(object):
                def __enter__(self):
                    return self

                def __exit__(self, *exc):
                    trail.append(('exit', exc[0]))
                    return True
            try:
                self.target.uncaught(KeyError)
            except LookupError:
                info = sys.exc_info()
                trail.append((info[0], str(info[1]), [e[2] for e in traceback.extract_tb(info[2])]))
            try:
                try:
                    self.target.raiser(IndexError)
                finally:
                    trail.append('finally')
            except IndexError:
                trail.append('reraised')
            with Swallow():
                self.target.raiser(ValueError)
            trail.append(self.target.recurse_caught()[:32])
            trail.append(sys.exc_info()[0])
            return trail

        sys.exc_clear()
        expected = program()
        self.assertEqual(expected[0], (KeyError, "'boom'", ['program', 'uncaught', 'middle', 'raiser']))
        self.start(0)
        for mode in (0, 1, 2, 4):
            self.mod.set_exception_mode(mode)
            self.mod.set_exc_catch_info_list([CatchInfo('raiser'), CatchInfo('middle', parent=1)])
            self.mod.set_always_stop_excepts((KeyError,))
            sys.exc_clear()
            result, stops = self.run_traced(program)
            self.assertEqual(result, expected, mode)
            self.assertTrue(stops, mode)


if not ONLY_BUILD:
    class ExceptionPolicyTestsSettrace(ExceptionPolicyTests):
        MODULE = 'vigil20'

    class ExceptionPolicyTests15(ExceptionPolicyTests):
        MODULE = 'vigil15'


# A program that starts tracing at module level: its module frame is the bottom frame.
BOTTOM_SCRIPT = r'''
import sys
import %(module)s as mod
def quit_cb():
    try:
        where = sys._getframe(1).f_code.co_name
    except ValueError:
        where = 'exit'
    sys.stdout.write('QUIT %%s\n' %% where)
    sys.stdout.write('EXITING %%d\n' %% mod.exiting_on_exception())
def exception_cb(frame, exc_info, changed):
    sys.stdout.write('STOP %%s %%d %%s exiting=%%d\n' %% (frame.f_code.co_name, frame.f_lineno,
                     exc_info[0].__name__, mod.exiting_on_exception()))
    mod.continue_run()
def ignore(*args): mod.continue_run()
mod.init(0, %(mode)d, ignore, ignore, ignore, ignore, exception_cb, quit_cb, None, __import__, None, {})
mod.set_autoquit(%(autoquit)d)
mod.set_never_stop_excepts(%(never)s)
%(setup)s
mod.start_trace()
try:
    raise KeyError('handled at the bottom')
except KeyError:
    sys.stdout.write('HANDLED\n')
sys.stdout.write('END\n')
%(ending)s
'''


class BottomFrameTests(vigiltest.IsolatedTestCase):
    MODULE = ONLY_BUILD or 'vigil22'

    def run_script(self, ending, autoquit=0, mode=0, never='()', setup='pass'):
        d = tempfile.mkdtemp(prefix='vigil-exc-bottom-')
        path = vigiltest.write_file(d, 'bottom.py', BOTTOM_SCRIPT % dict(
            module=self.MODULE, autoquit=autoquit, mode=mode, never=never, ending=ending, setup=setup))
        rc, out, err, timed_out = vigiltest.run_python([path], timeout=30)
        self.assertFalse(timed_out)
        return rc, out.splitlines(), err

    def test_exception_leaving_the_bottom_frame_stops_and_ends(self):
        raise_line = BOTTOM_SCRIPT.count('\n')
        for autoquit in (0, 1):
            rc, lines, err = self.run_script("raise ValueError('the end')", autoquit)
            self.assertEqual(rc, 1)
            self.assertTrue('ValueError: the end' in err, err)
            # Exiting is reported only when autoquit is off (an embedded host goes on).
            stop = 'STOP <module> %d ValueError exiting=%d' % (raise_line, 0 if autoquit else 1)
            self.assertEqual(lines[:3], ['HANDLED', 'END', stop], lines)
            self.assertEqual('QUIT <module>' in lines, bool(autoquit), lines)

    def test_never_stop_type_leaving_the_bottom_frame(self):
        for autoquit in (0, 1):
            rc, lines, err = self.run_script("raise ValueError('the end')", autoquit, never='(ValueError,)')
            self.assertEqual(rc, 1)
            self.assertEqual(lines[:2], ['HANDLED', 'END'])
            self.assertFalse([l for l in lines if l.startswith('STOP')], lines)
            # The exception still ends the bottom frame: quit once, with autoquit.
            self.assertEqual(lines.count('QUIT <module>'), autoquit, lines)

    def test_raise_in_a_loop_of_the_bottom_frame(self):
        # A loop is no handler: the program ends on this exception as well.
        rc, lines, err = self.run_script("for i in range(3):\n    raise ValueError(i)")
        self.assertEqual(rc, 1)
        self.assertEqual([l for l in lines if l.startswith('STOP')][:1],
                         ['STOP <module> %d ValueError exiting=1' % (BOTTOM_SCRIPT.count('\n') + 1)], lines)

    def test_try_finally_in_the_bottom_frame_defers_to_the_finally(self):
        rc, lines, err = self.run_script("try:\n    raise ValueError\nfinally:\n    sys.stdout.write('F\\n')")
        self.assertEqual(rc, 1)
        # In a try/finally the exception may still be dealt with: no stop there.
        self.assertEqual([l for l in lines if l.startswith('STOP')], [])
        self.assertTrue('F' in lines)

    def test_ignored_location_in_the_bottom_frame(self):
        # The location silences the stop; the program still ends on the exception, and
        # says so at exit (without autoquit), in every mode and whatever the type lists say.
        raise_line = BOTTOM_SCRIPT.count('\n')
        at_raise = 'STOP <module> %d ValueError' % raise_line
        for mode, never in ((0, '()'), (1, '()'), (2, '()'), (4, '()'), (0, '(ValueError,)'), (1, '(ValueError,)')):
            rc, lines, err = self.run_script("raise ValueError('the end')", mode=mode, never=never,
                                             setup='mod.ignore_exception_loc(__file__, %d, 1)' % raise_line)
            self.assertEqual(rc, 1)
            self.assertFalse([l for l in lines if l.startswith(at_raise)], (mode, lines))
            self.assertEqual(lines[-2:], ['QUIT exit', 'EXITING 1'], (mode, never, lines))
        # Without the ignore: the stop, and the same report at exit.
        for mode in (0, 1):
            rc, lines, err = self.run_script("raise ValueError('the end')", mode=mode)
            self.assertEqual(lines[-2:], ['QUIT exit', 'EXITING 1'], lines)
            self.assertTrue(at_raise + ' exiting=1' in lines, lines)
        # A never-stop type ends the program without a stop, and is reported at exit too.
        rc, lines, err = self.run_script("raise ValueError('the end')", never='(ValueError,)')
        self.assertFalse([l for l in lines if l.startswith(at_raise)], lines)
        self.assertEqual(lines[-2:], ['QUIT exit', 'EXITING 1'], lines)
        # Stepping stops there before the policy is asked: the report is the same.
        rc, lines, err = self.run_script("mod.stop(); raise ValueError('the end')", never='(ValueError,)')
        self.assertTrue(at_raise + ' exiting=1' in lines, lines)
        self.assertEqual(lines[-2:], ['QUIT exit', 'EXITING 1'], lines)
        # Handled at the bottom, or no exception at all: not exiting on one.
        rc, lines, err = self.run_script("pass")
        self.assertEqual(lines[-2:], ['QUIT exit', 'EXITING 0'], lines)

    def test_with_block_in_the_bottom_frame_may_swallow(self):
        # A with block's __exit__ may end the exception there: like try/finally, no
        # "exiting" stop; here the program does go on.
        ending = ("class Swallow(object):\n    def __enter__(self): return self\n"
                  "    def __exit__(self, *exc): return True\n"
                  "with Swallow():\n    raise ValueError('swallowed')\n"
                  "sys.stdout.write('AFTER\\n')")
        rc, lines, err = self.run_script(ending)
        self.assertEqual(rc, 0, err)
        self.assertFalse([l for l in lines if l.startswith('STOP')], lines)
        self.assertEqual(lines[-3:], ['AFTER', 'QUIT exit', 'EXITING 0'], lines)


if not ONLY_BUILD:
    class BottomFrameTestsSettrace(BottomFrameTests):
        MODULE = 'vigil20'

    class BottomFrameTests15(BottomFrameTests):
        MODULE = 'vigil15'


if __name__ == '__main__':
    vigiltest.main()
