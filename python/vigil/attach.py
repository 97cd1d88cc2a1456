"""python2.7 -m vigil --pid PID [--listen [HOST:]PORT] [-x FILE]: attach to a running
Python 2.7 program.

Without --listen the terminal debugger takes over (vigil.remote); with it the program
is left listening there for an editor's Debug Adapter Protocol client, and the address
is printed on standard error as `vigil: listening on HOST:PORT`.
"""
import optparse
import sys

from vigil import inject
from vigil.cli import command_input

USAGE = '%prog --pid PID [--listen [HOST:]PORT] [-x FILE] [--timeout SECONDS]'


def parse_args(argv):
    parser = optparse.OptionParser(usage=USAGE, prog='vigil')
    parser.add_option('--pid', metavar='PID', help='process id of the program to attach to')
    parser.add_option('--listen', metavar='[HOST:]PORT',
                      help='only start the debug server in the program, listening on this '
                           'address (HOST defaults to 127.0.0.1; port 0 picks a free one), '
                           'for an editor to attach to')
    parser.add_option('-x', '--commands', metavar='FILE',
                      help='read debugger commands from FILE ("-" for standard input)')
    parser.add_option('--timeout', type='float', default=inject.DEFAULT_TIMEOUT,
                      metavar='SECONDS', help='how long to wait for the program to start '
                                              'the server (default %default)')
    options, args = parser.parse_args(argv)
    if args:
        parser.error('--pid takes no script: %s' % ' '.join(args))
    if not options.pid:
        parser.error('--pid needs a process id')
    host, port = '127.0.0.1', 0
    if options.listen is not None:
        host, sep, port = options.listen.rpartition(':')
        host = host.strip('[]') or '127.0.0.1'
        try:
            port = int(port)
        except ValueError:
            parser.error('bad port: %s' % port)
    return options, host, port


def main(argv):
    options, host, port = parse_args(argv)
    try:
        host, port = inject.attach_to_pid(options.pid, host, port, timeout=options.timeout)
    except inject.InjectError, exc:
        sys.stderr.write('vigil: %s\n' % exc)
        return 1
    if options.listen is not None:
        if not host.startswith('127.') and host not in ('localhost', '::1'):
            sys.stderr.write('vigil: warning: process %s listens on %s:%d, not on the '
                             'loopback interface: whoever can reach this port can run code '
                             'as its user\n' % (options.pid, host, port))
        sys.stderr.write('vigil: listening on %s:%d\n' % (host, port))
        return 0
    try:
        stdin, interactive = command_input(options.commands)
    except IOError, exc:
        sys.stderr.write('vigil: cannot read commands: %s\n' % exc)
        return 2
    from vigil import remote
    return remote.run(host, port, int(options.pid), stdin=stdin, interactive=interactive)
