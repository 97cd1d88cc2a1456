#!/usr/bin/env python3
"""Runs every workload under every tracing variant in fresh subprocesses, interleaved
(A B C ... A B C ...), and reports medians and slowdown ratios from the same run.

Writes bench/results.md (table and targets), bench/results.json and bench/slowdown.png."""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

VARIANTS = ['plain', 'ctrace', 'bdb_elsewhere', 'bdb_samefile', 'vigil22', 'vigil22_10k', 'vigil20']
EXTRA = {'loop': ['vigil22_cond', 'vigil22_step']}
WORKLOADS = ['loop', 'calls', 'exceptions', 'objects', 'threads', 'single_thread']
LABELS = {
    'plain': 'plain', 'ctrace': 'C no-op trace', 'bdb_elsewhere': 'bdb (bp elsewhere)',
    'bdb_samefile': 'bdb (bp in file)', 'vigil22': 'vigil22', 'vigil22_10k': 'vigil22 + 10k bps',
    'vigil20': 'vigil20 (settrace)', 'vigil22_cond': 'vigil22 false cond. every iter.',
    'vigil22_step': 'vigil22 step at every line',
}


def run_one(python, env, variant, workload):
    out = subprocess.run([python, os.path.join(HERE, 'runner.py'), variant, workload], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900,
                         universal_newlines=True)
    for line in out.stdout.splitlines():
        if line.startswith('RESULT '):
            _, secs, checksum, _scale = line.split()
            return float(secs), checksum
    raise SystemExit('%s/%s failed:\n%s\n%s' % (variant, workload, out.stdout, out.stderr))


def measure(python, env, reps, workloads):
    times = {}
    checks = {}
    for rep in range(reps):
        for w in workloads:
            for v in VARIANTS + EXTRA.get(w, []):
                secs, checksum = run_one(python, env, v, w)
                times.setdefault(w, {}).setdefault(v, []).append(secs)
                checks.setdefault(w, set()).add(checksum)
        print('repetition %d/%d done' % (rep + 1, reps), file=sys.stderr)
    for w, sums in checks.items():
        if len(sums) != 1:
            raise SystemExit('checksums differ for %s: %s' % (w, sorted(sums)))
    return {w: {v: statistics.median(ts) for v, ts in vs.items()} for w, vs in times.items()}


def targets(med):
    """Each target: (description, measured, limit, ok)."""
    rows = []

    def add(desc, value, limit, ok):
        rows.append((desc, value, limit, ok))
    for w, m in med.items():
        if w == 'single_thread':
            continue
        r = m['vigil22'] / m['ctrace']
        add('%s: vigil22 / C no-op trace' % w, r, '<= 1.5', r <= 1.5)
        r = m['vigil22_10k'] / m['vigil22']
        add('%s: vigil22 with 10k bps / vigil22' % w, r, '<= 3', r <= 3)
        r = m['bdb_samefile'] / m['vigil22']
        add('%s: bdb (bp in file) / vigil22' % w, r, '>= 20', r >= 20)
        r = m['vigil22'] / m['bdb_elsewhere']
        if w == 'loop':
            add('%s: vigil22 / bdb (bp elsewhere)' % w, r, '<= 1.3', r <= 1.3)
        else:
            add('%s: vigil22 / bdb (bp elsewhere)' % w, r, '< 1', r < 1)
        r = m['vigil20'] / m['vigil22']
        add('%s: vigil20 / vigil22' % w, r, '<= 3', r <= 3)
    if 'threads' in med and 'single_thread' in med:
        multi = med['threads']['vigil22'] / med['threads']['plain']
        single = med['single_thread']['vigil22'] / med['single_thread']['plain']
        r = multi / single
        add('4 threads: slowdown / single-thread slowdown', r, '<= 1.5', r <= 1.5)
    return rows


def write_report(med, rows, reps):
    lines = ['Median seconds over %d interleaved repetitions; slowdown = time / plain.' % reps, '',
             '| workload | ' + ' | '.join(LABELS[v] for v in VARIANTS) + ' |',
             '|---|' + '---|' * len(VARIANTS)]
    for w, m in med.items():
        cells = ['%.3fs (%.1fx)' % (m[v], m[v] / m['plain']) for v in VARIANTS]
        lines.append('| %s | %s |' % (w, ' | '.join(cells)))
    for w, m in med.items():
        for v in EXTRA.get(w, []):
            lines.append('')
            lines.append('%s, %s: %.3fs (%.1fx plain)' % (w, LABELS[v], m[v], m[v] / m['plain']))
    lines += ['', '| target | measured | limit | met |', '|---|---|---|---|']
    for desc, value, limit, ok in rows:
        lines.append('| %s | %.2f | %s | %s |' % (desc, value, limit, 'yes' if ok else 'NO'))
    text = '\n'.join(lines) + '\n'
    with open(os.path.join(HERE, 'results.md'), 'w') as f:
        f.write(text)
    with open(os.path.join(HERE, 'results.json'), 'w') as f:
        json.dump({'medians': med, 'repetitions': reps}, f, indent=1, sort_keys=True)
    return text


def plot(med):
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        print('matplotlib not available: no chart', file=sys.stderr)
        return
    shown = [v for v in VARIANTS if v != 'plain']
    ws = [w for w in med]
    fig, ax = plt.subplots(figsize=(11, 5))
    width = 0.8 / len(shown)
    for i, v in enumerate(shown):
        xs = [j + i * width for j in range(len(ws))]
        ax.bar(xs, [med[w][v] / med[w]['plain'] for w in ws], width, label=LABELS[v])
    ax.set_xticks([j + 0.4 - width / 2 for j in range(len(ws))])
    ax.set_xticklabels(ws)
    ax.set_yscale('log')
    ax.set_ylabel('slowdown vs. plain (log scale)')
    ax.set_title('Tracing overhead by variant (median of interleaved runs)')
    ax.legend(fontsize=8, ncol=2)
    fig.tight_layout()
    fig.savefig(os.path.join(HERE, 'slowdown.png'), dpi=90)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--reps', type=int, default=5)
    ap.add_argument('--python', required=True)
    ap.add_argument('--lib', required=True)
    ap.add_argument('--nulltrace', required=True)
    ap.add_argument('--workloads', default=','.join(WORKLOADS))
    args = ap.parse_args()
    env = dict(os.environ, VIGIL_LIB=args.lib, NULLTRACE_DIR=args.nulltrace, PYTHONDONTWRITEBYTECODE='1')
    med = measure(args.python, env, args.reps, args.workloads.split(','))
    rows = targets(med)
    print(write_report(med, rows, args.reps))
    plot(med)


if __name__ == '__main__':
    main()
