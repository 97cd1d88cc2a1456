"""The diagnostic log as the server sees it: messages written to the file object given
to init (and only while one is given), each flushed, failures of the file object kept
away from the program, the nesting limit, and the message length limit of the builds
for older interpreters."""
import __builtin__
import os
import sys
import tempfile

import vigiltest


ORIG_IMPORT = __builtin__.__import__


def noop(*args):
    return None


def init(mod, log):
    mod.init(0, 0, noop, noop, noop, noop, noop, noop, None, ORIG_IMPORT, log, {})


class Log(object):
    """A file-like log recording every write and flush."""

    def __init__(self):
        self.events = []
        self.fail_write = self.fail_flush = False
        self.on_write = None

    def write(self, text):
        if self.fail_write:
            raise IOError('write failed')
        self.events.append(text)
        if self.on_write is not None:
            self.on_write()

    def flush(self):
        self.events.append(None)
        if self.fail_flush:
            raise ValueError('flush failed')

    def lines(self):
        return [e for e in self.events if e is not None]

    def clear(self):
        del self.events[:]


def in_order(needles, haystack):
    """True when `needles` appear in `haystack` in this order (others may lie between)."""
    it = iter(haystack)
    return all(any(n == h for h in it) for n in needles)


class DPrintfTests(vigiltest.IsolatedTestCase):

    def test_lifecycle_messages_each_flushed(self):
        mod = vigiltest.load()
        log = Log()
        init(mod, log)
        lines = log.lines()
        # The first message of init comes before its log file is set.
        self.assertNotIn('STARTING DBGTRACER INIT\n', lines)
        self.assertEqual(lines[0], 'INIT CORE\n')
        self.assertEqual(lines[-1], 'DONE WITH INIT DBGTRACER\n')
        # Every write is followed by its flush.
        self.assertEqual(log.events[1::2], [None] * (len(log.events) // 2))
        self.assertTrue(all(isinstance(e, str) for e in log.events[0::2]))

        log.clear()
        mod.reset()
        self.assertTrue(in_order(['RESET REACHED\n', 'RESET THREAD TABLE\n'], log.lines()), log.lines())
        log.clear()
        mod.destroy()
        self.assertTrue(in_order(['DESTROY REACHED\n', 'DESTROY REACHED\n', 'RESET THREAD TABLE\n'], log.lines()),
                        log.lines())
        log.clear()
        init(mod, log)
        self.assertEqual(log.lines()[:2], ['STARTING DBGTRACER INIT\n', 'INIT CORE\n'])

    def test_real_file_object(self):
        mod = vigiltest.load()
        fd, path = tempfile.mkstemp(prefix='vigil_log_')
        os.close(fd)
        self.addCleanup(os.remove, path)
        f = open(path, 'w')
        init(mod, f)
        mod.reset()
        # Flushed after every message: readable before the file is closed.
        text = open(path).read()
        self.assertTrue(text.startswith('INIT CORE\n'), text)
        self.assertIn('DONE WITH INIT DBGTRACER\nRESET REACHED\n', text)
        self.assertTrue(text.endswith('\n'))

    def test_failing_file_object_is_invisible_to_the_program(self):
        mod = vigiltest.load()
        log = Log()
        log.fail_write = True
        init(mod, log)
        self.assertIsNone(mod.reset())
        self.assertEqual(log.lines(), [])
        self.assertTrue(len(log.events) > 3)  # flushed all the same
        log.fail_write = False
        log.fail_flush = True
        try:
            raise KeyError('handled by the program')
        except KeyError:
            self.assertIsNone(mod.reset())
            self.assertEqual(sys.exc_info()[0], KeyError)
        self.assertIn('RESET REACHED\n', log.lines())
        self.assertIsNone(mod.destroy())
        # An object without write or flush is accepted as well.
        init(mod, object())
        self.assertIsNone(mod.reset())

    def test_nested_writes_stop_at_depth_three(self):
        mod = vigiltest.load()
        log = Log()
        init(mod, log)
        log.clear()

        def log_again():
            try:
                mod.init()  # logs its first message, then fails on the missing arguments
            except TypeError:
                pass
        log.on_write = log_again
        self.assertRaises(TypeError, mod.init)
        log.on_write = None
        # Written at depths 1 and 2 and 3; the call seen at depth 3 is dropped.
        self.assertEqual(log.lines(), ['STARTING DBGTRACER INIT\n'] * 3)
        log.clear()
        mod.reset()  # the depth counter is back: messages are written again
        self.assertIn('RESET REACHED\n', log.lines())

    def test_none_releases_the_log_file(self):
        mod = vigiltest.load()
        log = Log()
        self.assertEqual(sys.getrefcount(log), 2)
        init(mod, log)
        self.assertEqual(sys.getrefcount(log), 3)
        log.clear()
        init(mod, None)
        self.assertEqual(sys.getrefcount(log), 2)
        # Only the message logged before the new file was taken reaches the old one.
        self.assertEqual(log.lines(), ['STARTING DBGTRACER INIT\n'])
        mod.reset()
        mod.destroy()
        self.assertEqual(log.lines(), ['STARTING DBGTRACER INIT\n'])

    def test_message_length_limit(self):
        mod = vigiltest.load()
        log = Log()
        init(mod, log)
        prefix = '  line = 1, filename = '
        fits = '/x/' + 'a' * (200 - len(prefix) - 1 - 3)  # the whole line is 200 characters
        longer = fits + 'a'
        for name in (fits, longer):
            log.clear()
            mod.set_break(name, 1, 1, 0, None, 0)
            self.assertEqual(log.lines()[0], 'SETTING BREAK\n')
            self.assertEqual(len(prefix + fits + '\n'), 200)
            second = log.lines()[1]
            if name is fits or mod.__name__ == 'vigil22':
                self.assertEqual(second, prefix + name + '\n')
            else:
                self.assertEqual(second, 'DPRINTF error: unable to create output string\n')


if __name__ == '__main__':
    vigiltest.main()
