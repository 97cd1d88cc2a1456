"""Instruction counts per trace event, measured with callgrind.

Runs one of the benchmark workloads (bench/workloads.py) at a small size under
valgrind --tool=callgrind with the tracer set up as the benchmark's variant 4 (the
native trace function, running freely, one breakpoint in a file the workload never
runs) and reads back, from callgrind's call arcs, how often the interpreter called the
trace entry point and the inclusive instruction count of those calls.

usage: python cgevents.py [--module vigil22] [--workload NAME]... [--nbps N] [--keep DIR] [--json]
Prints one line per workload: name, events, instructions, instructions per event.
Keep the callgrind output (--keep) to see where the instructions go:
  callgrind_annotate --inclusive=yes DIR/callgrind.vigil22.loop
"""
from __future__ import print_function

import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BENCH_DIR = os.path.join(SOURCE_DIR, 'bench')

# Small sizes: some ten thousand events each, seconds under callgrind.
SIZES = {'loop': 20000, 'calls': 8000, 'exceptions': 2500, 'objects': 4000, 'threads': 20000,
         'single_thread': 20000}
# The workloads whose counts do not depend on thread scheduling.
DETERMINISTIC = ['loop', 'calls', 'exceptions', 'objects']
ENTRY = {'vigil22': 'vigil::c_dispatch', 'vigil20': 'vigil::method_trace_dispatch',
         'vigil15': 'vigil::method_trace_dispatch'}

CHILD = r'''
import os, sys
sys.path.insert(0, os.environ['VIGIL_LIB'])
sys.path.insert(0, os.environ['BENCH_DIR'])
import runner, workloads
mod, server = runner.setup_vigil(os.environ['CG_MODULE'], nbps=int(os.environ.get('CG_NBPS', '0')))
result = getattr(workloads, os.environ['CG_WORKLOAD'])(int(os.environ['CG_SIZE']))
mod.stop_trace()
print('checksum %s' % result)
'''


def short_name(full):
    """The function name of a callgrind name: no arguments, no recursion mark."""
    return re.sub(r"'\d+$", '', full.split(' [')[0]).split('(')[0]


def parse_call_arcs(path):
    """{(caller, callee): [calls, inclusive instructions]} over every call arc."""
    names = {}
    arcs = {}
    caller = callee = None
    pending = None  # call count of the arc whose cost line comes next
    name_re = re.compile(r'^c?fn=\((\d+)\)(?: (.*))?$')
    with open(path) as f:
        for line in f:
            if pending is not None:
                parts = line.split()
                arc = arcs.setdefault((caller, callee), [0, 0])
                arc[0] += pending
                arc[1] += int(parts[1]) if len(parts) > 1 else 0
                pending = None
                continue
            if line.startswith('fn=') or line.startswith('cfn='):
                m = name_re.match(line.strip())
                if not m:
                    continue
                if m.group(2):
                    names[m.group(1)] = short_name(m.group(2))
                if line.startswith('fn='):
                    caller = names.get(m.group(1))
                else:
                    callee = names.get(m.group(1))
                continue
            if line.startswith('calls='):
                pending = int(line[6:].split()[0])
    return arcs


def parse_arcs(path, entry):
    """(calls, inclusive instructions) summed over every call arc into `entry`."""
    calls = cost = 0
    for (_, callee), (n, c) in parse_call_arcs(path).items():
        if callee == entry:
            calls += n
            cost += c
    return calls, cost


def measure(python, lib, module, workload, size, keep=None, valgrind='valgrind', nbps=0):
    out_dir = keep or tempfile.mkdtemp(prefix='cgevents')
    out = os.path.join(out_dir, 'callgrind.%s.%s' % (module, workload))
    env = dict(os.environ, VIGIL_LIB=lib, BENCH_DIR=BENCH_DIR, CG_MODULE=module, CG_WORKLOAD=workload,
               CG_SIZE=str(size), CG_NBPS=str(nbps), PYTHONDONTWRITEBYTECODE='1')
    cmd = [valgrind, '--tool=callgrind', '--callgrind-out-file=' + out, python, '-c', CHILD]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stdout, stderr = proc.communicate()
    if proc.returncode != 0 or b'checksum' not in stdout:
        raise SystemExit('callgrind run of %s/%s failed:\n%s\n%s' % (module, workload, stdout.decode(),
                                                                     stderr.decode()[-3000:]))
    calls, cost = parse_arcs(out, ENTRY[module])
    if keep is None:
        os.remove(out)
        os.rmdir(out_dir)
    if calls == 0:
        raise SystemExit('no calls of %s recorded for %s' % (ENTRY[module], workload))
    return calls, cost


def default_python():
    prefix = os.environ.get('PYTHON27_PREFIX')
    if not prefix:
        try:
            prefix = subprocess.check_output(['pyenv', 'prefix', '2.7.18']).decode().strip()
        except (OSError, subprocess.CalledProcessError):
            prefix = ''
    return os.path.join(prefix, 'bin', 'python2.7') if prefix else 'python2.7'


def main(argv):
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument('--python', default=default_python())
    ap.add_argument('--lib', default=os.environ.get('VIGIL_LIB') or os.path.join(SOURCE_DIR, 'build', 'lib'))
    ap.add_argument('--module', default='vigil22')
    ap.add_argument('--workload', action='append')
    ap.add_argument('--keep')
    ap.add_argument('--nbps', type=int, default=0, help='breakpoints in other files as in variant 5 (10000)')
    ap.add_argument('--json', action='store_true')
    args = ap.parse_args(argv)
    result = {}
    for w in args.workload or sorted(SIZES):
        calls, cost = measure(args.python, args.lib, args.module, w, SIZES[w], args.keep, nbps=args.nbps)
        result[w] = {'events': calls, 'instructions': cost, 'per_event': float(cost) / calls}
        if not args.json:
            print('%-11s %8d events %11d instructions %7.1f per event' % (w, calls, cost, float(cost) / calls))
    if args.json:
        print(json.dumps(result, indent=1, sort_keys=True))
    return result


if __name__ == '__main__':
    main(sys.argv[1:])
