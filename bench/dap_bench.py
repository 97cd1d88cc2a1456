#!/usr/bin/env python3
"""The DAP benchmark: what a debug session adds over the core alone, and how fast it
answers an editor. Every measurement runs in fresh processes, interleaved
(repetition after repetition of every kind); the report gives medians from one run.

- overhead: each workload of workloads.py run plain, under the core alone (exception
  mode "unhandled", one breakpoint in a file never run: runner.py's vigil22_unhandled
  set-up), and as a program with a DAP client attached (`-m vigil --listen`) or launched
  (`-m vigil.dap`) with the same breakpoint and the "uncaught" filter; CPU and wall
  time of the workload, as the program itself measures them;
- step round trip: next -> stopped -> stackTrace (levels 20) -> scopes -> variables of
  Locals, ten calls deep, over loopback TCP (attach) and through the stdio adapter;
- launch to the first stop (stopOnEntry), against the interpreter running the same
  program without a debugger;
- first page (100 items) of a 1,000,000-element list, against a 100-element one;
- pause of a busy loop until the stopped event.

Writes bench/dap_results.md, bench/dap_results.json and bench/dap.png."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench  # noqa: E402  (machine_note, the workload order)
from dap_client import Client, DapError  # noqa: E402

TARGET = os.path.join(HERE, 'dap_target.py')
OTHER = os.path.join(HERE, 'other.py')
OVERHEAD_VARIANTS = ['plain', 'core', 'core_dtcb', 'dap_attach', 'dap_launch']
LABELS = {'plain': 'plain', 'core': 'core alone', 'core_dtcb': 'core + debug-thread callback',
          'dap_attach': 'DAP client attached (--listen)',
          'dap_launch': 'DAP launch (vigil.dap)'}
TARGETS_MS = {'step_attach': 3.0, 'step_launch': 3.0, 'first_stop': 500.0, 'page_big': 20.0, 'pause': 50.0}
LATENCY_LABELS = {
    'step_attach': 'step round trip, attach (loopback TCP)', 'step_launch': 'step round trip, launch (stdio adapter)',
    'first_stop': 'launch to the first stop (stopOnEntry)', 'python_alone': 'python2.7 running the program alone',
    'page_big': 'first page of a 1,000,000-element list', 'page_small': 'first page of a 100-element list',
    'pause': 'pause of a busy loop until stopped',
}


def marked_line(tag):
    with open(TARGET) as f:
        for n, text in enumerate(f, 1):
            if '# ' + tag in text:
                return n
    raise SystemExit('no line marked %s in %s' % (tag, TARGET))


class Session(object):
    """A program started under the debugger, up to the `initialized` event."""

    def __init__(self, kind, python, env, args, stop_on_entry=False):
        self.kind, self.proc = kind, None
        if kind == 'attach':
            self.proc = subprocess.Popen([python, '-m', 'vigil', '--listen', '127.0.0.1:0', '--wait-for-client',
                                          TARGET] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         universal_newlines=True)
            port = self._port()
            self.client = Client.tcp('127.0.0.1', port)
            self.client.initialize()
            self.start = self.client.send('attach', {'connect': {'host': '127.0.0.1', 'port': port}})
        else:
            self.client = Client.stdio([python, '-m', 'vigil.dap'], env)
            self.client.initialize()
            self.start = self.client.send('launch', {'program': TARGET, 'args': args, 'cwd': HERE,
                                                     'console': 'internalConsole', 'stopOnEntry': stop_on_entry})
        self.client.event('initialized')

    def _port(self):
        seen = []
        while True:
            line = self.proc.stderr.readline()
            if not line:
                raise SystemExit('the program ended before listening:\n' + ''.join(seen))
            seen.append(line)
            if line.startswith('vigil: listening on '):
                return int(line.rsplit(':', 1)[1])

    def configure(self, bp_file=None, bp_line=None):
        c = self.client
        if bp_file:
            c.request('setBreakpoints', {'source': {'path': bp_file}, 'breakpoints': [{'line': bp_line}]})
        c.request('setExceptionBreakpoints', {'filters': ['uncaught']})
        c.request('configurationDone')
        c.response(self.start)

    def program_output(self, timeout):
        """Everything the program wrote to stdout, once it has ended."""
        if self.kind == 'attach':
            out, _ = self.proc.communicate(timeout=timeout)
            return out
        self.client.event('exited', timeout=timeout)
        return ''.join((e.get('body') or {}).get('output', '') for e in self.client.events
                       if e.get('event') == 'output' and (e.get('body') or {}).get('category') == 'stdout')

    def close(self):
        try:
            self.client.request('disconnect', {'terminateDebuggee': True}, timeout=5)
        except (DapError, OSError):
            pass
        self.client.close()
        if self.proc:
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        elif getattr(self.client, 'proc', None):
            try:
                self.client.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.client.proc.kill()


def parse_result(text, what):
    """(wall seconds, CPU seconds, checksum) from the program's RESULT line."""
    for line in text.splitlines():
        if line.startswith('RESULT '):
            _, wall, cpu, checksum = line.split()[:4]
            return float(wall), float(cpu), checksum
    raise SystemExit('%s printed no RESULT:\n%s' % (what, text))


def overhead_run(python, env, variant, workload):
    what = '%s/%s' % (variant, workload)
    if variant in ('plain', 'core', 'core_dtcb'):
        out = subprocess.run([python, TARGET, 'workload', workload, variant], env=env, stdout=subprocess.PIPE,
                             universal_newlines=True, timeout=1800)
        return parse_result(out.stdout, what)
    s = Session(variant[len('dap_'):], python, env, ['workload', workload, 'session'])
    try:
        s.configure(OTHER, 5)
        return parse_result(s.program_output(timeout=1800), what)
    finally:
        s.close()


def step_times(python, env, kind, steps):
    s = Session(kind, python, env, ['step'])
    c = s.client
    try:
        s.configure(TARGET, marked_line('DAP-STEP-LINE'))
        tid = c.event('stopped')['threadId']
        c.request('setBreakpoints', {'source': {'path': TARGET}, 'breakpoints': []})
        times = []
        for _ in range(steps):
            t0 = time.perf_counter()
            c.request('next', {'threadId': tid})
            c.event('stopped')
            frames = c.request('stackTrace', {'threadId': tid, 'startFrame': 0, 'levels': 20})['stackFrames']
            scopes = c.request('scopes', {'frameId': frames[0]['id']})['scopes']
            local = [x for x in scopes if 'local' in x['name'].lower()][0]
            c.request('variables', {'variablesReference': local['variablesReference']})
            times.append(time.perf_counter() - t0)
        if len(frames) < 12:
            raise SystemExit('the step stack is %d frames deep, not 12' % len(frames))
        return times
    finally:
        s.close()


def first_stop_time(python, env):
    t0 = time.perf_counter()
    s = Session('launch', python, env, ['entry'], stop_on_entry=True)
    try:
        s.configure()
        s.client.event('stopped', pred=lambda b: b.get('reason') == 'entry')
        return time.perf_counter() - t0
    finally:
        s.close()


def python_alone_time(python, env):
    t0 = time.perf_counter()
    subprocess.run([python, TARGET, 'entry'], env=env, check=True)
    return time.perf_counter() - t0


def page_times(python, env, stops):
    s = Session('launch', python, env, ['page'])
    c = s.client
    big, small = [], []
    try:
        s.configure(TARGET, marked_line('DAP-PAGE-LINE'))
        for _ in range(stops):
            tid = c.event('stopped')['threadId']
            frames = c.request('stackTrace', {'threadId': tid, 'startFrame': 0, 'levels': 1})['stackFrames']
            scopes = c.request('scopes', {'frameId': frames[0]['id']})['scopes']
            local = [x for x in scopes if 'local' in x['name'].lower()][0]
            refs = dict((v['name'], v['variablesReference'])
                        for v in c.request('variables', {'variablesReference': local['variablesReference']})['variables'])
            for name, into in (('big', big), ('small', small)):
                t0 = time.perf_counter()
                page = c.request('variables', {'variablesReference': refs[name], 'filter': 'indexed', 'start': 0,
                                               'count': 100})['variables']
                into.append(time.perf_counter() - t0)
                if len(page) != 100:
                    raise SystemExit('a page of %d items, not 100' % len(page))
            c.request('continue', {'threadId': tid})
        return big, small
    finally:
        s.close()


def pause_times(python, env, pauses):
    s = Session('launch', python, env, ['busy'])
    c = s.client
    times = []
    try:
        s.configure()
        c.wait_output('busy')
        tid = c.request('threads')['threads'][0]['id']
        for _ in range(pauses):
            t0 = time.perf_counter()
            c.request('pause', {'threadId': tid})
            c.event('stopped', pred=lambda b: b.get('reason') == 'pause')
            times.append(time.perf_counter() - t0)
            c.request('continue', {'threadId': tid})
            time.sleep(0.05)
        return times
    finally:
        s.close()


def measure(python, env, reps, workloads):
    times = {w: {v: [] for v in OVERHEAD_VARIANTS} for w in workloads}
    cpu = {w: {v: [] for v in OVERHEAD_VARIANTS} for w in workloads}
    checks = {w: set() for w in workloads}
    lat = {k: [] for k in LATENCY_LABELS}
    start = time.time()
    for rep in range(reps):
        for w in workloads:
            for v in OVERHEAD_VARIANTS:
                wall, secs, checksum = overhead_run(python, env, v, w)
                times[w][v].append(wall)
                cpu[w][v].append(secs)
                checks[w].add(checksum)
        lat['python_alone'].append(python_alone_time(python, env))
        lat['first_stop'].append(first_stop_time(python, env))
        lat['step_attach'] += step_times(python, env, 'attach', 50)
        lat['step_launch'] += step_times(python, env, 'launch', 50)
        big, small = page_times(python, env, 10)
        lat['page_big'] += big
        lat['page_small'] += small
        lat['pause'] += pause_times(python, env, 5)
        print('repetition %d/%d done (%.0fs)' % (rep + 1, reps, time.time() - start), file=sys.stderr)
    for w, sums in checks.items():
        if len(sums) != 1:
            raise SystemExit('checksums differ for %s: %s' % (w, sorted(sums)))
    return times, cpu, lat


def medians(table):
    """Median per workload and variant, the workloads in their usual order (a report
    rewritten from dap_results.json gets them sorted)."""
    order = [w for w in bench.WORKLOADS if w in table] + sorted(w for w in table if w not in bench.WORKLOADS)
    return {w: {v: statistics.median(table[w][v]) for v in OVERHEAD_VARIANTS} for w in order}


def overhead_rows(title, med):
    lines = ['| %s | ' % title + ' | '.join(LABELS[v] for v in OVERHEAD_VARIANTS) +
             ' | core + callback / core | attached / core | launched / core |',
             '|---|' + '---:|' * (len(OVERHEAD_VARIANTS) + 3)]
    for w, m in med.items():
        cells = ['%.3f' % m[v] for v in OVERHEAD_VARIANTS]
        lines.append('| %s | %s | %.3f | %.3f | %.3f |' % (w, ' | '.join(cells), m['core_dtcb'] / m['core'],
                                                         m['dap_attach'] / m['core'], m['dap_launch'] / m['core']))
    return lines


def write_report(times, cpu, lat, reps, note):
    wall_med, cpu_med = medians(times), medians(cpu)
    lat_ms = {k: statistics.median(v) * 1000 for k, v in lat.items() if v}
    lines = ['Medians of %d interleaved repetitions in fresh processes. %s.' % (reps, note), '',
             'CPU seconds of the workload (the process\'s, all threads; the target, at most 1.05, applies to '
             'the last two columns; "core + callback" is the core alone with a debug-thread callback set, as the '
             'server sets one):', ''] + overhead_rows('workload (CPU s)', cpu_med) + \
            ['', 'Wall-clock seconds of the same runs (on a shared machine these include time spent waiting for '
             'a core):', ''] + overhead_rows('workload (wall s)', wall_med)
    lines += ['', '| measurement | median (ms) | samples | target (ms) | met |', '|---|---:|---:|---:|---|']
    for k, label in LATENCY_LABELS.items():
        if k not in lat_ms:
            continue
        limit = TARGETS_MS.get(k)
        met = '' if limit is None else ('yes' if lat_ms[k] <= limit else '**no**')
        lines.append('| %s | %.2f | %d | %s | %s |' % (label, lat_ms[k], len(lat[k]),
                                                       '' if limit is None else '%g' % limit, met))
    ratios = [m[v] / m['core'] for m in cpu_med.values() for v in ('dap_attach', 'dap_launch')]
    met = sum(1 for r in ratios if r <= 1.05) + sum(1 for k, t in TARGETS_MS.items() if lat_ms.get(k, 1e9) <= t)
    lines += ['', '%d of %d targets met.' % (met, len(ratios) + len(TARGETS_MS))]
    text = '\n'.join(lines) + '\n'
    with open(os.path.join(HERE, 'dap_results.md'), 'w') as f:
        f.write(text)
    with open(os.path.join(HERE, 'dap_results.json'), 'w') as f:
        json.dump({'times': times, 'cpu': cpu, 'latencies': lat, 'repetitions': reps, 'machine': note}, f,
                  indent=1, sort_keys=True)
    return text, cpu_med, lat_ms


def plot(med, lat_ms):
    try:
        import matplotlib
        matplotlib.use('Agg')
        import matplotlib.pyplot as plt
    except ImportError:
        print('matplotlib not available: no chart', file=sys.stderr)
        return
    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 5.5), gridspec_kw={'width_ratios': [3, 2]})
    ws = list(med)
    width = 0.27
    for i, v in enumerate(('core_dtcb', 'dap_attach', 'dap_launch')):
        left.bar([j + i * width for j in range(len(ws))], [med[w][v] / med[w]['core'] for w in ws], width,
                 label=LABELS[v] + ' / core alone')
    left.axhline(1.05, color='red', linestyle='--', linewidth=1, label='target 1.05')
    left.axhline(1.0, color='black', linewidth=0.8)
    left.set_xticks([j + width for j in range(len(ws))])
    left.set_xticklabels(ws, fontsize=8)
    left.set_ylim(0.8, max(1.2, max(med[w][v] / med[w]['core'] for w in ws for v in ('core_dtcb', 'dap_attach', 'dap_launch'))
                          + 0.05))
    left.set_ylabel('CPU time / CPU time under the core alone')
    left.set_title('A DAP session over the core alone (same workloads)')
    left.legend(fontsize=8, loc='upper center', bbox_to_anchor=(0.5, -0.07), ncol=2)
    keys = [k for k in LATENCY_LABELS if k in lat_ms]
    ys = range(len(keys))
    right.barh(list(ys), [lat_ms[k] for k in keys], color='tab:blue', label='median')
    right.scatter([TARGETS_MS[k] for k in keys if k in TARGETS_MS], [y for y, k in zip(ys, keys) if k in TARGETS_MS],
                  color='red', marker='|', s=300, label='target', zorder=3)
    right.set_yticks(list(ys))
    right.set_yticklabels([LATENCY_LABELS[k] for k in keys], fontsize=8)
    right.invert_yaxis()
    right.set_xscale('log')
    right.set_xlabel('milliseconds (log scale)')
    right.set_title('Answering an editor')
    right.legend(fontsize=8, loc='lower right')
    fig.tight_layout()
    fig.savefig(os.path.join(HERE, 'dap.png'), dpi=90)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--reps', type=int, default=11)
    ap.add_argument('--python')
    ap.add_argument('--lib')
    ap.add_argument('--workloads', default=','.join(bench.WORKLOADS))
    ap.add_argument('--replot', action='store_true', help='rewrite the report and chart from dap_results.json')
    args = ap.parse_args()
    if args.replot:
        with open(os.path.join(HERE, 'dap_results.json')) as f:
            saved = json.load(f)
        text, med, lat_ms = write_report(saved['times'], saved['cpu'], saved['latencies'], saved['repetitions'],
                                         saved['machine'])
    else:
        if not (args.python and args.lib):
            ap.error('--python and --lib are required (bench/run-dap passes them)')
        env = dict(os.environ, VIGIL_LIB=args.lib, PYTHONDONTWRITEBYTECODE='1',
                   PYTHONPATH=os.path.join(REPO, 'python'))
        load_before = os.getloadavg()[0]
        times, cpu, lat = measure(args.python, env, args.reps, args.workloads.split(','))
        text, med, lat_ms = write_report(times, cpu, lat, args.reps,
                                         bench.machine_note(load_before, os.getloadavg()[0]))
    print(text)
    plot(med, lat_ms)


if __name__ == '__main__':
    main()
