"""Attach to a running Python 2.7 program by process id (Linux, x86_64).

`attach_to_pid(pid)` starts the debug server inside the program, listening on
loopback, and returns the address a client connects to. The program needs no
preparation: vigil's helper library (vigil_attach.so, next to the core modules)
enters it through ptrace, has its main thread load the helper, and puts every register
back; the helper then runs a bootstrap as soon as the interpreter may run Python code
(see attach/vigil_attach.cpp). The bootstrap reports back through a file in a private
directory (0700) that this side created.

Nothing is imported into the program before the checks here have passed, and a
program that cannot be entered is left exactly as it was.
"""
import ctypes
import errno
import json
import os
import pwd
import shutil
import tempfile
import time

from vigil import server

DEFAULT_TIMEOUT = 10.0
HELPER_NAME = server.ATTACH_HELPER
PACKAGE_PARENT = os.path.dirname(server.PACKAGE_DIR)
CAP_SYS_PTRACE = 19
PTRACE_SCOPE_FILE = '/proc/sys/kernel/yama/ptrace_scope'
PTRACE_HELP = ('ptrace is restricted by kernel.yama.ptrace_scope = %s; allow attaching '
               'with `sudo sysctl -w kernel.yama.ptrace_scope=0` (until the next boot; set '
               'it in /etc/sysctl.d/ to keep it), or run vigil as root')

# Results of the helper (vigil_attach.cpp, injector.cpp).
STARTED_THREAD, QUEUED_PENDING_CALL = 1, 2


class InjectError(Exception):
    """Attaching failed; the message says why and what to do, for the user."""


def attach_to_pid(pid, host='127.0.0.1', port=0, timeout=DEFAULT_TIMEOUT):
    """Start the debug server in process `pid`, listening on host:port (0: a free
    port); returns the (host, port) it listens on. Raises InjectError."""
    try:
        port = int(port)
    except (TypeError, ValueError):
        raise InjectError('bad port: %r' % (port,))
    bound = run_in_process(pid, 'vigil.inject', 'start_listener',
                           [host, port, server.core_lib_dir()], timeout)
    return str(bound[0]), int(bound[1])


def start_listener(host, port, lib_dir):
    """In the program: the debug server on host:port, with the injector's core."""
    server.load_core(None, lib_dir)  # load_core finds it imported from now on
    import vigil
    bound = vigil.listen((host, port))
    server.share_trace(lib_dir)
    return list(bound)


def run_in_process(pid, module, function, args, timeout=DEFAULT_TIMEOUT):
    """Call module.function(*args) in the main interpreter of process `pid` and return
    its result; arguments and result go through JSON."""
    pid = check_target(pid)
    helper = helper_path()
    directory = tempfile.mkdtemp(prefix='vigil-attach-')
    try:
        claim = os.path.join(directory, 'pending')
        os.close(os.open(claim, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0600))
        owner = target_owner(pid)
        if os.geteuid() == 0 and owner[0] != 0:
            # The program runs as someone else: its bootstrap must reach the directory.
            for path in (directory, claim):
                os.chown(path, owner[0], owner[1])
        deadline = time.time() + timeout
        started = inject(pid, helper, bootstrap_code(directory, claim, module, function, args),
                         timeout)
        return wait_for_report(pid, directory, claim, started, deadline, timeout)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


BOOTSTRAP = """\
import sys, thread
main_ident = %(main)s
if 'threading' not in sys.modules and thread.get_ident() != main_ident:
    # threading takes the thread that first imports it for the main one
    import threading
    record = threading._active.pop(thread.get_ident(), None)
    if record is not None:
        record._Thread__ident = main_ident
        threading._active[main_ident] = record
if %(parent)r not in sys.path:
    sys.path.append(%(parent)r)
try:
    import vigil.inject
except Exception, exc:
    # Say so instead of leaving a traceback in the program's output.
    import os, json
    if os.path.isdir(%(directory)r):
        report = os.path.join(%(directory)r, 'report')
        fd = os.open(report + '.tmp', os.O_WRONLY | os.O_CREAT, 0600)
        os.write(fd, json.dumps({'error': 'vigil cannot be imported there (%%s: %%s)'
                                          %% (type(exc).__name__, exc)}))
        os.close(fd)
        os.rename(report + '.tmp', report)
else:
    vigil.inject.in_target(%(directory)r, %(module)r, %(function)r, %(args)r)
"""


def bootstrap_code(directory, claim, module, function, args):
    """What the helper gets: the claim file, a newline and what the program runs, in a
    namespace of its own (PyRun_SimpleString would bind names in __main__), as a printf
    format whose one %lu the helper fills with the main thread's ident."""
    body = BOOTSTRAP % {'main': 'MAIN_IDENT', 'parent': PACKAGE_PARENT,
                        'directory': directory, 'module': module, 'function': function,
                        'args': json.dumps(args)}
    code = 'exec %r in {"__name__": "__vigil_attach__"}\n' % body
    return claim + '\n' + code.replace('%', '%%').replace('MAIN_IDENT', '%lu')


def in_target(directory, module, function, args_json):
    """The bootstrap, in the program (the helper has claimed the right to run it)."""
    try:
        mod = __import__(module, fromlist=['__name__'])
        text = json.dumps({'result': getattr(mod, function)(*json.loads(args_json))})
    except BaseException, exc:
        text = json.dumps({'error': '%s: %s' % (type(exc).__name__, exc)})
    finally:
        forget_dummy_thread()
    path = os.path.join(directory, 'report')
    fd = os.open(path + '.tmp', os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0600)
    try:
        os.write(fd, text)
    finally:
        os.close(fd)
    os.rename(path + '.tmp', path)


def forget_dummy_thread():
    """A record threading made for the bootstrap's own thread would stay in the
    program's threading.enumerate() for good."""
    import thread
    import threading
    record = threading._active.get(thread.get_ident())
    if isinstance(record, threading._DummyThread):
        del threading._active[thread.get_ident()]


def wait_for_report(pid, directory, claim, started, deadline, timeout):
    report = os.path.join(directory, 'report')
    begun = False
    while True:
        if os.path.exists(report):
            with open(report) as f:
                data = json.load(f)
            if 'error' in data:
                raise InjectError('vigil could not start in process %d: %s'
                                  % (pid, data['error']))
            return data['result']
        if time.time() > deadline:
            if begun:
                raise InjectError('vigil began to start in process %d but did not finish '
                                  'within %g s more' % (pid, timeout))
            try:
                os.unlink(claim)  # from now on the bootstrap does nothing
            except OSError:
                begun = True  # it has claimed its right to run: let it finish
                deadline = time.time() + timeout
                continue
            raise InjectError(stalled_message(pid, started, timeout))
        if not os.path.exists('/proc/%d' % pid):
            raise InjectError('process %d ended while vigil was attaching' % pid)
        time.sleep(0.01)


def stalled_message(pid, started, timeout):
    if started == QUEUED_PENDING_CALL:
        where = ('its only thread is in native code (a long call into C) and has not '
                 'returned to Python')
    else:
        where = ('a thread holds the interpreter lock while it is blocked in native code, '
                 'or the program is busy without running Python code')
    return ('process %d ran no Python code for %g s: %s. Nothing was changed in it; try '
            'again when it is back in Python code.' % (pid, timeout, where))


# ----- the checks made before the program is touched

def check_target(pid):
    """The pid as an int, or InjectError saying why this process cannot be entered."""
    try:
        pid = int(pid)
    except (TypeError, ValueError):
        raise InjectError('not a process id: %r' % (pid,))
    if pid <= 0:
        raise InjectError('not a process id: %d' % pid)
    if pid == os.getpid():
        raise InjectError('process %d is vigil itself' % pid)
    status = read_status(pid)
    name = status.get('Name', '?')
    state = status.get('State', '')
    if state.startswith(('Z', 'X')):
        raise InjectError('process %d (%s) has exited' % (pid, name))
    if state.startswith(('T', 't')) and status.get('TracerPid', '0') == '0':
        raise InjectError('process %d (%s) is stopped: resume it first (kill -CONT %d)'
                          % (pid, name, pid))
    if status.get('TracerPid', '0') != '0':
        raise InjectError('process %d (%s) is already traced by process %s (a debugger?): '
                          'detach that first' % (pid, name, status['TracerPid']))
    uid = int(status.get('Uid', '0').split()[0])
    if os.geteuid() != 0 and uid != os.geteuid():
        raise InjectError('process %d (%s) belongs to user %s: attach as that user or as '
                          'root' % (pid, name, user_name(uid)))
    check_python(pid, name)
    check_ptrace_scope(pid, read_ptrace_scope(), has_ptrace_capability())
    return pid


def read_status(pid):
    try:
        with open('/proc/%d/status' % pid) as f:
            lines = f.read().splitlines()
    except IOError, exc:
        if exc.errno == errno.ENOENT:
            raise InjectError('no process with id %d' % pid)
        raise InjectError('cannot read the state of process %d: %s' % (pid, exc.strerror))
    status = {}
    for line in lines:
        key, _, value = line.partition(':')
        status[key] = value.strip()
    return status


def check_python(pid, name):
    try:
        with open('/proc/%d/maps' % pid) as f:
            files = set(line.split(None, 5)[5].strip() for line in f if len(line.split()) > 5)
    except IOError, exc:
        if exc.errno in (errno.EACCES, errno.EPERM):
            raise InjectError('process %d (%s) belongs to another user: attach as that user '
                              'or as root' % (pid, name))
        raise InjectError('no process with id %d' % pid)
    bases = set(os.path.basename(p) for p in files)
    if any(b.startswith(('python2.7', 'libpython2.7')) for b in bases):
        return
    others = sorted(b for b in bases if b.startswith(('python', 'libpython')))
    if others:
        raise InjectError('process %d (%s) is not a Python 2.7 program (it runs %s)'
                          % (pid, name, others[0]))
    raise InjectError('process %d (%s) is not a Python 2.7 program' % (pid, name))


def read_ptrace_scope():
    try:
        with open(PTRACE_SCOPE_FILE) as f:
            return int(f.read().strip())
    except (IOError, ValueError):
        return 0  # no Yama: the ordinary permission checks apply


def has_ptrace_capability():
    try:
        with open('/proc/self/status') as f:
            for line in f:
                if line.startswith('CapEff:'):
                    return bool(int(line.split()[1], 16) >> CAP_SYS_PTRACE & 1)
    except (IOError, ValueError):
        pass
    return os.geteuid() == 0


def check_ptrace_scope(pid, scope, capable):
    """Yama's rule: 1 allows descendants only, 2 needs CAP_SYS_PTRACE, 3 forbids all."""
    if scope <= 0 or (scope in (1, 2) and capable):
        return
    if scope == 1 and is_descendant(pid):
        return
    if scope >= 3:
        raise InjectError('ptrace is disabled by kernel.yama.ptrace_scope = 3 until the next '
                          'boot: attaching to process %d is impossible' % pid)
    raise InjectError(PTRACE_HELP % scope)


def is_descendant(pid):
    me = os.getpid()
    seen = 0
    while pid > 1 and seen < 4096:
        try:
            pid = int(read_status(pid).get('PPid', '0'))
        except (InjectError, ValueError):
            return False
        if pid == me:
            return True
        seen += 1
    return False


def target_owner(pid):
    st = os.stat('/proc/%d' % pid)
    return st.st_uid, st.st_gid


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


# ----- entering the program

def helper_path():
    path = os.path.realpath(os.path.join(server.core_lib_dir(), HELPER_NAME))
    if not os.path.isfile(path):
        raise InjectError('%s is missing from %s: build vigil (cmake --build ... --target '
                          'vigil_attach) or reinstall it' % (HELPER_NAME, os.path.dirname(path)))
    return path


# Negative results of vigil_inject / vigil_attach_start and what they mean.
INJECT_ERRORS = {
    -1: 'process %(pid)d does not export the Python API',
    -2: 'process %(pid)d runs a Python interpreter other than 2.7',
    -3: ('process %(pid)d has not initialised its Python interpreter (it is starting, or '
         'embeds Python and has not started it yet): try again later'),
    -4: 'internal error: the bootstrap is too long',
    -5: "process %(pid)d's queue of pending calls is full: try again",
    -6: 'internal error: the helper ran on another thread than the main one',
    -7: 'process %(pid)d could not start a thread (out of resources?)',
    -102: 'no process with id %(pid)d',
    -103: ('process %(pid)d never stopped in Python code or a waiting system call within '
           '%(timeout)g s (it runs native code): try again'),
    -104: ('process %(pid)d did not finish loading the attach helper within %(timeout)g s '
           '(another thread holds the dynamic loader): try again'),
    -105: 'process %(pid)d ended while vigil was attaching',
    -106: 'process %(pid)d could not load the attach helper: %(message)s',
}


def inject(pid, helper, code, timeout):
    """Make process `pid` run `code`; returns how the helper will run it."""
    try:
        lib = ctypes.CDLL(helper)
    except OSError, exc:
        raise InjectError('cannot load %s: %s' % (helper, exc))
    message = ctypes.create_string_buffer(1024)
    rc = lib.vigil_inject(pid, helper, code, int(timeout * 1000), message, len(message))
    if rc > 0:
        return rc
    if rc == -101:
        scope = read_ptrace_scope()
        raise InjectError('the system refused to let vigil trace process %d (%s): %s'
                          % (pid, message.value, PTRACE_HELP % scope if scope else
                             'a security policy (seccomp, a container without '
                             'CAP_SYS_PTRACE) forbids ptrace; run vigil as root or allow '
                             'the capability'))
    text = INJECT_ERRORS.get(rc, 'attaching to process %(pid)d failed: %(message)s')
    raise InjectError(text % {'pid': pid, 'message': message.value or 'error %d' % rc,
                              'timeout': timeout})
