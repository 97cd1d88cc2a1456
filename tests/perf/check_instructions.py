"""Regression check: instructions per trace event of the tracer running freely (the
benchmark's variant 4: vigil22 after start_trace, one breakpoint in a file the
workload never runs), counted by callgrind on small workloads, and the instructions
the breakpoint resolution spends per module imported with 10,000 unresolved
breakpoints (cgimports.py), compared with the committed baseline (baseline.json). Fails when any workload's count grows by more
than 10%; a count that fell by more than 10% is reported, so that the baseline can
be lowered (--update writes the counts measured now).

Exit status: 0 passed, 1 failed, 77 skipped (no valgrind, or a build whose counts the
baseline does not describe: only optimised builds are compared)."""
from __future__ import print_function

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cgevents  # noqa: E402
import cgimports  # noqa: E402

BASELINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'baseline.json')
TOLERANCE = 0.10
IMPORTS = 'imports'
IMPORT_NBPS = 10000
SKIP = 77


def find_valgrind(given):
    if given and os.path.isfile(given) and os.access(given, os.X_OK):
        return given
    for d in os.environ.get('PATH', '').split(os.pathsep):
        p = os.path.join(d, 'valgrind')
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument('--python', default=sys.executable)
    ap.add_argument('--lib', default=os.environ.get('VIGIL_LIB') or os.path.join(cgevents.SOURCE_DIR, 'build', 'lib'))
    ap.add_argument('--valgrind', default='')
    ap.add_argument('--build-type', default='RelWithDebInfo')
    ap.add_argument('--update', action='store_true', help='write the counts measured now as the baseline')
    args = ap.parse_args(argv)

    valgrind = find_valgrind(args.valgrind)
    if valgrind is None:
        print('SKIPPED: valgrind is not installed (tools/ensure-deps.sh installs it)')
        return SKIP
    if args.build_type not in ('RelWithDebInfo', 'Release'):
        print('SKIPPED: the baseline counts an optimised build, this is %r' % args.build_type)
        return SKIP

    measured = {}
    for w in cgevents.DETERMINISTIC:
        calls, cost = cgevents.measure(args.python, args.lib, 'vigil22', w, cgevents.SIZES[w], valgrind=valgrind)
        measured[w] = {'events': calls, 'per_event': round(float(cost) / calls, 1)}
    parts = cgimports.measure(args.python, args.lib, IMPORT_NBPS, valgrind=valgrind)
    measured[IMPORTS] = {'modules': parts['modules'], 'nbps': IMPORT_NBPS,
                         'per_module': dict((k, round(v, 1)) for k, v in cgimports.per_module(parts).items())}

    if args.update:
        with open(BASELINE, 'w') as f:
            json.dump(measured, f, indent=1, sort_keys=True)
            f.write('\n')
        print('baseline written: %s' % BASELINE)
        return 0

    with open(BASELINE) as f:
        baseline = json.load(f)
    failed = False
    print('%-11s %9s %9s %8s' % ('workload', 'baseline', 'now', 'change'))
    rows = [(w, baseline[w]['per_event'], measured[w]['per_event']) for w in cgevents.DETERMINISTIC]
    rows.append(('resolution per import', baseline[IMPORTS]['per_module']['resolution'],
                 measured[IMPORTS]['per_module']['resolution']))
    for w, base, now in rows:
        change = now / base - 1
        note = ''
        if change > TOLERANCE:
            note = '  FAILED: more than %d%% above the baseline' % (TOLERANCE * 100)
            failed = True
        elif change < -TOLERANCE:
            note = '  (well below the baseline: lower it with --update)'
        print('%-11s %9.1f %9.1f %+7.1f%%%s' % (w, base, now, 100 * change, note))
        if w in baseline and measured[w]['events'] != baseline[w]['events']:
            print('  note: %d events, the baseline had %d' % (measured[w]['events'], baseline[w]['events']))
    print('per module imported (%d modules, %d unresolved breakpoints): %s' % (
        measured[IMPORTS]['modules'], IMPORT_NBPS,
        ', '.join('%s %.0f' % kv for kv in sorted(measured[IMPORTS]['per_module'].items()))))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
