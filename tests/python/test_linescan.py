"""linescan: line starts in 8-bit, unicode and buffer texts, read in place."""
import array
import bisect
import mmap
import os
import random
import tempfile

import vigiltest

BAD_TEXT = 'buffer must be a str, unicode, or mmap object'
# a b LF c d CR LF e f CR g
TEXT = 'ab\ncd\r\nef\rg'
TEXT_STARTS = {0: 1, 3: 2, 7: 3, 10: 4}


def mmap_of(data):
    fd, path = tempfile.mkstemp()
    try:
        os.write(fd, data)
        return mmap.mmap(fd, len(data))
    finally:
        os.close(fd)
        os.unlink(path)


class LineStartsTest(vigiltest.IsolatedTestCase):

    def test_scan_ranges(self):
        import linescan
        d = {}
        end = linescan.FindLineStarts(TEXT, d, -1, 100)
        self.assertEqual(d, TEXT_STARTS)
        self.assertEqual(end, 11)
        self.assertTrue(type(end) is long)

        # Resuming at a line start gives what one scan gives.
        d = {}
        self.assertEqual(linescan.FindLineStarts(TEXT, d, -1, 3), 3)
        self.assertEqual(d, {0: 1, 3: 2})
        self.assertEqual(linescan.FindLineStarts(TEXT, d, 3, 100), 11)
        self.assertEqual(d, TEXT_STARTS)

        # 5 is inside a line.
        d = {}
        linescan.FindLineStarts(TEXT, d, -1, 5)
        with self.assertRaises(ValueError) as cm:
            linescan.FindLineStarts(TEXT, d, 5, 100)
        self.assertEqual(str(cm.exception), 'no line starting at 5')

        # pos == max_pos returns pos as an int without looking at the dict.
        r = linescan.FindLineStarts(TEXT, {}, 3, 3)
        self.assertEqual(r, 3)
        self.assertTrue(type(r) is int)
        # max_pos is clamped to the length first.
        r = linescan.FindLineStarts(TEXT, {}, 11, 500)
        self.assertEqual((r, type(r)), (11, int))

        # Earlier entries stay; the dict is only added to.
        d = {100: 42, 3: 2}
        linescan.FindLineStarts(TEXT, d, 3, 8)
        self.assertEqual(d, {100: 42, 3: 2, 7: 3})

    def test_cr_lf_split_by_range_end(self):
        import linescan
        text = 'a\r\nb'
        d = {}
        # The CR at max_pos - 1 ends a line at max_pos ...
        self.assertEqual(linescan.FindLineStarts(text, d, -1, 2), 2)
        self.assertEqual(d, {0: 1, 2: 2})
        # ... and resuming there counts the LF as a further break.
        self.assertEqual(linescan.FindLineStarts(text, d, 2, 100), 4)
        self.assertEqual(d, {0: 1, 2: 2, 3: 3})

    def test_break_rules_by_text_kind(self):
        import linescan
        # Lone CR ends a line in both kinds.
        for text in ('a\rb\rc', u'a\rb\rc'):
            d = {}
            linescan.FindLineStarts(text, d, -1, 100)
            self.assertEqual(d, {0: 1, 2: 2, 4: 3})
            self.assertEqual(linescan.FindNextLineStart(text, 0), 2)
            self.assertEqual(linescan.FindPriorLineStart(text, 3), 2)
        # Unicode line breaks: VT, FF, 1C-1E, NEL, LS, PS; 8-bit text only CR and LF.
        utext = u'a\x0bb\x0cc\x1cd\x1de\x1ef\x85g\u2028h\u2029i'
        d = {}
        self.assertEqual(linescan.FindLineStarts(utext, d, -1, 100), len(utext))
        self.assertEqual(sorted(d), [0, 2, 4, 6, 8, 10, 12, 14, 16])
        self.assertEqual(d[16], 9)
        self.assertEqual(linescan.FindNextLineStart(utext, 12), 14)
        self.assertEqual(linescan.FindPriorLineStart(utext, 15), 14)
        btext = 'a\x0bb\x0cc\x1cd\x85e' + u'\u2028'.encode('utf-8') + 'f'
        d = {}
        linescan.FindLineStarts(btext, d, -1, 100)
        self.assertEqual(d, {0: 1})
        self.assertEqual(linescan.FindNextLineStart(btext, 0), len(btext))
        # Offsets count code points: a character outside the BMP is one unit.
        d = {}
        self.assertEqual(linescan.FindLineStarts(u'\U0001F600\nx', d, -1, 100), 3)
        self.assertEqual(d, {0: 1, 2: 2})
        # Subtypes read like their base kinds.
        class S(str):
            pass

        class U(unicode):
            pass
        for text in (S('a\nb'), U(u'a\u2028b')):
            d = {}
            linescan.FindLineStarts(text, d, -1, 100)
            self.assertEqual(d, {0: 1, 2: 2})

    def test_prior_and_next(self):
        import linescan
        for text in ('ab\r\ncd', u'ab\r\ncd'):
            self.assertEqual(linescan.FindPriorLineStart(text, 3), 0)  # the LF
            self.assertEqual(linescan.FindPriorLineStart(text, 2), 0)  # the CR
            self.assertEqual(linescan.FindPriorLineStart(text, 4), 4)
            self.assertEqual(linescan.FindPriorLineStart(text, 5), 4)
            self.assertEqual(linescan.FindNextLineStart(text, 0), 4)
            self.assertEqual(linescan.FindNextLineStart(text, 3), 4)
            self.assertEqual(linescan.FindNextLineStart(text, 4), 6)
            self.assertEqual(type(linescan.FindNextLineStart(text, 4)), int)
        for text in ('a\n\nb', u'a\n\nb'):
            self.assertEqual(linescan.FindNextLineStart(text, 0), 2)
            self.assertEqual(linescan.FindNextLineStart(text, 1), 2)
            self.assertEqual(linescan.FindPriorLineStart(text, 2), 2)
            self.assertEqual(linescan.FindPriorLineStart(text, 3), 3)
        for func in (linescan.FindPriorLineStart, linescan.FindNextLineStart):
            for text, offset in (('abc', 3), ('abc', -1), (u'abc', 3), ('', 0)):
                with self.assertRaises(ValueError) as cm:
                    func(text, offset)
                self.assertEqual(str(cm.exception), 'Offset is invalid')

    def test_buffer_texts(self):
        import linescan
        m = mmap_of(TEXT)
        texts = [m, buffer('xx' + TEXT, 2), bytearray(TEXT), array.array('c', TEXT),
                 array.array('B', map(ord, TEXT))]
        for text in texts:
            d = {}
            self.assertEqual(linescan.FindLineStarts(text, d, -1, 100), 11, type(text))
            self.assertEqual(d, TEXT_STARTS)
            self.assertEqual(linescan.FindPriorLineStart(text, 9), 7)
            self.assertEqual(linescan.FindNextLineStart(text, 7), 10)
        # Unicode stored in a buffer is read as bytes: the line break is not seen.
        d = {}
        linescan.FindLineStarts(buffer(u'a\u2028b'), d, -1, 100)
        self.assertEqual(d, {0: 1})
        m.close()
        # A closed mmap or a new-style-only buffer is no text.
        for bad in (m, memoryview('a\nb'), 5, ['a\n'], None):
            for call in (lambda: linescan.FindLineStarts(bad, {}, -1, 10),
                         lambda: linescan.FindPriorLineStart(bad, 0),
                         lambda: linescan.FindNextLineStart(bad, 0)):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), BAD_TEXT)

    def test_bad_arguments(self):
        import linescan
        self.assertRaises(TypeError, linescan.FindLineStarts, TEXT, [], -1, 100)
        self.assertRaises(TypeError, linescan.FindLineStarts, TEXT, {}, -1)
        self.assertRaises(TypeError, linescan.FindPriorLineStart, TEXT, 'x')
        # The text is classified before the start position is looked up.
        with self.assertRaises(TypeError) as cm:
            linescan.FindLineStarts(5, {}, 5, 100)
        self.assertEqual(str(cm.exception), BAD_TEXT)
        # A stored line number that is not an integer.
        self.assertRaises(TypeError, linescan.FindLineStarts, TEXT, {3: 'two'}, 3, 100)
        # A dict subclass is a dict.
        class D(dict):
            pass
        d = D()
        linescan.FindLineStarts(TEXT, d, -1, 100)
        self.assertEqual(dict(d), TEXT_STARTS)

    def test_start_outside_range(self):
        import linescan
        for text in (TEXT, unicode(TEXT), mmap_of(TEXT)):
            # No negative offset starts a line, whatever the dict holds; the dict is
            # left alone.
            for start, max_pos in ((-3, 100), (-2, 5), (-5, -5), (-2 ** 31, 100)):
                d = {start: 2}
                with self.assertRaises(ValueError) as cm:
                    linescan.FindLineStarts(text, d, start, max_pos)
                self.assertEqual(str(cm.exception), 'no line starting at %d' % start)
                self.assertEqual(d, {start: 2})
            # A start at or beyond the range's end, even beyond the text, scans nothing
            # and comes back as a long once the dict has it; without it, it is refused.
            for start, max_pos in ((7, 2), (7, -100), (12, 100), (12, 5), (12, 12),
                                   (2 ** 31 - 1, 100), (2 ** 31 - 1, 2 ** 31 - 1)):
                d = {start: 3}
                r = linescan.FindLineStarts(text, d, start, max_pos)
                self.assertEqual((r, type(r)), (start, long))
                self.assertEqual(d, {start: 3})
                with self.assertRaises(ValueError) as cm:
                    linescan.FindLineStarts(text, {}, start, max_pos)
                self.assertEqual(str(cm.exception), 'no line starting at %d' % start)
            # The length itself starts the (empty) line after a final break.
            d = {0: 1, 11: 7}
            self.assertEqual(linescan.FindLineStarts(text, d, 11, 100), 11)
            d = {0: 1, 4: 2}
            self.assertEqual(linescan.FindLineStarts(text[:4] + '\n', d, 4, 100), 5)
            self.assertEqual(d, {0: 1, 4: 2, 5: 3})
        self.assertRaises(OverflowError, linescan.FindLineStarts, TEXT, {}, 2 ** 31, 100)

    def test_buffer_shrunk_before_scan(self):
        # Converting the stored line number runs Python code, which here shrinks the
        # mmap. Shrunk below the start, nothing is read and the start comes back;
        # shrunk below the range's end, the scan stops at the new length.
        import linescan
        for start, lineno, size, end, found in ((6, 4, 3, 6, {}), (2, 2, 5, 5, {4: 3})):
            m = mmap_of('a\nb\nc\nd\n')

            class Shrinker(object):
                def __int__(self):
                    m.resize(size)
                    return lineno
            d = {start: Shrinker()}
            self.assertEqual(linescan.FindLineStarts(m, d, start, 100), end)
            del d[start]
            self.assertEqual((d, len(m)), (found, size))

    def test_buffer_closed_during_scan(self):
        # Replacing a stored value runs its finaliser, which here closes the mmap
        # being scanned: the scan must notice instead of reading unmapped memory.
        import linescan
        m = mmap_of('a\nb\nc\n' * 1000)

        class Closer(object):
            def __del__(self):
                m.close()
        d = {4: Closer()}
        with self.assertRaises(TypeError) as cm:
            linescan.FindLineStarts(m, d, -1, 100000)
        self.assertEqual(str(cm.exception), BAD_TEXT)
        self.assertEqual(d, {0: 1, 2: 2, 4: 3})


# ---- A pure-Python reference of the three functions.

STR_BREAKS = frozenset('\r\n')
UNICODE_BREAKS = frozenset(u'\n\x0b\x0c\r\x1c\x1d\x1e\x85\u2028\u2029')


def ref_line_starts(text):
    """Every line start of the whole text, by definition: 0, and each offset just
    after a break, except between the CR and LF of a pair."""
    breaks = UNICODE_BREAKS if isinstance(text, unicode) else STR_BREAKS
    return [0] + [i for i in range(1, len(text) + 1)
                  if text[i - 1] in breaks and text[i - 1:i + 1] != '\r\n']


def split_line_starts(text):
    """The same from splitlines, which knows the same breaks for each kind."""
    starts, offset = [0], 0
    for line in text.splitlines(True):
        offset += len(line)
        if line.splitlines()[0] != line:  # the line ends with a break
            starts.append(offset)
    return starts


def ref_find_line_starts(text, d, pos, max_pos):
    breaks = UNICODE_BREAKS if isinstance(text, unicode) else STR_BREAKS
    end = min(max_pos, len(text))
    if pos == -1:
        pos, lineno = 0, 1
        d[0] = 1
    else:
        if pos < 0 or (pos != end and pos not in d):
            raise ValueError('no line starting at %d' % pos)
        if pos == end:
            return pos
        lineno = int(d[pos])
    while pos < end:
        c = text[pos]
        if c == '\r' and pos + 1 < end and text[pos + 1] == '\n':
            pos += 1
        pos += 1
        if c in breaks:
            lineno += 1
            d[pos] = lineno
    return long(pos)


def ref_prior_line_start(text, offset):
    if not 0 <= offset < len(text):
        raise ValueError('Offset is invalid')
    starts = ref_line_starts(text)
    return starts[bisect.bisect_right(starts, offset) - 1]


def ref_next_line_start(text, offset):
    if not 0 <= offset < len(text):
        raise ValueError('Offset is invalid')
    starts = ref_line_starts(text)
    i = bisect.bisect_right(starts, offset)
    return starts[i] if i < len(starts) else len(text)


def outcome(func, *args):
    try:
        r = func(*args)
        return r, type(r)
    except ValueError as e:
        return 'ValueError', str(e)


# Pieces of random texts: breaks of both kinds among ordinary characters. In 8-bit
# text only CR and LF break; the others are ordinary bytes there.
STR_PIECES = ['a', 'bc', ' ', '\r', '\n', '\r\n', '\n\r', '\x0b', '\x0c', '\x1c', '\x85',
              '\xe2\x80\xa8', '\x00', '\xff']
UNICODE_PIECES = [u'a', u'bc', u'\xe9', u'\r', u'\n', u'\r\n', u'\n\r', u'\u2028', u'\u2029',
                  u'\x85', u'\x0b', u'\x0c', u'\x1e', u'\x1f', u'\u2027', u'\x86', u'\U0001F600',
                  u'\x00']


def random_text(rng, pieces, kind):
    text = ''.join(rng.choice(pieces) for _ in range(rng.randint(0, 80)))
    if kind == 'unicode':
        text = unicode(text)
    return text


class ReferenceComparisonTest(vigiltest.IsolatedTestCase):
    """The module against the reference, over seeded random texts of each kind."""

    ROUNDS = 300

    def compare(self, kind, seed):
        import linescan
        rng = random.Random(seed)
        pieces = UNICODE_PIECES if kind == 'unicode' else STR_PIECES
        for round in range(self.ROUNDS):
            text = random_text(rng, pieces, kind)
            # The reference reads the text's units; the module reads the object.
            obj = text
            if kind == 'mmap':
                if not text:
                    continue
                obj = mmap.mmap(-1, len(text))
                obj[:] = text
            where = 'seed %d round %d text %r' % (seed, round, text)
            n = len(text)
            starts = ref_line_starts(text)
            whole = dict((s, i + 1) for i, s in enumerate(starts))
            self.assertEqual(split_line_starts(text), starts, where)

            # One scan of the whole text.
            d = {}
            end = linescan.FindLineStarts(obj, d, -1, n + rng.randint(0, 3))
            self.assertEqual((end, type(end)), (n, long), where)
            self.assertEqual(d, whole, where)

            # The scan split at random line starts, each range resumed where the last
            # one ended, gives the same dict.
            splits = sorted(rng.sample(starts[1:], rng.randint(0, len(starts) - 1)))
            d = {}
            pos = -1
            for split in splits + [n + 5]:
                pos = linescan.FindLineStarts(obj, d, pos, split)
                self.assertEqual(pos, min(split, n), where)
            self.assertEqual(d, whole, where)

            # Arbitrary ranges over dicts that hold true, stale and bogus entries.
            for _ in range(8):
                d = dict((s, l) for s, l in whole.items() if rng.random() < 0.5)
                for _ in range(rng.randint(0, 3)):
                    d[rng.randint(-2, n + 2)] = rng.randint(1, 9)
                pos = rng.choice([-1, rng.randint(-3, n + 3)] + list(d))
                max_pos = rng.choice([n, n + 10, rng.randint(-2, n + 2), pos])
                expected_d = dict(d)
                expected = outcome(ref_find_line_starts, text, expected_d, pos, max_pos)
                self.assertEqual(outcome(linescan.FindLineStarts, obj, d, pos, max_pos), expected,
                                 '%s pos %d max_pos %d' % (where, pos, max_pos))
                self.assertEqual(d, expected_d, where)

            # The two searches at every offset and just outside the text.
            for offset in range(-2, n + 2):
                for func, ref in ((linescan.FindPriorLineStart, ref_prior_line_start),
                                  (linescan.FindNextLineStart, ref_next_line_start)):
                    self.assertEqual(outcome(func, obj, offset), outcome(ref, text, offset),
                                     '%s %s(%d)' % (where, func.__name__, offset))

    def test_long_texts(self):
        # Long texts take paths short ones do not: blocks of units tested at once, runs
        # without a break, and a dict sized in advance when a scan starts empty.
        import linescan
        rng = random.Random(1414)
        for kind, pieces in (('str', STR_PIECES), ('unicode', UNICODE_PIECES), ('mmap', STR_PIECES)):
            # Lines of every width put breaks at every position within a block; more
            # than a thousand lines make a dict worth sizing in advance.
            text = ''.join('a' * w + rng.choice(pieces) + rng.choice('\r\n')
                           for w in range(200) for _ in range(3))
            text = text + 'b' * 70000 + text + '\r'
            if kind == 'unicode':
                text = unicode(text) + u'\u2027' * 1000 + u'\u2028'
            obj = text
            if kind == 'mmap':
                obj = mmap.mmap(-1, len(text))
                obj[:] = text
            starts = ref_line_starts(text)
            whole = dict((s, i + 1) for i, s in enumerate(starts))
            for d in ({}, {0: 1}, {-5: 3}):
                extra = dict(d)
                self.assertEqual(linescan.FindLineStarts(obj, d, -1, len(text)), len(text), kind)
                extra.update(whole)
                self.assertEqual(d, extra, kind)
            # The dict filled in advance stays an ordinary dict.
            d[-7] = 1
            del d[0]
            self.assertEqual(len(d), len(whole) + 1)
            self.assertTrue(-7 in d and 0 not in d and all(d[s] == l for s, l in whole.items()[1:]))
            for offset in range(0, len(text), 97):
                i = bisect.bisect_right(starts, offset)
                self.assertEqual(linescan.FindNextLineStart(obj, offset),
                                 starts[i] if i < len(starts) else len(text), kind)

    def test_str(self):
        self.compare('str', 2718)

    def test_unicode(self):
        self.compare('unicode', 3141)

    def test_mmap(self):
        self.compare('mmap', 1618)


if __name__ == '__main__':
    vigiltest.main()
