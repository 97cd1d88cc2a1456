#!/usr/bin/env python3
"""Runs every workload under every tracing variant in fresh subprocesses, interleaved
(A B C ... A B C ...), and reports medians and slowdown ratios from the same run.

Writes bench/results.md (tables and targets), bench/results.json (every time measured)
and bench/slowdown.png (slowdown ratios)."""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

VARIANTS = ['plain', 'ctrace', 'settrace_floor', 'bdb_elsewhere', 'bdb_samefile', 'vigil22', 'vigil22_10k',
            'vigil20']
EXTRA = {'loop': ['vigil22_cond', 'vigil22_step'], 'exceptions': ['vigil22_unhandled']}
WORKLOADS = ['loop', 'calls', 'exceptions', 'objects', 'threads', 'single_thread']
LABELS = {
    'plain': '1 plain', 'ctrace': '2 C no-op trace', 'settrace_floor': 'C no-op via settrace',
    'bdb_elsewhere': '3 bdb, bp elsewhere', 'bdb_samefile': '3 bdb, bp in file', 'vigil22': '4 vigil22',
    'vigil22_10k': '5 vigil22 + 10k bps', 'vigil20': '6 vigil20 (settrace)',
    'vigil22_cond': '7 vigil22, false condition hit every iteration',
    'vigil22_step': '7 vigil22, step_into answered by step_into',
    'vigil22_unhandled': 'vigil22, exception mode "unhandled"',
}


def run_one(python, env, variant, workload):
    out = subprocess.run([python, os.path.join(HERE, 'runner.py'), variant, workload], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800,
                         universal_newlines=True)
    for line in out.stdout.splitlines():
        if line.startswith('RESULT '):
            _, secs, checksum, scale, stops = line.split()
            return float(secs), checksum, int(scale), int(stops)
    raise SystemExit('%s/%s failed:\n%s\n%s' % (variant, workload, out.stdout, out.stderr))


def variants_of(w):
    return VARIANTS + EXTRA.get(w, [])


def measure(python, env, reps, workloads):
    times, checks, scales, stops = {}, {}, {}, {}
    start = time.time()
    for rep in range(reps):
        for w in workloads:
            for v in variants_of(w):
                secs, checksum, scale, nstops = run_one(python, env, v, w)
                times.setdefault(w, {}).setdefault(v, []).append(secs)
                checks.setdefault(w, set()).add(checksum)
                scales[v] = scale
                stops.setdefault(w, {})[v] = nstops
        print('repetition %d/%d done (%.0fs)' % (rep + 1, reps, time.time() - start), file=sys.stderr)
    for w, sums in checks.items():
        if len(sums) != 1:
            raise SystemExit('checksums differ for %s: %s' % (w, sorted(sums)))
    return times, scales, stops


def medians(times):
    """Median per workload and variant, workloads in their order of WORKLOADS."""
    order = [w for w in WORKLOADS if w in times] + sorted(w for w in times if w not in WORKLOADS)
    return {w: {v: statistics.median(ts) for v, ts in times[w].items()} for w in order}


def targets(med):
    """Each target: (description, measured, limit, met)."""
    rows = []

    def add(desc, value, limit, ok):
        rows.append((desc, value, limit, ok))
    for w, m in med.items():
        if w == 'single_thread':
            continue  # the reference for the threads target
        r = m['vigil22'] / m['ctrace']
        add('%s: 4 vigil22 / 2 C no-op trace' % w, r, '<= 1.5', r <= 1.5)
        r = m['vigil22_10k'] / m['vigil22']
        add('%s: 5 vigil22 + 10k bps / 4 vigil22' % w, r, '<= 3', r <= 3)
        r = m['bdb_samefile'] / m['vigil22']
        add('%s: 3 bdb, bp in file / 4 vigil22' % w, r, '>= 20', r >= 20)
        r = m['vigil22'] / m['bdb_elsewhere']
        if w == 'loop':
            add('%s: 4 vigil22 / 3 bdb, bp elsewhere' % w, r, '<= 1.3', r <= 1.3)
        else:
            add('%s: 4 vigil22 / 3 bdb, bp elsewhere' % w, r, '< 1', r < 1)
        r = m['vigil20'] / m['vigil22']
        add('%s: 6 vigil20 / 4 vigil22' % w, r, '<= 3', r <= 3)
    if 'threads' in med and 'single_thread' in med:
        multi = med['threads']['vigil22'] / med['threads']['plain']
        single = med['single_thread']['vigil22'] / med['single_thread']['plain']
        r = multi / single
        add('threads: 4-thread slowdown of vigil22 / its single-thread slowdown', r, '<= 1.5', r <= 1.5)
    return rows


def spread(ts):
    """Half the interquartile range, relative to the median."""
    if len(ts) < 4:
        return 0.0
    q = statistics.quantiles(ts, n=4)
    return (q[2] - q[0]) / 2 / statistics.median(ts)


def machine_note(load_before, load_after):
    cpu = platform.processor() or platform.machine()
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    cpu = line.split(':', 1)[1].strip()
                    break
    except OSError:
        pass
    return '%s, %d cores; load average %.1f before, %.1f after' % (cpu, os.cpu_count() or 0, load_before,
                                                                    load_after)


def write_report(times, scales, stops, reps, note):
    med = medians(times)
    rows = targets(med)
    shown = [v for v in VARIANTS]
    lines = ['Median seconds of %d interleaved repetitions in fresh processes; in brackets the slowdown, '
             'time / plain time. %s.' % (reps, note), '',
             '| workload | ' + ' | '.join(LABELS[v] for v in shown) + ' |',
             '|---|' + '---:|' * len(shown)]
    for w, m in med.items():
        cells = ['%.3f (%.2fx)' % (m[v], m[v] / m['plain']) for v in shown]
        lines.append('| %s | %s |' % (w, ' | '.join(cells)))
    scaled = sorted(v for v, k in scales.items() if k != 1)
    if scaled:
        lines += ['', 'Scaled down (time of 1/k of the size, times k; the share\'s checksum checked against '
                  'the same share untraced): ' + ', '.join('%s (k = %d)' % (LABELS[v], scales[v]) for v in scaled)
                  + '.']
    worst = max(spread(ts) for vs in times.values() for ts in vs.values())
    lines += ['', 'Largest spread of any cell (half the interquartile range / median): %.0f%%.' % (100 * worst)]
    extra = [(w, v) for w in med for v in EXTRA.get(w, [])]
    if extra:
        lines += ['', '| workload | variant | seconds | slowdown | stops or hits | cost of one (us, over 4 vigil22) |',
                  '|---|---|---:|---:|---:|---:|']
        for w, v in extra:
            t = med[w][v]
            n = stops[w][v]
            per = '%.2f' % ((t - med[w]['vigil22']) / n * 1e6) if n else '-'
            lines.append('| %s | %s | %.3f | %.2fx | %d | %s |' % (w, LABELS[v], t, t / med[w]['plain'], n, per))
    lines += ['', '| target | measured | limit | met |', '|---|---:|---|---|']
    for desc, value, limit, ok in rows:
        lines.append('| %s | %.2f | %s | %s |' % (desc, value, limit, 'yes' if ok else '**no**'))
    met = sum(1 for r in rows if r[3])
    lines += ['', '%d of %d targets met.' % (met, len(rows))]
    lines += ['', 'What the interpreter alone allows: the same ratios with the do-nothing trace functions in '
              'place of the tracer (a tracer can be no faster than the floor of its entry point).', '',
              '| workload | 3 bdb, bp in file / 2 C no-op (for >= 20) | C no-op via settrace / 4 vigil22 (for 6 '
              'vigil20 / 4 vigil22 <= 3) |', '|---|---:|---:|']
    for w, m in med.items():
        if w != 'single_thread':
            lines.append('| %s | %.2f | %.2f |' % (w, m['bdb_samefile'] / m['ctrace'], m['settrace_floor'] / m['vigil22']))
    text = '\n'.join(lines) + '\n'
    with open(os.path.join(HERE, 'results.md'), 'w') as f:
        f.write(text)
    with open(os.path.join(HERE, 'results.json'), 'w') as f:
        json.dump({'medians': med, 'times': times, 'scales': scales, 'stops': stops, 'repetitions': reps,
                   'machine': note}, f, indent=1, sort_keys=True)
    return text, med


def plot(med):
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        print('matplotlib not available: no chart', file=sys.stderr)
        return
    shown = [v for v in VARIANTS if v != 'plain']
    ws = list(med)
    fig, ax = plt.subplots(figsize=(12, 5.5))
    width = 0.8 / len(shown)
    for i, v in enumerate(shown):
        xs = [j + i * width for j in range(len(ws))]
        ax.bar(xs, [med[w][v] / med[w]['plain'] for w in ws], width, label=LABELS[v])
    ax.set_xticks([j + 0.4 - width / 2 for j in range(len(ws))])
    ax.set_xticklabels(ws)
    ax.set_yscale('log')
    ax.axhline(1.0, color='black', linewidth=0.8)
    ax.set_ylabel('slowdown: time / plain time (log scale)')
    ax.set_title('Tracing overhead by variant (medians of interleaved runs)')
    ax.legend(fontsize=8, ncol=4, loc='upper center', bbox_to_anchor=(0.5, -0.07))
    ax.set_ylim(0.5, None)
    fig.tight_layout()
    fig.savefig(os.path.join(HERE, 'slowdown.png'), dpi=90)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--reps', type=int, default=7)
    ap.add_argument('--python')
    ap.add_argument('--lib')
    ap.add_argument('--nulltrace')
    ap.add_argument('--workloads', default=','.join(WORKLOADS))
    ap.add_argument('--replot', action='store_true', help='rewrite the report and chart from results.json')
    args = ap.parse_args()
    if args.replot:
        with open(os.path.join(HERE, 'results.json')) as f:
            saved = json.load(f)
        text, med = write_report(saved['times'], saved['scales'], saved['stops'], saved['repetitions'],
                                 saved['machine'])
        print(text)
        plot(med)
        return
    if not (args.python and args.lib and args.nulltrace):
        ap.error('--python, --lib and --nulltrace are required (bench/run passes them)')
    env = dict(os.environ, VIGIL_LIB=args.lib, NULLTRACE_DIR=args.nulltrace, PYTHONDONTWRITEBYTECODE='1')
    load_before = os.getloadavg()[0]
    times, scales, stops = measure(args.python, env, args.reps, args.workloads.split(','))
    text, med = write_report(times, scales, stops, args.reps, machine_note(load_before, os.getloadavg()[0]))
    print(text)
    plot(med)


if __name__ == '__main__':
    main()
