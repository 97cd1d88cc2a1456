"""python2.7 -m vigil [options] script [args]: the terminal debugger.

`--pid PID` attaches to a running program instead (vigil.attach); `--listen [HOST:]PORT`
runs the program for a Debug Adapter Protocol client instead (vigil.dap.debuggee).
"""
import sys

# Options of the terminal debugger that take a value (so the script name is found).
VALUE_OPTIONS = ('-x', '--commands', '--core', '--pid', '--listen')


def leading_options(argv):
    """The option words before the script name."""
    words = []
    expect_value = False
    for arg in argv:
        if expect_value:
            expect_value = False
        elif arg == '--' or not arg.startswith('-'):
            break
        else:
            expect_value = arg in VALUE_OPTIONS
        words.append(arg)
    return words


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    options = leading_options(argv)
    # --pid first: with it, --listen says where the attached program listens.
    if any(o == '--pid' or o.startswith('--pid=') for o in options):
        from vigil.attach import main as attach_main
        return attach_main(argv)
    if any(o == '--listen' or o.startswith('--listen=') for o in options):
        from vigil.dap.debuggee import listen_main
        return listen_main(argv)
    from vigil.cli import main as cli_main
    return cli_main(argv)


if __name__ == '__main__':
    sys.exit(main())
