"""linescan.FindLineStarts against the obvious pure-Python way, on a large text.

Runs under python2.7 with linescan importable (bench/run-linescan arranges that).
For each text kind (str, unicode, mmap) it times (process CPU time), interleaved and
best of --reps:
  - linescan: FindLineStarts(text, d, -1, len(text)) into a fresh dict, with the
    importable module ("after") and, given --before DIR, with DIR/linescan.so too;
  - python:   splitlines(True) plus offsets accumulated into a dict (an mmap is
              copied into a str first: splitlines needs one);
  - floor:    the interpreter's own cheapest way to make the result: two ints
              per line (array.tolist; also shown alone as "ints") and the dict
              entries (dict.update of an empty dict from the finished one: sized
              once, hashes known, no ints made);
and the same texts with their line breaks replaced by spaces, where only the scan
itself counts. It checks that all ways give the same dict and prints markdown
tables. MB = 2**20 units of the text's kind (bytes for str and mmap, characters for
unicode); GB = 2**30 bytes."""
import argparse
import array
import gc
import imp
import mmap
import os
import random
import sys
import time

import linescan

MB = float(1 << 20)
# Process CPU time (user and system): on a shared machine, time spent waiting for a
# core belongs to no way.
clock = time.clock
GB = float(1 << 30)
UNICODE_BYTES = 4 if sys.maxunicode > 0xffff else 2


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


def load_module(directory):
    """The linescan.so in `directory` as a module object of its own, beside the
    imported one."""
    imported = sys.modules.pop('linescan')
    try:
        return imp.load_dynamic('linescan', os.path.join(directory, 'linescan.so'))
    finally:
        sys.modules['linescan'] = imported


def scanner(module):
    def scan(obj):
        d = {}
        module.FindLineStarts(obj, d, -1, len(obj))
        return d
    return scan


def floor_maker(expected, int_times):
    """The interpreter's own cheapest way to make the result: the two ints per line,
    made by array.tolist (timed alone into `int_times` too), and the dict entries,
    put into an empty dict by dict.update from the finished dict (sized once, hashes
    known, no ints made)."""
    offsets = array.array('l', sorted(expected))
    linenos = array.array('l', xrange(1, len(offsets) + 1))

    def make(_):
        start = clock()
        ints = offsets.tolist(), linenos.tolist()
        int_times.append(clock() - start)
        d = {}
        d.update(expected)
        return d, ints
    return make


def time_once(func, obj):
    gc.collect()
    start = clock()
    result = func(obj)
    elapsed = clock() - start
    del result
    return elapsed


def mmap_of(text):
    m = mmap.mmap(-1, len(text))
    m[:] = text
    return m


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--mb', type=float, default=32, help='text size in MB (default 32)')
    parser.add_argument('--reps', type=int, default=5, help='repetitions (best is kept)')
    parser.add_argument('--seed', type=int, default=20240601)
    parser.add_argument('--before', metavar='DIR',
                        help='directory of another linescan.so to time side by side')
    args = parser.parse_args()

    ways = [('after', scanner(linescan))]
    if args.before:
        ways.insert(0, ('before', scanner(load_module(args.before))))
    text = make_text(int(args.mb * MB), args.seed)
    texts = [('str', text), ('unicode', unicode(text)), ('mmap', mmap_of(text))]
    flat = text.replace('\r', ' ').replace('\n', ' ')
    flat_texts = [('str', flat), ('unicode', unicode(flat)), ('mmap', mmap_of(flat))]

    # All ways must agree before their times mean anything.
    expected = python_scan(text)
    ways.append(('python', python_scan))
    int_times = []
    floor = floor_maker(expected, int_times)
    for kind, obj in texts:
        for way, func in ways:
            if func(obj) != expected:
                sys.exit('%s: %s disagrees with the Python way' % (kind, way))
    scans = ways[:-1]
    for kind, obj in flat_texts:
        for way, func in scans:
            if func(obj) != {0: 1}:
                sys.exit('%s without breaks: %s found a line start' % (kind, way))

    times = {}
    for rep in range(args.reps):
        for kind, obj in texts:
            for way, func in ways:
                times.setdefault((kind, way), []).append(time_once(func, obj))
        times.setdefault(('floor', ''), []).append(time_once(floor, None))
        for kind, obj in flat_texts:
            for way, func in scans:
                times.setdefault((kind + ' flat', way), []).append(time_once(func, obj))
        sys.stderr.write('repetition %d/%d done\n' % (rep + 1, args.reps))
    best = dict((key, min(values)) for key, values in times.items())
    names = [way for way, _ in scans]

    print('Text: %.1f MB, %d lines; best of %d runs, CPU time (python %s)\n'
          % (len(text) / MB, len(expected), args.reps, sys.version.split()[0]))
    print('| text | %s | pure Python | %s |%s'
          % (' | '.join(names), ' | '.join('Python / %s' % way for way in names),
             ' after vs before |' if args.before else ''))
    print('|---|' + '---:|' * (2 * len(names) + 1 + bool(args.before)))
    for kind, _ in texts:
        py = best[kind, 'python']
        print('| %s | %s | %.3f s | %s |%s'
              % (kind, ' | '.join('%.3f s' % best[kind, way] for way in names), py,
                 ' | '.join('%.1fx' % (py / best[kind, way]) for way in names),
                 ' %.1fx faster |' % (best[kind, 'before'] / best[kind, 'after'])
                 if args.before else ''))

    # The scan alone: the same text with its breaks replaced, so nothing is stored.
    floor_time = best['floor', '']
    print('\nFloor: %.3f s, the same for every kind (of which the ints %.3f s): the'
          ' interpreter\'s own cheapest way to make the ints and dict entries of the result.'
          ' Floor plus the scan alone (the same text without breaks), against the whole'
          ' scan:\n' % (floor_time, min(int_times)))
    print('| text | after | floor | scan alone | floor + scan alone | Python / after |'
          ' Python / (floor + scan alone) |')
    print('|---|' + '---:|' * 6)
    for kind, _ in texts:
        py = best[kind, 'python']
        scan = best[kind + ' flat', 'after']
        print('| %s | %.3f s | %.3f s | %.3f s | %.3f s | %.1fx | %.1fx |'
              % (kind, best[kind, 'after'], floor_time, scan, floor_time + scan,
                 py / best[kind, 'after'], py / (floor_time + scan)))

    print('\nText without line breaks (%.1f MB of characters; a unicode character takes'
          ' %d bytes):\n' % (len(flat) / MB, UNICODE_BYTES))
    print('| text | %s |' % ' | '.join(names))
    print('|---|' + '---:|' * len(names))
    for kind, obj in flat_texts:
        size = len(flat) * (UNICODE_BYTES if kind == 'unicode' else 1)
        print('| %s | %s |' % (kind, ' | '.join('%.4f s = %.1f GB/s'
                                                 % (best[kind + ' flat', way],
                                                    size / GB / best[kind + ' flat', way])
                                                 for way in names)))

if __name__ == '__main__':
    main()
