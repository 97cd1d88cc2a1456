"""Costs that grow with the size of the user's project, before and after a change.

Every cell runs in a fresh python2.7 process; the cells are interleaved (A B C ...
A B C ...) and the report gives medians and ratios of the same run. Each cell is run
with the tracer of every build given with --lib NAME=DIR (for example before=...
after=...), side by side.

  start_trace   the time of start_trace() with 0 and with 10,000 unresolved
                breakpoints (10 in each of 1,000 files of a project, half of which
                exist on disk)
  imports       a program importing some 300 standard-library modules and packages:
                plain, under a do-nothing C trace function (the interpreter's floor),
                and under vigil22 running freely with 0 and 10,000 unresolved
                breakpoints; the time of the imports, and of the whole process
  exceptions    bench/workloads.py's `exceptions` under vigil22 in exception mode
                "never" (0) and "unhandled" (2)

usage: python3 bench/scale_bench.py --python PY --nulltrace DIR --lib after=DIR [--lib before=DIR]
                                    [--reps N] [--parts start_trace,imports,exceptions] [--out FILE]
"""
from __future__ import print_function

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

NFILES = 1000
SLOW_SECONDS = 10
NBPS = 10000
BP_FIRST_LINE = 5

# Standard-library modules and packages a large program might load at start-up
# (about 300 new entries in sys.modules, C extensions included).
MODULES = '''
BaseHTTPServer Bastion CGIHTTPServer ConfigParser Cookie DocXMLRPCServer HTMLParser MimeWriter Queue
SimpleHTTPServer SimpleXMLRPCServer SocketServer StringIO UserDict UserList UserString abc aifc anydbm
argparse ast asynchat asyncore atexit audiodev base64 bdb binhex bisect cProfile calendar cgi cgitb chunk
cmd code codecs codeop collections colorsys commands compileall compiler contextlib cookielib copy
copy_reg csv decimal difflib dircache dis doctest dumbdbm dummy_thread dummy_threading email encodings
filecmp fileinput fnmatch formatter fpformat fractions ftplib functools genericpath getopt getpass
gettext glob gzip hashlib heapq hmac hotshot htmlentitydefs htmllib httplib ihooks imaplib imghdr
importlib imputil inspect io json keyword linecache locale logging macpath macurl2path mailbox mailcap
markupbase md5 mhlib mimetools mimetypes mimify modulefinder multifile mutex netrc new nntplib numbers
opcode optparse os pdb pickle pickletools pipes pkgutil platform plistlib popen2 poplib posixfile
posixpath pprint profile pstats py_compile pyclbr pydoc quopri random re repr rexec rfc822 rlcompleter
robotparser runpy sched sets sgmllib sha shelve shlex shutil smtpd smtplib sndhdr socket sre
sre_compile sre_constants sre_parse ssl stat statvfs string stringold stringprep struct subprocess
sunau sunaudio symbol symtable sysconfig tabnanny tarfile telnetlib tempfile textwrap threading timeit
toaiff token tokenize trace traceback types unittest urllib urllib2 urlparse uu uuid warnings wave
weakref webbrowser whichdb wsgiref xdrlib xml xmllib xmlrpclib zipfile
email.mime.text email.mime.multipart email.mime.base email.mime.image email.mime.audio
xml.dom.minidom xml.dom.pulldom xml.etree.ElementTree xml.etree.cElementTree xml.sax.saxutils
xml.parsers.expat logging.handlers logging.config wsgiref.simple_server wsgiref.handlers
wsgiref.validate json.tool datetime
'''.split()

# The program each cell runs (python2.7). Prints "RESULT <seconds> <detail>".
CHILD = r'''
import os, sys, time, threading, warnings
what, variant, lib, project = sys.argv[1:5]
warnings.simplefilter('ignore')

def start_vigil(nbps, mode=0):
    sys.path.insert(0, lib)
    sys.path.insert(0, os.environ['BENCH_DIR'])
    import runner
    mod = __import__('vigil22')
    server = runner.Server(mod, exception_mode=mode)
    for i in xrange(nbps):
        f = os.path.join(project, 'file%04d.py' % (i % NFILES))
        mod.set_break(f, BP_FIRST_LINE + i // NFILES, 1, 0, None, 0)
    t0 = time.time()
    mod.start_trace()
    return mod, server, time.time() - t0

if what == 'start_trace':
    mod, server, took = start_vigil(int(variant))
    mod.stop_trace()
    print('RESULT %.6f -' % took)
elif what == 'imports':
    keep = None
    if variant == 'ctrace':
        sys.path.insert(0, os.environ['NULLTRACE_DIR'])
        import nulltrace
        threading.settrace(nulltrace.thread_hook)
        nulltrace.install()
    elif variant.startswith('vigil22'):
        keep = start_vigil(NBPS if variant.endswith('10k') else 0)
    before = len([m for m in sys.modules.values() if m is not None])
    t0 = time.time()
    for name in MODULES:
        __import__(name)
    took = time.time() - t0
    if keep is not None:
        keep[0].stop_trace()
    sys.settrace(None)
    threading.settrace(None)
    loaded = len([m for m in sys.modules.values() if m is not None]) - before
    print('RESULT %.6f %d' % (took, loaded))
elif what == 'exceptions':
    sys.path.insert(0, os.environ['BENCH_DIR'])
    import workloads
    mod, server, _ = start_vigil(0, int(variant))
    mod.set_exception_mode(int(variant))
    t0 = time.time()
    result = workloads.exceptions()
    took = time.time() - t0
    mod.stop_trace()
    print('RESULT %.6f %s' % (took, result))
'''


def make_project(root):
    """1,000 file names of a project: the even ones exist (10+ lines each), the odd
    ones do not (deleted or not yet written)."""
    for i in range(0, NFILES, 2):
        with open(os.path.join(root, 'file%04d.py' % i), 'w') as f:
            f.write(''.join('x%d = %d\n' % (n, n) for n in range(20)))


def child_source(nbps=NBPS):
    """The child program, with the breakpoints of the '10k' variants set to `nbps`."""
    consts = 'NFILES = %d\nNBPS = %d\nBP_FIRST_LINE = %d\nMODULES = %r\n' % (NFILES, nbps, BP_FIRST_LINE, MODULES)
    return CHILD.replace("warnings.simplefilter('ignore')\n", "warnings.simplefilter('ignore')\n" + consts, 1)


def cells(parts, libs):
    """(part, row, column label, lib dir, variant) of every cell."""
    out = []
    for part in parts:
        if part == 'start_trace':
            for name, lib in libs:
                for n in (0, NBPS):
                    out.append((part, '%d breakpoints' % n, name, lib, str(n)))
        elif part == 'imports':
            out.append((part, 'plain', '', '', 'plain'))
            out.append((part, 'C no-op trace', '', '', 'ctrace'))
            for name, lib in libs:
                out.append((part, 'vigil22', name, lib, 'vigil22'))
                out.append((part, 'vigil22 + 10k bps', name, lib, 'vigil22_10k'))
        elif part == 'exceptions':
            for name, lib in libs:
                for mode in (0, 2):
                    out.append((part, 'mode %d' % mode, name, lib, str(mode)))
    return out


def run_cell(python, env, src, project, cell):
    part, _, _, lib, variant = cell
    t0 = time.time()
    out = subprocess.check_output([python, '-c', src, part, variant, lib or '-', project], env=env)
    wall = time.time() - t0
    for line in out.decode().splitlines():
        if line.startswith('RESULT '):
            fields = line.split()[1:]
            return float(fields[0]), fields[1:], wall
    raise SystemExit('no result from %r: %s' % (cell, out))


def med(xs):
    xs = sorted(xs)
    n = len(xs)
    return xs[n // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) / 2.0


def report(results, libs, reps, slow_reps):
    names = [n for n, _ in libs]
    lines = ['Medians of %d runs (%d for cells of over %d s), seconds; every cell a fresh process, interleaved.'
             % (reps, slow_reps, SLOW_SECONDS), '']

    def col(part, row, name, idx=0):
        r = results.get((part, row, name))
        return med([x[idx] for x in r]) if r else None

    if any(k[0] == 'start_trace' for k in results):
        lines += ['### start_trace with unresolved breakpoints', '',
                  '| | ' + ' | '.join(names) + (' | after / before |' if len(names) > 1 else ' |'),
                  '|---|' + '---:|' * (len(names) + (1 if len(names) > 1 else 0))]
        for row in ('0 breakpoints', '%d breakpoints' % NBPS):
            vals = [col('start_trace', row, n) for n in names]
            cellsx = ['%.4f' % v for v in vals]
            if len(names) > 1:
                cellsx.append('%.3f' % (vals[-1] / vals[0]))
            lines.append('| %s | %s |' % (row, ' | '.join(cellsx)))
        extra = ['%s %+.1f ms' % (n, 1000 * (col('start_trace', '%d breakpoints' % NBPS, n) -
                                             col('start_trace', '0 breakpoints', n))) for n in names]
        lines += ['', 'Cost of the breakpoints (10k - 0): ' + ', '.join(extra) + ' (target: at most +50 ms).', '']

    if any(k[0] == 'imports' for k in results):
        plain = col('imports', 'plain', '')
        plain_wall = col('imports', 'plain', '', 2)
        loaded = results[('imports', 'plain', '')][0][1]
        lines += ['### Importing %d standard-library modules (%s new entries in sys.modules)' % (len(MODULES), loaded),
                  '',
                  '| variant | build | imports | x plain | whole process | x plain |',
                  '|---|---|---:|---:|---:|---:|']
        for row in ('plain', 'C no-op trace'):
            v, w = col('imports', row, ''), col('imports', row, '', 2)
            lines.append('| %s | | %.4f | %.2f | %.4f | %.2f |' % (row, v, v / plain, w, w / plain_wall))
        for row in ('vigil22', 'vigil22 + 10k bps'):
            for n in names:
                v, w = col('imports', row, n), col('imports', row, n, 2)
                lines.append('| %s | %s | %.4f | %.2f | %.4f | %.2f |' % (row, n, v, v / plain, w, w / plain_wall))
        lines.append('')
        for n in names:
            a, b = col('imports', 'vigil22 + 10k bps', n), col('imports', 'vigil22', n)
            lines.append('%s: 10k breakpoints / none %.3f (target: at most 1.25)' % (n, a / b))
        lines.append('')

    if any(k[0] == 'exceptions' for k in results):
        lines += ['### exceptions workload, exception mode "unhandled" (2) against "never" (0)', '',
                  '| build | mode 0 | mode 2 | mode 2 / mode 0 |', '|---|---:|---:|---:|']
        for n in names:
            a, b = col('exceptions', 'mode 0', n), col('exceptions', 'mode 2', n)
            lines.append('| %s | %.4f | %.4f | %.3f |' % (n, a, b, b / a))
        lines += ['', 'Target: mode 2 / mode 0 at most 1.15.', '']
    return '\n'.join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--python', required=True)
    ap.add_argument('--nulltrace', required=True)
    ap.add_argument('--lib', action='append', required=True, help='NAME=DIR, in the order of the columns')
    ap.add_argument('--reps', type=int, default=9)
    ap.add_argument('--slow-reps', type=int, default=3,
                    help='cells whose first run took over %d s run only this many times' % SLOW_SECONDS)
    ap.add_argument('--parts', default='start_trace,imports,exceptions')
    ap.add_argument('--out')
    args = ap.parse_args()
    libs = [tuple(x.split('=', 1)) for x in args.lib]
    parts = args.parts.split(',')
    project = tempfile.mkdtemp(prefix='vigil-scale-project')
    try:
        make_project(project)
        env = dict(os.environ, BENCH_DIR=HERE, NULLTRACE_DIR=args.nulltrace, PYTHONDONTWRITEBYTECODE='1')
        src = child_source()
        todo = cells(parts, libs)
        results = {}
        for rep in range(args.reps):
            for cell in todo:
                done = results.get(cell[:3], [])
                if rep >= args.slow_reps and done and done[0][2] > SLOW_SECONDS:
                    continue
                t, detail, wall = run_cell(args.python, env, src, project, cell)
                results.setdefault(cell[:3], []).append((t, detail[0] if detail else '', wall))
            print('rep %d of %d done' % (rep + 1, args.reps), file=sys.stderr)
        # Every build must compute the same exceptions checksum.
        sums = set(x[1] for k, v in results.items() if k[0] == 'exceptions' for x in v)
        if len(sums) > 1:
            raise SystemExit('exceptions checksums differ: %s' % sums)
        text = report(results, libs, args.reps, min(args.slow_reps, args.reps))
    finally:
        shutil.rmtree(project, ignore_errors=True)
    print(text)
    if args.out:
        with open(args.out, 'w') as f:
            f.write(text + '\n')


if __name__ == '__main__':
    main()
