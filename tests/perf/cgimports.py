"""Instruction counts per import under the tracer, measured with callgrind.

Runs bench/scale_bench.py's import program (some 300 standard-library modules and
packages) under valgrind --tool=callgrind with vigil22 running freely and N unresolved
breakpoints in a project of 1,000 files, and splits what the tracer spends per module
loaded, from callgrind's call arcs (inclusive counts):

  hook          the __import__ replacement itself (thread check, forwarding, counting)
  registration  module-level code starting: its file's full path registered
  new imports   its path appended to the list get_new_imports hands over
  resolution    the module's file entered into the loaded modules and offered to the
                unresolved breakpoints

usage: python cgimports.py [--nbps 10000] [--keep DIR] [--json]
"""
from __future__ import print_function

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BENCH_DIR = os.path.join(SOURCE_DIR, 'bench')
sys.path.insert(0, BENCH_DIR)
sys.path.insert(0, HERE)
import cgevents  # noqa: E402
import scale_bench  # noqa: E402

HOOK = 'vigil::method_import_hook'
FORWARD = 'PyEval_CallObjectWithKeywords'
RESOLVE = 'vigil::transfer_module_breakpoints'
CALLBACK = 'vigil::call_import_cb'
TOP_LEVEL = 'vigil::top_level_call'
RELOADS = 'vigil::detect_module_reloads'


def into(arcs, callee, caller=None):
    return sum(v[1] for (a, b), v in arcs.items() if b == callee and (caller is None or a == caller) and a != callee)


def calls_of(arcs, callee):
    return sum(v[0] for (a, b), v in arcs.items() if b == callee and a != callee)


def breakdown(arcs):
    """Instructions of each part, summed over the run."""
    hook_in = into(arcs, HOOK)
    hook_out = sum(v[1] for (a, b), v in arcs.items() if a == HOOK and b in (FORWARD, RESOLVE, CALLBACK))
    top = into(arcs, TOP_LEVEL)
    reloads = into(arcs, RELOADS, TOP_LEVEL)
    return {'hook': hook_in - hook_out, 'registration': top - reloads, 'new imports': reloads,
            'resolution': into(arcs, RESOLVE, HOOK), 'hook calls': calls_of(arcs, HOOK)}


def measure(python, lib, nbps, keep=None, valgrind='valgrind'):
    out_dir = keep or tempfile.mkdtemp(prefix='cgimports')
    project = tempfile.mkdtemp(prefix='cgimports-project')
    out = os.path.join(out_dir, 'callgrind.imports.%d' % nbps)
    try:
        scale_bench.make_project(project)
        env = dict(os.environ, BENCH_DIR=BENCH_DIR, NULLTRACE_DIR='', PYTHONDONTWRITEBYTECODE='1')
        variant = 'vigil22_10k' if nbps else 'vigil22'
        src = scale_bench.child_source(nbps=nbps)
        cmd = [valgrind, '--tool=callgrind', '--callgrind-out-file=' + out, python, '-c', src, 'imports', variant,
               lib, project]
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stdout, stderr = proc.communicate()
        result = [l for l in stdout.decode().splitlines() if l.startswith('RESULT ')]
        if proc.returncode != 0 or not result:
            raise SystemExit('callgrind run of the imports failed:\n%s\n%s' % (stdout.decode(), stderr.decode()[-3000:]))
        parts = breakdown(cgevents.parse_call_arcs(out))
        parts['modules'] = int(result[0].split()[2])
    finally:
        shutil.rmtree(project, ignore_errors=True)
        if keep is None:
            shutil.rmtree(out_dir, ignore_errors=True)
    return parts


def per_module(parts):
    n = float(parts['modules'])
    return dict((k, parts[k] / n) for k in ('hook', 'registration', 'new imports', 'resolution'))


def main(argv):
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument('--python', default=cgevents.default_python())
    ap.add_argument('--lib', default=os.environ.get('VIGIL_LIB') or os.path.join(SOURCE_DIR, 'build', 'lib'))
    ap.add_argument('--nbps', type=int, default=scale_bench.NBPS)
    ap.add_argument('--keep')
    ap.add_argument('--json', action='store_true')
    args = ap.parse_args(argv)
    parts = measure(args.python, args.lib, args.nbps, args.keep)
    if args.json:
        print(json.dumps(dict(parts, per_module=per_module(parts)), indent=1, sort_keys=True))
        return
    print('%d modules loaded, %d calls of the hook, %d unresolved breakpoints' % (parts['modules'],
                                                                               parts['hook calls'], args.nbps))
    for k, v in sorted(per_module(parts).items()):
        print('%-13s %9.0f instructions per module' % (k, v))


if __name__ == '__main__':
    main(sys.argv[1:])
