"""Host utilities: user name, application-data directory, WaitForInput,
CopyIntoBuffer and writing frame locals back."""
import array
import ctypes
import mmap
import os
import pwd
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import vigiltest

FD_SETSIZE = 1024


def thread_count():
    return len(os.listdir('/proc/self/task'))


def wait_until(predicate, seconds=10.0):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def pipe_file():
    r, w = os.pipe()
    return os.fdopen(r, 'r'), w


def late_writer(data, delay=0.5, linger=30):
    """A process that writes `data` to its stdout pipe after `delay` seconds
    (None: writes nothing and exits, closing the pipe)."""
    code = ('import sys, time\ntime.sleep(%r)\n' % delay)
    if data is not None:
        code += 'sys.stdout.write(%r); sys.stdout.flush(); time.sleep(%r)\n' % (data, linger)
    return subprocess.Popen([sys.executable, '-c', code], stdout=subprocess.PIPE)


class Fd(object):
    """A list element whose fileno() is a given number."""
    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd


class HostStringsTest(vigiltest.IsolatedTestCase):

    def test_user_name(self):
        expected = pwd.getpwuid(os.geteuid()).pw_name
        for name, kind in (('vigil22', unicode), ('vigil20', str), ('vigil15', str)):
            mod = vigiltest.load(name)
            user = mod.GetUserName()
            self.assertEqual(user, expected)
            self.assertTrue(type(user) is kind, (name, type(user)))
            self.assertEqual(mod.GetUserName(1, 'ignored'), expected)
        # The effective user counts, not the real one nor the login name.
        if os.getuid() == 0:
            try:
                nobody = pwd.getpwnam('nobody')
            except KeyError:
                return
            os.seteuid(nobody.pw_uid)
            try:
                self.assertEqual(vigiltest.load('vigil22').GetUserName(), nobody.pw_name)
            finally:
                os.seteuid(0)

    def test_app_data_path(self):
        # The string type differs per build, whichever build the run is about.
        mod = vigiltest.load('vigil22')
        mod20 = vigiltest.load('vigil20')
        mod15 = vigiltest.load('vigil15')
        top = tempfile.mkdtemp()
        try:
            home = os.path.join(top, 'home')
            xdg = os.path.join(top, 'xdg')
            os.makedirs(os.path.join(home, '.config'))
            os.mkdir(xdg)
            plain_file = os.path.join(top, 'file')
            open(plain_file, 'w').close()
            os.environ['HOME'] = home
            os.environ['XDG_CONFIG_HOME'] = xdg
            self.assertEqual(mod.GetUserAppDataPath(), xdg)
            self.assertTrue(type(mod.GetUserAppDataPath()) is unicode)
            self.assertEqual(mod20.GetUserAppDataPath(), xdg)
            self.assertTrue(type(mod20.GetUserAppDataPath()) is str)
            self.assertTrue(type(mod15.GetUserAppDataPath()) is str)
            # XDG_CONFIG_HOME counts only as an absolute path to an existing directory.
            os.chdir(top)
            for value in ('xdg', os.path.join(top, 'missing'), plain_file, ''):
                os.environ['XDG_CONFIG_HOME'] = value
                self.assertEqual(mod.GetUserAppDataPath(), os.path.join(home, '.config'), value)
            del os.environ['XDG_CONFIG_HOME']
            self.assertEqual(mod.GetUserAppDataPath(), os.path.join(home, '.config'))
            os.environ['HOME'] = home + '/'
            self.assertEqual(mod.GetUserAppDataPath(), os.path.join(home, '.config'))
            # No directory: None, and nothing is created.
            bare = os.path.join(top, 'bare')
            os.mkdir(bare)
            os.environ['HOME'] = bare
            self.assertTrue(mod.GetUserAppDataPath() is None)
            self.assertTrue(mod20.GetUserAppDataPath() is None)
            self.assertEqual(os.listdir(bare), [])
            os.environ['HOME'] = 'home'  # relative
            self.assertTrue(mod.GetUserAppDataPath() is None)
            del os.environ['HOME']
            self.assertTrue(mod.GetUserAppDataPath() is None)
            with self.assertRaises(TypeError) as cm:
                mod.GetUserAppDataPath(1)
            self.assertIn('GetUserAppDataPath', str(cm.exception))
        finally:
            shutil.rmtree(top)


class WaitForInputTest(vigiltest.IsolatedTestCase):

    def test_buffered_characters(self):
        mod = vigiltest.load()
        f, w = pipe_file()
        os.write(w, 'hello world\n')
        self.assertEqual(f.read(1), 'h')
        before = thread_count()
        # The buffered count is answered at once: no waiting, no socket poll (an
        # empty list would fail the poll), no thread.
        self.assertEqual(mod.WaitForInput(f, []), 11)
        # Nor are the list's elements asked for their descriptors.
        self.assertEqual(mod.WaitForInput(f, [object()]), 11)
        self.assertEqual(thread_count(), before)
        # A pushed-back character that differs from the one read puts the stream in
        # backup mode: the rest of the main buffer still counts.
        libc = ctypes.CDLL(None)
        ctypes.pythonapi.PyFile_AsFile.restype = ctypes.c_void_p
        ctypes.pythonapi.PyFile_AsFile.argtypes = [ctypes.py_object]
        fp = ctypes.pythonapi.PyFile_AsFile(f)
        libc.ungetc.argtypes = [ctypes.c_int, ctypes.c_void_p]
        self.assertEqual(libc.ungetc(ord('Z'), fp), ord('Z'))
        self.assertEqual(mod.WaitForInput(f, []), 12)
        self.assertEqual(f.read(12), 'Zello world\n')
        os.close(w)

    def test_bad_arguments(self):
        mod = vigiltest.load()
        a, b = socket.socketpair()
        b.send('x')
        self.assertEqual(mod.WaitForInput(object(), [a]), -1)
        self.assertEqual(mod.WaitForInput(None, []), -1)
        f, w = pipe_file()
        f.close()
        self.assertEqual(mod.WaitForInput(f, [a]), -1)
        self.assertEqual(sys.exc_info(), (None, None, None))
        self.assertRaises(TypeError, mod.WaitForInput, sys.stdin, (a,))
        self.assertRaises(TypeError, mod.WaitForInput, sys.stdin)
        # The file is tested before the list is looked at.
        self.assertEqual(mod.WaitForInput(object(), [object()]), -1)
        f, w = pipe_file()
        before = thread_count()
        with self.assertRaises(AttributeError) as cm:
            mod.WaitForInput(f, [a, object()])
        self.assertIn('fileno', str(cm.exception))
        self.assertEqual(thread_count(), before)  # no waiter started
        self.assertRaises(TypeError, mod.WaitForInput, f, [Fd('3')])
        self.assertRaises(OverflowError, mod.WaitForInput, f, [Fd(2 ** 40)])

        class Failing(object):
            def fileno(self):
                raise IOError('no descriptor')
        self.assertRaises(IOError, mod.WaitForInput, f, [a, Failing()])

        # fileno() that empties the list or closes the file: no stale reads.
        socks = [a]

        class Shrinker(object):
            def fileno(self):
                del socks[:]
                return -1
        socks[:] = [Shrinker(), a, a]
        self.assertEqual(mod.WaitForInput(f, socks), -1)

        class Closer(object):
            def fileno(self):
                f.close()
                return a.fileno()
        self.assertEqual(mod.WaitForInput(f, [Closer()]), -1)

    def test_socket_ready(self):
        mod = vigiltest.load()
        a, b = socket.socketpair()
        c, d = socket.socketpair()
        b.send('x')
        f, w = pipe_file()
        before = thread_count()
        self.assertEqual(mod.WaitForInput(f, [c, a]), 0)
        # Duplicates and negative descriptors are harmless.
        self.assertEqual(mod.WaitForInput(f, [Fd(-1), a, a, c]), 0)
        # The waiter for the file still runs, and only one.
        self.assertEqual(thread_count(), before + 1)
        # Nothing to poll: the poll fails unless the file is ready.
        self.assertEqual(mod.WaitForInput(f, []), -1)
        self.assertEqual(mod.WaitForInput(f, [Fd(-1)]), -1)
        # The program reads the file itself while the waiter runs: nothing is lost.
        os.write(w, 'line one\n')
        self.assertEqual(f.readline(), 'line one\n')
        # Once the file is ready, its data stay readable after the wait.
        os.write(w, 'q')
        self.assertEqual(mod.WaitForInput(f, [c]), 1)
        self.assertEqual(f.read(1), 'q')
        self.assertTrue(wait_until(lambda: thread_count() == before))
        os.close(w)

    @vigiltest.timeout(90)
    def test_empty_list_with_file_ready(self):
        # With nothing to poll the first poll fails, so the file must be ready within
        # the first 100 ms: input already in the pipe is. A waiter that missed that
        # moment on a busy machine is taken up by the next call.
        mod = vigiltest.load()
        f, w = pipe_file()
        os.write(w, 'ready\n')
        results = []
        while 1 not in results and len(results) < 50:
            results.append(mod.WaitForInput(f, []))
        self.assertEqual(results, [-1] * (len(results) - 1) + [1])
        self.assertEqual(f.readline(), 'ready\n')
        os.close(w)

    def test_socket_peer_closed(self):
        # A debug connection closed by the other end reads as end of file: readable.
        mod = vigiltest.load()
        a, b = socket.socketpair()
        c, d = socket.socketpair()
        b.close()
        f, w = pipe_file()
        self.assertEqual(mod.WaitForInput(f, [c, a]), 0)
        self.assertEqual(a.recv(1), '')
        os.close(w)

    @vigiltest.timeout(90)
    def test_waiting_until_input_arrives(self):
        mod = vigiltest.load()
        c, d = socket.socketpair()
        writer = late_writer('typed\n')
        try:
            self.assertEqual(mod.WaitForInput(writer.stdout, [c]), 1)
            self.assertEqual(mod.WaitForInput(writer.stdout, [c]), 1)
            self.assertEqual(writer.stdout.readline(), 'typed\n')
        finally:
            writer.kill()
            writer.wait()
        # End of file counts as readable: the read then returns at once.
        writer = late_writer(None)
        self.assertEqual(mod.WaitForInput(writer.stdout, [c]), 1)
        self.assertEqual(writer.stdout.read(), '')
        writer.wait()
        # A stream not open for reading fails a read at once: it counts as ready.
        r, w = os.pipe()
        out = os.fdopen(w, 'w')
        self.assertEqual(mod.WaitForInput(out, [c]), 1)
        os.close(r)

    @vigiltest.timeout(90)
    def test_select_limits(self):
        mod = vigiltest.load()
        pairs = [socket.socketpair() for _ in range(65)]
        pairs[-1][1].send('x')
        ready = pairs[-1][0]
        idle = [p[0] for p in pairs[:-1]]
        # Only the first 64 distinct descriptors are polled: the 65th's input is not
        # seen, and the wait ends when the file gets its input.
        writer = late_writer('x')
        try:
            self.assertEqual(mod.WaitForInput(writer.stdout, idle + [ready]), 1)
        finally:
            writer.kill()
            writer.wait()
        f, w = pipe_file()
        self.assertEqual(mod.WaitForInput(f, idle[:63] + idle[:10] + [ready]), 0)
        # A descriptor select cannot hold is skipped, never written into the set.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        big = FD_SETSIZE + 500
        if soft <= big:
            if hard != resource.RLIM_INFINITY and hard <= big:
                return
            resource.setrlimit(resource.RLIMIT_NOFILE, (big + 1, hard))
        os.dup2(ready.fileno(), big)
        self.assertEqual(mod.WaitForInput(f, [Fd(big)]), -1)
        self.assertEqual(mod.WaitForInput(f, [Fd(big), ready]), 0)
        os.close(w)

    @vigiltest.timeout(90)
    def test_file_closed_while_waiter_runs(self):
        mod = vigiltest.load()
        a, b = socket.socketpair()
        c, d = socket.socketpair()
        b.send('x')
        before = thread_count()
        f, w = pipe_file()
        self.assertEqual(mod.WaitForInput(f, [a]), 0)
        self.assertEqual(thread_count(), before + 1)
        f.close()  # must not wait for the waiter
        # The waiter lets go of the closed file by itself.
        self.assertTrue(wait_until(lambda: thread_count() == before))
        os.close(w)
        # Freeing a file object while its waiter runs.
        f, w = pipe_file()
        self.assertEqual(mod.WaitForInput(f, [a]), 0)
        del f
        # A new file, likely at the same descriptor number: its own waiter answers.
        f2, w2 = pipe_file()
        os.write(w2, 'z')
        self.assertEqual(mod.WaitForInput(f2, [c]), 1)
        self.assertEqual(f2.read(1), 'z')
        os.close(w)
        os.close(w2)

    @vigiltest.timeout(120)
    def test_exit_and_fork_with_waiter_running(self):
        script = (
            'import os, socket, sys, vigiltest\n'
            'mod = vigiltest.load()\n'
            'a, b = socket.socketpair()\n'
            'b.send("x")\n'
            'r, w = os.pipe()\n'
            'f = os.fdopen(r)\n'
            'assert mod.WaitForInput(f, [a]) == 0\n'
            'if sys.argv[1] == "fork":\n'
            '    pid = os.fork()\n'
            '    if pid == 0:\n'
            '        os._exit(0 if mod.WaitForInput(f, [a]) == 0 else 3)\n'
            '    assert os.waitpid(pid, 0)[1] == 0\n'
            'if sys.argv[1] == "close":\n'
            '    f.close()\n'
            'if sys.argv[1] == "exit":\n'
            '    sys.exit(7)\n'
            'print "done"\n')
        path = vigiltest.write_file(tempfile.mkdtemp(), 'waiter_exit.py', script)
        sys_path = os.path.dirname(os.path.abspath(vigiltest.__file__))
        env = {'PYTHONPATH': os.pathsep.join([vigiltest.LIB_DIR, sys_path])}
        for how, rc in (('end', 0), ('close', 0), ('fork', 0), ('exit', 7)):
            code, out, err, timed_out = vigiltest.run_python([path, how], timeout=20, env=env)
            self.assertFalse(timed_out, how)
            self.assertEqual(code, rc, (how, out, err))


class BufferAndFrameTest(vigiltest.IsolatedTestCase):

    def test_copy_into_buffer(self):
        mod = vigiltest.load()
        m = mmap.mmap(-1, 10)
        m[:] = '.' * 10
        self.assertEqual(mod.CopyIntoBuffer(m, 4, '0123456789'), 6)
        self.assertEqual(m[:], '....012345')
        arr = array.array('c', '.' * 10)
        self.assertEqual(mod.CopyIntoBuffer(arr, 4, 'abc'), 3)
        self.assertEqual(arr.tostring(), '....abc...')
        self.assertEqual(mod.CopyIntoBuffer(arr, 10, 'abc'), 0)
        self.assertEqual(mod.CopyIntoBuffer(arr, 0, buffer('xyz')), 3)
        self.assertEqual(arr.tostring(), 'xyz.abc...')
        # Offsets outside 0..len are refused and nothing is written.
        for offset in (-1, 11, -2 ** 31, 2 ** 31 - 1):
            self.assertRaises(ValueError, mod.CopyIntoBuffer, arr, offset, 'abc')
        self.assertEqual(arr.tostring(), 'xyz.abc...')
        # The data may be the buffer itself.
        m[:] = '0123456789'
        self.assertEqual(mod.CopyIntoBuffer(m, 2, m), 8)
        self.assertEqual(m[:], '0101234567')
        # Read-only and pinned buffers are refused by the argument parser.
        for target in ('immutable', bytearray(10), buffer('abc')):
            self.assertRaises(TypeError, mod.CopyIntoBuffer, target, 0, 'x')
        self.assertRaises(TypeError, mod.CopyIntoBuffer, arr, 0)

    def test_locals_to_fast(self):
        mod = vigiltest.load()

        def change(frame, name, value, how):
            frame.f_locals[name] = value  # f_locals refreshes the dict first
            if how == 'locals_to_fast':
                mod.locals_to_fast(frame)
            else:
                mod.PyFrame_LocalsToFast(frame, 0)

        for how in ('locals_to_fast', 'PyFrame_LocalsToFast'):
            def running():
                x = 'old'
                cell = 'old cell'
                change(sys._getframe(), 'x', 'new', how)
                change(sys._getframe(), 'cell', 'new cell', how)
                return x, (lambda: cell)()
            self.assertEqual(running(), ('new', 'new cell'))

        # clear=1 unbinds locals missing from the dict; clear=0 keeps them.
        def unbind(clear):
            y = 1
            frame = sys._getframe()
            del frame.f_locals['y']
            mod.PyFrame_LocalsToFast(frame, clear)
            return y
        self.assertEqual(unbind(0), 1)
        self.assertRaises(UnboundLocalError, unbind, 1)

        # Module-level frames have no fast locals: nothing happens.
        ns = {'mod': mod, 'sys': sys}
        exec 'x = 1\nr = mod.locals_to_fast(sys._getframe())' in ns
        self.assertEqual((ns['x'], ns['r']), (1, None))
        for call, name in ((lambda: mod.locals_to_fast(None), 'locals_to_fast'),
                           (lambda: mod.PyFrame_LocalsToFast(None, 0), 'PyFrame_LocalsToFast'),
                           (lambda: mod.PyFrame_LocalsToFast(sys._getframe()), 'PyFrame_LocalsToFast')):
            with self.assertRaises(TypeError) as cm:
                call()
            self.assertIn(name, str(cm.exception))


if __name__ == '__main__':
    vigiltest.main()
