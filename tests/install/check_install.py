"""Install vigil as a user would, use it from another directory, uninstall it.

    python2.7 tests/install/check_install.py SOURCE_DIR

1. `pip install --prefix DIR .` in a copy of the checkout (without build trees), DIR
   an empty directory put on PYTHONPATH as a fresh environment; nothing fetched, no
   build isolation;
2. from a directory outside the checkout: a scripted terminal session through the
   console script and `python -m vigil --no-stop`, a session with the adapter
   (`python -m vigil.dap`), one with `--listen`, and attaching by process id;
3. `pip uninstall vigil` leaves no file behind;
4. a source tarball made from that copy installs the same way and works.
The DAP sessions run in a child interpreter that imports only the installed package.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

PROGRAM = '''\
import sys
def square(n):
    result = n * n
    return result
total = 0
for i in range(5):
    total += square(i)
print "total", total
sys.exit(3 if len(sys.argv) > 1 else 0)
'''

LOOP = '''\
import os, sys
def step(i):
    return i % 5
print "ready"
sys.stdout.flush()
i = 0
while not os.path.exists(sys.argv[1]):
    i += step(i) + 1
print "loop done"
'''

COMMANDS = ['break prog.py:3, n == 3', 'continue', 'p n, total', 'clear', 'continue']


class Failure(Exception):
    pass


def check(condition, what, detail=''):
    if not condition:
        raise Failure('%s\n%s' % (what, detail))


def run(args, env, cwd, timeout=600, stdin=None):
    """(status, stdout, stderr) of a command, killed after `timeout` seconds."""
    proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + timeout
    out, err = [], []
    import threading
    readers = [threading.Thread(target=lambda s=s, b=b: b.append(s.read()))
               for s, b in ((proc.stdout, out), (proc.stderr, err))]
    for r in readers:
        r.daemon = True
        r.start()
    if stdin:
        proc.stdin.write(stdin)
    proc.stdin.close()
    while proc.poll() is None and time.time() < deadline:
        time.sleep(0.05)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
        raise Failure('timed out: %s' % ' '.join(args))
    for r in readers:
        r.join()
    return proc.returncode, out[0], err[0]


def clean_env(scratch):
    env = dict((k, v) for k, v in os.environ.items()
               if not k.startswith(('PYTHON', 'VIGIL_', 'PIP_')))
    env['TMPDIR'] = os.path.join(scratch, 'tmp')  # pip's build directory goes here
    env['HOME'] = os.path.join(scratch, 'home')
    for d in (env['TMPDIR'], env['HOME']):
        if not os.path.isdir(d):
            os.makedirs(d)
    return env


def installed_env(env, prefix):
    env = dict(env)
    env['PYTHONPATH'] = os.path.join(prefix, 'lib', 'python2.7', 'site-packages')
    env['PATH'] = os.path.join(prefix, 'bin') + os.pathsep + env.get('PATH', '')
    return env


def pip(args, env, cwd):
    status, out, err = run([sys.executable, '-m', 'pip', '--disable-pip-version-check'] + args,
                           env, cwd)
    check(status == 0, 'pip %s failed' % args[0], out + err)
    return out


def files_under(prefix):
    found = []
    for root, dirs, files in os.walk(prefix):
        found.extend(os.path.join(root, f) for f in files)
    return sorted(found)


def transcript_checks(out, label):
    check('Breakpoint 1 hit' in out and '> prog.py:3 in square()' in out,
          label + ': no stop at the breakpoint', out)
    check('(vigil) p n, total\n(3, 5)\n' in out, label + ': wrong values', out)
    check('total 30\n' in out, label + ': the program did not finish', out)


def use_installation(prefix, env, work):
    """Everything a user does with an installed vigil, from `work`."""
    site = os.path.join(prefix, 'lib', 'python2.7', 'site-packages')
    status, out, err = run([sys.executable, '-c', 'import vigil.server as s; '
                            'print s.core_lib_dir(); print s.load_core().__file__'], env, work)
    check(status == 0 and all(line.startswith(site) for line in out.split()),
          'the installed core is not the one found', out + err)
    with open(os.path.join(work, 'prog.py'), 'w') as f:
        f.write(PROGRAM)
    with open(os.path.join(work, 'commands'), 'w') as f:
        f.write('\n'.join(COMMANDS) + '\n')
    script = os.path.join(prefix, 'bin', 'vigil')
    status, out, err = run([script, '-x', 'commands', 'prog.py'], env, work, 120)
    check(status == 0, 'console script: exit status %d' % status, out + err)
    transcript_checks(out, 'console script')
    status, out, err = run([sys.executable, '-m', 'vigil', '--no-stop', '-x', 'commands',
                            'prog.py', 'x'], env, work, 120)
    check(status == 3 and 'Program exited with status 3.' in out,
          'python -m vigil --no-stop: exit status %d' % status, out + err)
    transcript_checks(out, 'python -m vigil --no-stop')
    status, out, err = run([sys.executable, os.path.abspath(__file__), '--dap-sessions', work],
                           env, work, 180)
    check(status == 0, 'DAP sessions failed', out + err)


# ----- DAP sessions, run with the installed package only

def dap_sessions(work):
    import vigil
    from vigil.dapclient import DapClient
    check(not os.path.abspath(vigil.__file__).startswith(os.path.join(SOURCE_GUARD, 'python')),
          'vigil imported from the checkout: %s' % vigil.__file__)
    prog = os.path.realpath(os.path.join(work, 'prog.py'))

    # The adapter launches the program.
    adapter = subprocess.Popen([sys.executable, '-m', 'vigil.dap'], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
    try:
        client = DapClient(lambda n: os.read(adapter.stdout.fileno(), n),
                           lambda data: os.write(adapter.stdin.fileno(), data))
        client.request('initialize', {'adapterID': 'vigil', 'linesStartAt1': True,
                                      'pathFormat': 'path'})
        launch = client.send('launch', {'program': prog, 'cwd': work, 'stopOnEntry': False})
        client.wait_event('initialized')
        client.request('setBreakpoints', {'source': {'path': prog},
                                          'breakpoints': [{'line': 3, 'condition': 'n == 4'}]})
        client.request('configurationDone')
        client.response(launch)
        stop_frame_values(client, 'n, total', '(4, 14)')
        client.request('continue', {'threadId': 1})
        _, exited = client.wait_event('exited')
        check(exited['body']['exitCode'] == 0, 'launch: exit code', exited)
        output = ''.join(e['body'].get('output', '') for e in client.events
                         if e.get('event') == 'output')
        check('total 30' in output, 'launch: program output missing', output)
    finally:
        if adapter.poll() is None:
            adapter.kill()

    # --listen: the program waits for a client.
    program = subprocess.Popen([sys.executable, '-m', 'vigil', '--listen', '127.0.0.1:0',
                                '--wait-for-client', prog], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        line = program.stderr.readline()
        check(line.startswith('vigil: listening on 127.0.0.1:'), '--listen: no address', line)
        client = DapClient.connect('127.0.0.1', int(line.rpartition(':')[2]))
        client.request('initialize', {'adapterID': 'vigil', 'pathFormat': 'path'})
        attach = client.send('attach', {})
        client.wait_event('initialized')
        client.request('setBreakpoints', {'source': {'path': prog},
                                          'breakpoints': [{'line': 4}]})
        client.request('configurationDone')
        client.response(attach)
        stop_frame_values(client, 'result', '0')
        client.request('disconnect', {'terminateDebuggee': False})
        out = program.stdout.read()
        check(program.wait() == 0 and out == 'total 30\n', '--listen: program output', out)
    finally:
        if program.poll() is None:
            program.kill()

    loop = os.path.join(work, 'loop.py')
    with open(loop, 'w') as f:
        f.write(LOOP)
    stop = os.path.join(work, 'stop')
    if os.path.exists(stop):
        os.unlink(stop)
    program = subprocess.Popen([sys.executable, loop, stop], stdout=subprocess.PIPE)
    try:
        check(program.stdout.readline() == 'ready\n', 'attach: program did not start')
        commands = os.path.join(work, 'attach-commands')
        with open(commands, 'w') as f:
            f.write('break loop.py:3, i > 50\ncontinue\np i > 50\ndetach\n')
        status, out, err = run([sys.executable, '-m', 'vigil', '--pid', str(program.pid),
                                '-x', commands], dict(os.environ), work, 60)
        check(status == 0 and '(vigil) p i > 50\nTrue\n' in out, 'attach by pid', out + err)
        open(stop, 'w').close()
        out = program.stdout.read()
        check(program.wait() == 0 and out == 'loop done\n', 'attach: program output', out)
    finally:
        if program.poll() is None:
            program.kill()


def stop_frame_values(client, expression, expected):
    _, stopped = client.wait_event('stopped')
    frames = client.request('stackTrace', {'threadId': stopped['body']['threadId']})
    frame = frames['stackFrames'][0]['id']
    value = client.request('evaluate', {'expression': expression, 'frameId': frame,
                                        'context': 'repl'})
    check(value['result'] == expected, 'evaluate %s' % expression, value)


# ----- the whole check

def copy_checkout(source, dest):
    """The files a release would hold, without build trees and installed packages."""
    def ignore(directory, names):
        def skipped(name):
            if os.path.isdir(os.path.join(directory, name)):
                return (name.startswith(('build', '.git', 'dist')) or name == 'node_modules'
                        or name.endswith('.egg-info')
                        or name == 'lib' and os.path.basename(directory) == 'vigil')
            return name.endswith(('.pyc', '.vsix'))
        return [n for n in names if skipped(n)]
    shutil.copytree(source, dest, ignore=ignore)


def main(source):
    # Outside the checkout, which pip would otherwise copy into itself.
    scratch = tempfile.mkdtemp(prefix='vigil-install-check-')
    try:
        check_all(source, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def check_all(source, scratch):
    env = clean_env(scratch)
    work = os.path.join(scratch, 'elsewhere')
    os.makedirs(work)
    started = time.time()
    # A checkout as a clean clone has it (the tests running meanwhile write into its
    # build directory).
    checkout = os.path.join(scratch, 'checkout')
    copy_checkout(source, checkout)

    install_use_uninstall('.', os.path.join(scratch, 'prefix'), env, checkout, work)
    print 'install from the checkout, use, uninstall: ok (%.0f s)' % (time.time() - started)

    dist = os.path.join(scratch, 'dist')
    status, out, err = run([sys.executable, 'setup.py', 'egg_info', '--egg-base', scratch,
                            'sdist', '--dist-dir', dist], env, checkout)
    check(status == 0, 'setup.py sdist failed', out + err)
    tarballs = os.listdir(dist)
    check(len(tarballs) == 1 and tarballs[0].endswith('.tar.gz'), 'no source tarball', tarballs)
    install_use_uninstall(os.path.join(dist, tarballs[0]), os.path.join(scratch, 'prefix-sdist'),
                          env, work, work)
    print 'install from the source tarball, use, uninstall: ok (%.0f s)' % (time.time() - started)


def install_use_uninstall(what, prefix, env, cwd, work):
    pip(['install', '--no-build-isolation', '--no-index', '--no-cache-dir', '--prefix', prefix,
         what], env, cwd)
    check(os.path.isfile(os.path.join(prefix, 'bin', 'vigil')), 'no vigil console script')
    user = installed_env(env, prefix)
    use_installation(prefix, user, work)
    pip(['uninstall', '-y', 'vigil'], user, work)
    left = files_under(prefix)
    check(not left, 'pip uninstall left files behind', '\n'.join(left))


SOURCE_GUARD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

if __name__ == '__main__':
    try:
        if sys.argv[1] == '--dap-sessions':
            dap_sessions(sys.argv[2])
        else:
            main(os.path.abspath(sys.argv[1]))
    except Failure, exc:
        sys.stderr.write('FAILED: %s\n' % exc)
        sys.exit(1)
