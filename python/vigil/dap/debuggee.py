"""Running a program for a DAP client.

- The adapter's launch request starts `python2.7 .../vigil/dap/start.py --fd N ...`:
  the program runs under a session that talks over the inherited socket N.
- `python2.7 -m vigil --listen [HOST:]PORT [--wait-for-client] (script | -m module)`:
  the program runs under a session that accepts clients on a TCP port.
- `vigil.listen()`, `vigil.wait_for_client()`, `vigil.breakpoint()` in a program.
"""
import atexit
import optparse
import os
import socket
import sys
import traceback

from vigil.dap import lines as vlines
from vigil.dap.session import DapSession, _close_on_exec

LOOPBACK = ('127.0.0.1', 'localhost', '::1')

_session = None


def parse_address(value):
    """(host, port) from a port number, 'port', 'host:port' or a (host, port) pair.
    Raises ValueError with a message."""
    host = '127.0.0.1'
    if isinstance(value, tuple) and len(value) == 2:
        host, port = value
    elif isinstance(value, (int, long)):
        port = value
    elif isinstance(value, basestring):
        text = str(value).strip()
        if ':' in text:
            host, _, port = text.rpartition(':')
            host = host.strip('[]') or '127.0.0.1'
        else:
            port = text
    else:
        raise ValueError('bad address %r: give a port, "host:port" or (host, port)' % (value,))
    try:
        port = int(port)
    except (TypeError, ValueError):
        raise ValueError('bad port %r' % (port,))
    if not 0 <= port <= 65535:
        raise ValueError('bad port %d: use 0 to 65535' % port)
    return str(host), port


def _announce(host, port):
    if host not in LOOPBACK and not host.startswith('127.'):
        sys.stderr.write('vigil: warning: listening on %s:%d, not on the loopback '
                         'interface: whoever can reach this port can run code as this '
                         'user\n' % (host, port))
    sys.stderr.write('vigil: listening on %s:%d\n' % (host, port))
    sys.stderr.flush()


def find_program(session, target, module=False):
    """(file, package) of the program, before it runs (function breakpoints look for
    their functions in its source). Raises ImportError with a message."""
    if module:
        sys.path[0:1] = [os.getcwd()]
        path, package = vlines.find_module_main(target)
    else:
        if not os.path.isfile(target):
            raise ImportError("can't open file %r: no such file" % target)
        path, package = target, None
    session.main_file = os.path.abspath(path)
    return path, package


def run_program(session, program, args, module=False):
    """Run the program found by find_program under `session`; returns its exit
    status after telling the client."""
    path, package = program
    if module:
        result = session.run_script(path, args, stop_at_start=session._entry_pending,
                                    package=package, path0=os.getcwd())
    else:
        result = session.run_script(path, args, stop_at_start=session._entry_pending)
    if result.exc_info is not None and not isinstance(result.exc_info[1], SyntaxError):
        exc_type, exc_value, tb = result.exc_info
        try:
            if getattr(sys.stdout, 'softspace', 0):
                sys.stdout.write('\n')
            sys.stdout.flush()
        except Exception:
            pass
        # The first traceback entry is the runner's own frame.
        traceback.print_exception(exc_type, exc_value, tb.tb_next if tb else None)
    session.finish(result.status)
    return result.status


def _split_target(options, words):
    """(target, args, is_module) from the options and the words after them."""
    if options.module:
        return options.module, words, True
    if not words:
        raise ValueError('no script given')
    return words[0], words[1:], False


def _new_session(core_name, launched=False):
    """The session of this program (vigil.breakpoint() and vigil.listen() find it), or
    None after saying why it cannot be made."""
    global _session
    try:
        _session = DapSession(core_name=core_name or os.environ.get('VIGIL_MODULE'),
                              launched=launched)
    except (ImportError, ValueError), exc:
        sys.stderr.write('vigil: cannot load the tracer core: %s\n' % exc)
        return None
    return _session


def launch_main(argv, baseline=None):
    """The process the adapter launches: --fd N [--core NAME] (script | -m module) args.
    `baseline`: the modules loaded before the debugger was imported."""
    parser = optparse.OptionParser(prog='vigil-debuggee')
    parser.disable_interspersed_args()
    parser.add_option('--fd', type='int')
    parser.add_option('--core')
    parser.add_option('-m', dest='module')
    options, words = parser.parse_args(argv)
    target, args, module = _split_target(options, words)
    sock = socket.fromfd(options.fd, socket.AF_UNIX, socket.SOCK_STREAM)
    os.close(options.fd)
    _close_on_exec(sock)  # programs the debuggee runs must not get the link
    session = _new_session(options.core, launched=True)
    if session is None:
        return 2
    if baseline is not None:
        session.hide_modules(set(sys.modules) - baseline)
    try:
        program = find_program(session, target, module)
    except ImportError, exc:
        # Told to the client through the program's standard error, like the
        # interpreter would; the session still starts so that the client sees the end.
        sys.stderr.write('vigil: %s\n' % exc)
        program = None
    session.serve_in_background(sock)
    session.wait_configured()
    if program is None:
        session.finish(1)
        return 1
    return run_program(session, program, args, module)


def listen_main(argv):
    """python2.7 -m vigil --listen [HOST:]PORT [--wait-for-client] [--core NAME]
    (script | -m module) [args...]"""
    parser = optparse.OptionParser(
        prog='vigil', usage='%prog --listen [HOST:]PORT [--wait-for-client] '
                            '(script.py | -m module) [args...]')
    parser.disable_interspersed_args()
    parser.add_option('--listen', metavar='[HOST:]PORT',
                      help='accept one Debug Adapter Protocol client at a time on this '
                           'TCP port (HOST defaults to 127.0.0.1; 0 picks a free port)')
    parser.add_option('--wait-for-client', action='store_true',
                      help='run the program only once a client has attached')
    parser.add_option('--core', metavar='NAME',
                      help='tracer core: vigil22 (default), vigil20 or vigil15')
    parser.add_option('-m', dest='module', metavar='MODULE',
                      help='run a module as python -m does (the rest are its arguments)')
    options, words = parser.parse_args(argv)
    try:
        host, port = parse_address(options.listen)
        target, args, module = _split_target(options, words)
    except ValueError, exc:
        parser.error(str(exc))
    session = _new_session(options.core)
    if session is None:
        return 2
    try:
        program = find_program(session, target, module)
    except ImportError, exc:
        sys.stderr.write('vigil: %s\n' % exc)
        return 1
    try:
        session.address = host, port = session.listen(host, port)
    except socket.error, exc:
        sys.stderr.write('vigil: cannot listen on %s:%d: %s\n' % (host, port, exc))
        return 2
    _announce(host, port)
    if options.wait_for_client:
        session.wait_configured()
    return run_program(session, program, args, module)


# ----- in a program


def listen(address=0):
    """Accept DAP clients on `address` (a port, "host:port" or (host, port); 0 picks
    a free port) while this program runs; returns the (host, port) bound."""
    global _session
    host, port = parse_address(address)
    if _session is not None:
        if _session.address is None:
            # Launched by an editor: clients may also come through a port from now on.
            _session.address = _session.listen(host, port)
            _announce(*_session.address)
            return _session.address
        if port in (0, _session.address[1]):
            return _session.address  # listening already: one listener per program
        raise RuntimeError('vigil is already listening on %s:%d' % _session.address)
    session = DapSession(core_name=os.environ.get('VIGIL_MODULE'))
    session.address = session.listen(host, port)
    _session = session
    _announce(*session.address)
    session.state = 'running'
    session.runner_tid = session.core.get_current_tstate_id()
    session.thread_number(session.runner_tid)
    atexit.register(session.finish)
    session.core.start_trace()
    return session.address


def wait_for_client():
    """Block until a client has attached and sent configurationDone."""
    if _session is None:
        raise RuntimeError('call vigil.listen() before vigil.wait_for_client()')
    _session.wait_configured()


def breakpoint():
    """Stop at the caller's next line when a client is attached; else do nothing."""
    if _session is not None:
        _session.breakpoint_here()
