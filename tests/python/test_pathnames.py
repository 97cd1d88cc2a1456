"""The file a frame's code came from (get_frame_file): modules loaded from source,
from compiled files only, through relative sys.path entries, code run from strings,
and the code-object table filled by register_module and by tracing, and emptied of
code objects that only it holds."""
import os
import py_compile
import shutil
import sys
import tempfile
import types

import vigiltest


def noop(*args):
    return None


def init(mod):
    mod.init(0, 0, noop, noop, noop, noop, noop, noop, None, __import__, None, {})


class PathnameTests(vigiltest.IsolatedTestCase):
    MODULE = None  # $VIGIL_MODULE, else vigil22

    def tree(self, files, on_path=True):
        """Write `files` (relative name -> text) to a new directory; return its absolute name."""
        d = os.path.abspath(tempfile.mkdtemp(prefix='vigil_paths_'))
        self.addCleanup(shutil.rmtree, d, True)
        for name, text in files.items():
            vigiltest.write_file(d, name, text)
        if on_path:
            sys.path.insert(0, d)
        return d

    def compile_only(self, src, pyc, compiled_as):
        """Leave only `pyc`, compiled from `src` under the name `compiled_as`."""
        py_compile.compile(src, cfile=pyc, dfile=compiled_as, doraise=True)
        os.remove(src)

    def test_frames_of_source_modules_name_the_absolute_source(self):
        text = 'import sys\ndef where():\n    return sys._getframe()\ntop = sys._getframe()\n'
        d = self.tree({'pn_src.py': text, 'sub/pn_rel.py': text})
        import pn_src
        mod = vigiltest.load(self.MODULE)
        self.assertRaises(RuntimeError, mod.get_frame_file, sys._getframe())
        init(mod)
        self.assertEqual(mod.get_frame_file(pn_src.where()), os.path.join(d, 'pn_src.py'))
        self.assertEqual(mod.get_frame_file(pn_src.top), os.path.join(d, 'pn_src.py'))

        # A module found through a relative sys.path entry: its names are relative,
        # resolved against the directory current when first asked, and kept.
        os.chdir(d)
        sys.path.insert(0, 'sub')
        import pn_rel
        self.assertEqual(pn_rel.where().f_code.co_filename, os.path.join('sub', 'pn_rel.py'))
        self.assertEqual(mod.get_frame_file(pn_rel.where()), os.path.join(d, 'sub', 'pn_rel.py'))
        os.chdir(os.path.join(d, 'sub'))
        self.assertEqual(mod.get_frame_file(pn_rel.where()), os.path.join(d, 'sub', 'pn_rel.py'))

        self.assertRaises(TypeError, mod.get_frame_file, 5)
        self.assertRaises(TypeError, mod.get_frame_file)
        self.assertRaises(TypeError, mod.get_frame_file, pn_src.where().f_code)

    def test_compiled_only_modules_name_the_source_beside_them(self):
        text = 'import sys\ndef where():\n    return sys._getframe()\n'
        d = self.tree({'lib/pn_moved.py': text, 'lib/pn_kept.py': text, 'src/pn_kept.py': text},
                      on_path=False)
        lib = os.path.join(d, 'lib')
        # Compiled elsewhere under a name that no longer exists.
        self.compile_only(os.path.join(lib, 'pn_moved.py'), os.path.join(lib, 'pn_moved.pyc'),
                          '/nonexistent/build/pn_moved.py')
        # Compiled from a source that still exists at its absolute name: that file wins.
        kept_src = os.path.join(d, 'src', 'pn_kept.py')
        self.compile_only(os.path.join(lib, 'pn_kept.py'), os.path.join(lib, 'pn_kept.pyc'), kept_src)
        os.chdir(lib)
        sys.path.insert(0, '')
        import pn_moved
        import pn_kept
        self.assertEqual(pn_moved.__file__, 'pn_moved.pyc')
        mod = vigiltest.load(self.MODULE)
        init(mod)
        self.assertEqual(mod.get_frame_file(pn_moved.where()), os.path.join(lib, 'pn_moved.py'))
        self.assertEqual(mod.get_frame_file(pn_kept.where()), kept_src)

    def test_compiled_only_module_imported_while_tracing(self):
        text = 'import sys\ndef where():\n    return sys._getframe()\nclass K(object):\n' \
               '    def where(self):\n        return sys._getframe()\n'
        d = self.tree({'pn_traced.py': text})
        self.compile_only(os.path.join(d, 'pn_traced.py'), os.path.join(d, 'pn_traced.pyc'),
                          '/nonexistent/build/pn_traced.py')
        mod = vigiltest.load(self.MODULE)
        vigiltest.Recorder(mod)
        mod.start_trace()
        import pn_traced
        inside = [mod.get_frame_file(pn_traced.where()), mod.get_frame_file(pn_traced.K().where())]
        mod.stop_trace()
        expected = os.path.join(d, 'pn_traced.py')
        self.assertEqual(inside, [expected, expected])
        self.assertEqual(mod.get_frame_file(pn_traced.where()), expected)

    def test_code_run_from_strings_keeps_its_pseudo_name(self):
        d = self.tree({})
        mod = vigiltest.load(self.MODULE)
        init(mod)
        os.chdir(d)
        for name in ('<string>', '<stdin>'):
            g = {'__file__': os.path.join(d, 'pn_mod.py')}
            exec compile('import sys\ntop = sys._getframe()\ndef f():\n    return sys._getframe()\n',
                         name, 'exec') in g
            self.assertEqual(mod.get_frame_file(g['top']), name)
            self.assertEqual(mod.get_frame_file(g['f']()), name)
        # A module whose code came from a string under its own name is not affected.
        g = {'__file__': 'pn_mod.pyc'}
        exec compile('import sys\ntop = sys._getframe()\n', 'pn_mod.py', 'exec') in g
        self.assertEqual(mod.get_frame_file(g['top']), os.path.join(d, 'pn_mod.py'))

    def test_register_module_binds_this_modules_functions_only(self):
        d = self.tree({
            'pn_b.py': 'import sys\ndef g():\n    return sys._getframe()\n',
            'pn_a.py': 'import sys\nfrom pn_b import g\ndef f():\n    return sys._getframe()\n'
                       'class K(object):\n    def m(self):\n        return sys._getframe()\n'
                       'class C:\n    def m(self):\n        return sys._getframe()\n'})
        import pn_a
        mod = vigiltest.load(self.MODULE)
        init(mod)
        a_path = os.path.join(d, 'pn_a.py')
        b_path = os.path.join(d, 'pn_b.py')
        self.assertEqual(mod.get_frame_file(pn_a.f()), a_path)
        # Registration takes the module's __file__; the frames then answer from the table.
        renamed = os.path.join(d, 'renamed', 'pn_a.py')
        pn_a.__file__ = renamed
        mod.register_module(pn_a)
        pn_a.__file__ = a_path
        self.assertEqual(mod.get_frame_file(pn_a.f()), renamed)
        self.assertEqual(mod.get_frame_file(pn_a.C().m()), renamed)
        newstyle = renamed if mod.__name__ == 'vigil22' else a_path
        self.assertEqual(mod.get_frame_file(pn_a.K().m()), newstyle)
        self.assertEqual(mod.get_frame_file(pn_a.g()), b_path)  # imported, not defined there

        # Registering again does not replace what the table holds.
        pn_a.__file__ = os.path.join(d, 'again', 'pn_a.py')
        mod.register_module(pn_a)
        self.assertEqual(mod.get_frame_file(pn_a.f()), renamed)

    def test_code_objects_only_the_table_holds_are_collected(self):
        # Every function's code carries `marker` among its constants: the marker's
        # reference count tells how many of these code objects are alive.
        marker = type('Marker', (object,), {})()
        template = [c for c in compile('import sys\ndef f():\n    return sys._getframe()\n',
                                       'pn_gc.py', 'exec').co_consts if isinstance(c, types.CodeType)][0]

        def function(i, g):
            t = template
            code = types.CodeType(t.co_argcount, t.co_nlocals, t.co_stacksize, t.co_flags, t.co_code,
                                  t.co_consts + (marker,), t.co_names, t.co_varnames, t.co_filename,
                                  'f%d' % i, t.co_firstlineno, t.co_lnotab)
            return types.FunctionType(code, g)
        d = self.tree({}, on_path=False)
        mod = vigiltest.load(self.MODULE)
        init(mod)
        module = types.ModuleType('pn_gc')
        module.sys = sys
        registered = module.__file__ = os.path.join(d, 'pn_gc.py')
        count = 250  # more than one collection pass takes
        alone = sys.getrefcount(marker)
        for i in range(count):
            setattr(module, 'f%d' % i, function(i, vars(module)))
        self.assertEqual(mod.register_module(module), registered)
        module.__file__ = os.path.join(d, 'elsewhere.py')
        for i in range(1, count):
            delattr(module, 'f%d' % i)
        self.assertEqual(sys.getrefcount(marker), alone + count)  # the table keeps them alive

        here = sys._getframe()
        for _ in range(5000):  # every look-up counts towards the next collection
            mod.get_frame_file(here)
        self.assertEqual(sys.getrefcount(marker), alone + 1)  # only f0's code is left
        self.assertEqual(mod.get_frame_file(module.f0()), registered)  # still answered by the table



# The same scenarios on the builds that trace through sys.settrace.
PathnameTests_vigil20 = vigiltest.variant(PathnameTests, 'vigil20')
PathnameTests_vigil15 = vigiltest.variant(PathnameTests, 'vigil15')


if __name__ == '__main__':
    vigiltest.main()
