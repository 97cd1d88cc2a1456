"""Installs vigil: the Python package, the tracer core and linescan.

    python2.7 -m pip install .          (from a checkout or an unpacked source tarball)
    python2.7 setup.py sdist            (the source tarball, in dist/)

The native modules are built by CMake from CMakeLists.txt, with the sources and flags
of the checkout's own build, into a directory under setuptools' build_temp; they are
installed into the package (vigil/lib), where vigil.server.core_lib_dir finds them.
"""
import os
import subprocess
import sys
from distutils import log
from distutils import sysconfig
from distutils.errors import DistutilsExecError, DistutilsPlatformError

from setuptools import Extension, find_packages, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
# The CMake targets installed; each becomes vigil/lib/<target>.so.
NATIVE_TARGETS = ('vigil22', 'vigil20', 'vigil15', 'linescan', 'vigil_attach')


class CMakeExtension(Extension):
    """A module CMake builds: the target of the same name."""

    def __init__(self, target):
        Extension.__init__(self, 'vigil.lib.' + target, sources=[])
        self.target = target


def python_prefix():
    """Prefix of the interpreter running setup.py, where its headers are."""
    include = sysconfig.get_python_inc()
    if not os.path.isfile(os.path.join(include, 'Python.h')):
        raise DistutilsPlatformError('the headers of this Python (%s) are missing' % include)
    return os.path.dirname(os.path.dirname(os.path.realpath(include)))


class CMakeBuild(build_ext):
    """Configures CMake once and builds every native target in one run."""

    def run(self):
        build_dir = os.path.join(os.path.abspath(self.build_temp), 'cmake')
        self.cmake(['-S', HERE, '-B', build_dir, '-DVIGIL_TESTS=OFF', '-DVIGIL_SANITIZE=OFF',
                    '-DPYTHON27_PREFIX=' + python_prefix()])
        jobs = os.environ.get('VIGIL_BUILD_JOBS') or str(min(4, cpu_count()))
        self.cmake(['--build', build_dir, '-j', jobs, '--target']
                   + [ext.target for ext in self.extensions])
        for ext in self.extensions:
            built = os.path.join(build_dir, 'lib', ext.target + '.so')
            dest = self.get_ext_fullpath(ext.name)
            self.mkpath(os.path.dirname(dest))
            self.copy_file(built, dest)

    def cmake(self, args):
        command = ['cmake'] + args
        log.info(' '.join(command))
        try:
            subprocess.check_call(command, cwd=HERE)
        except OSError as exc:
            raise DistutilsExecError('cannot run cmake (%s): install cmake (3.16 or later) '
                                     'and a C++17 compiler' % exc)
        except subprocess.CalledProcessError as exc:
            raise DistutilsExecError('cmake failed with status %d' % exc.returncode)


def cpu_count():
    try:
        import multiprocessing
        return multiprocessing.cpu_count()
    except (ImportError, NotImplementedError):
        return 1


def long_description():
    with open(os.path.join(HERE, 'README.md')) as f:
        return f.read()


setup(
    name='vigil',
    version='0.1.0',
    description='A debugger for Python 2.7 programs: terminal debugger, debug adapter, '
                'attach to a running process',
    long_description=long_description(),
    long_description_content_type='text/markdown',
    python_requires='>=2.7, <3',
    package_dir={'': 'python'},
    packages=find_packages('python'),
    ext_modules=[CMakeExtension(t) for t in NATIVE_TARGETS],
    cmdclass={'build_ext': CMakeBuild},
    entry_points={'console_scripts': ['vigil = vigil.__main__:main']},
    zip_safe=False,
    classifiers=[
        'Programming Language :: Python :: 2.7',
        'Operating System :: POSIX :: Linux',
        'Topic :: Software Development :: Debuggers',
    ],
)
