"""linescan.FindLineStarts against the obvious pure-Python way, on a large text.

Runs under python2.7 with linescan importable (bench/run-linescan arranges that).
For each text kind (str, unicode, mmap) it times, interleaved and best of --reps:
  - linescan: FindLineStarts(text, d, -1, len(text)) into a fresh dict;
  - python:   splitlines(True) plus offsets accumulated into a dict (an mmap is
              copied into a str first: splitlines needs one);
checks that both give the same dict, and prints a markdown table with the ratio
(python time / linescan time) and the scan's throughput. MB = 2**20 units of the
text's kind: bytes for str and mmap, characters for unicode."""
import argparse
import gc
import mmap
import random
import sys
import time

import linescan

MB = float(1 << 20)


def make_text(size, seed):
    """About `size` bytes of source-like ASCII lines: lengths 0..100, mostly LF,
    one line in 20 ending in CR LF."""
    rng = random.Random(seed)
    words = ['def', 'return', 'self', 'x', 'value', '=', '+', '(', ')', ':', 'if', 'for',
             'in', 'range', 'None', '0', '1', '"text"', '#', 'comment', 'import', 'os']
    lines = []
    total = 0
    while total < size:
        width = rng.randint(0, 100)
        line = ' ' * (4 * rng.randint(0, 3))
        while len(line) < width:
            line += rng.choice(words) + ' '
        line += '\r\n' if rng.random() < 0.05 else '\n'
        lines.append(line)
        total += len(line)
    return ''.join(lines)


def python_line_starts(text):
    """The obvious way: each line's length from splitlines, accumulated."""
    lines = text.splitlines(True)
    d = {0: 1}
    pos = 0
    lineno = 1
    for line in lines:
        pos += len(line)
        lineno += 1
        d[pos] = lineno
    # The end of the text is a line start only after a final break.
    if lines and lines[-1].splitlines()[0] == lines[-1]:
        del d[pos]
    return d


def python_scan(obj):
    text = obj[:] if isinstance(obj, mmap.mmap) else obj
    return python_line_starts(text)


def linescan_scan(obj):
    d = {}
    linescan.FindLineStarts(obj, d, -1, len(obj))
    return d


def time_once(func, obj):
    gc.collect()
    start = time.time()
    result = func(obj)
    elapsed = time.time() - start
    del result
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--mb', type=float, default=32, help='text size in MB (default 32)')
    parser.add_argument('--reps', type=int, default=5, help='repetitions (best is kept)')
    parser.add_argument('--seed', type=int, default=20240601)
    args = parser.parse_args()

    text = make_text(int(args.mb * MB), args.seed)
    m = mmap.mmap(-1, len(text))
    m[:] = text
    texts = [('str', text), ('unicode', unicode(text)), ('mmap', m)]

    # Both ways must agree before their times mean anything.
    for kind, obj in texts:
        if linescan_scan(obj) != python_scan(obj):
            sys.exit('%s: linescan and the Python way disagree' % kind)

    times = dict(((kind, way), []) for kind, _ in texts for way in ('linescan', 'python'))
    for rep in range(args.reps):
        for kind, obj in texts:
            times[kind, 'linescan'].append(time_once(linescan_scan, obj))
            times[kind, 'python'].append(time_once(python_scan, obj))
        sys.stderr.write('repetition %d/%d done\n' % (rep + 1, args.reps))

    lines = len(linescan_scan(text))
    print('Text: %.1f MB, %d lines; best of %d runs (python %s)\n'
          % (len(text) / MB, lines, args.reps, sys.version.split()[0]))
    print('| text | linescan | pure Python | ratio (Python / linescan) | linescan throughput |')
    print('|---|---:|---:|---:|---:|')
    for kind, _ in texts:
        ls = min(times[kind, 'linescan'])
        py = min(times[kind, 'python'])
        print('| %s | %.3f s | %.3f s | %.1fx | %.0f MB/s |'
              % (kind, ls, py, py / ls, len(text) / MB / ls))


if __name__ == '__main__':
    main()
