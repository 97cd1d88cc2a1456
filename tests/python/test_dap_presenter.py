"""The variable presenter: previews stay bounded whatever the value, pages are taken
without touching the rest of a container, and failing user code shows as text."""
import vigiltest
from vigil.dap import presenter
from vigil.dap.presenter import child_counts, children, is_expandable, preview


class CountingList(list):
    """A list that counts how many of its items are read (by index or iteration)."""

    reads = 0

    def __getitem__(self, index):
        CountingList.reads += 1
        return list.__getitem__(self, index)

    def __iter__(self):
        for i in xrange(len(self)):
            CountingList.reads += 1
            yield list.__getitem__(self, i)


class BadRepr(object):
    def __repr__(self):
        raise ValueError('no repr for you')


class Slotted(object):
    __slots__ = ('a', 'b')

    def __init__(self):
        self.a = 1


class Classic:
    def __init__(self):
        self.x = [1, 2]
        self._hidden = 'h'
        self.__special__ = 0


class Prop(object):
    @property
    def broken(self):
        raise RuntimeError('getter failed')

    def __init__(self):
        self.plain = 3


class PresenterTest(vigiltest.IsolatedTestCase):

    def test_previews_are_bounded(self):
        big = range(1000000)
        text = preview(big)
        self.assertTrue(len(text) <= presenter.PREVIEW_LIMIT + 40, len(text))
        self.assertTrue(text.startswith('[0, 1, 2, '), text[:20])
        self.assertTrue(text.endswith('...] (length 1000000)'), text[-30:])
        nested = [['x' * 10000] * 1000] * 1000
        self.assertTrue(len(preview(nested)) <= presenter.PREVIEW_LIMIT + 40)
        self.assertTrue(len(preview({i: 'v' * 1000 for i in range(10000)})) <=
                        presenter.PREVIEW_LIMIT + 40)
        long_text = '\x00' * 100000
        shown = preview(long_text)
        self.assertTrue(len(shown) <= presenter.PREVIEW_LIMIT + 40, len(shown))
        self.assertTrue(shown.endswith('... (length 100000)'))
        self.assertEqual(preview(u'caf\xe9'), repr(u'caf\xe9'))
        # Reading a preview of a million items touches only the first few.
        CountingList.reads = 0
        preview(CountingList(range(1000000)))
        self.assertTrue(CountingList.reads < 1000, CountingList.reads)

    def test_small_values_look_like_repr(self):
        for value in ([1, 'a', None], (1,), (), {'k': [1, 2]}, set([3]), frozenset(),
                      1.5, 10 ** 30, u'\u2603', True, Ellipsis):
            self.assertEqual(preview(value), repr(value))

    def test_failing_repr_shows_the_error(self):
        text = preview(BadRepr())
        self.assertTrue('ValueError' in text and 'no repr for you' in text, text)
        self.assertTrue('ValueError' in preview([1, BadRepr()]))
        self.assertTrue('ValueError' in preview({'k': BadRepr()}))

        class CustomList(list):
            def __repr__(self):
                return 'custom!'
        self.assertEqual(preview(CustomList([1])), 'custom!')

        # Containers whose own methods fail: a value and an error child, no exception.
        class BadLen(list):
            def __len__(self):
                raise ValueError('len failed')

        class BadItems(dict):
            def iteritems(self):
                raise KeyError('iteration failed')
        self.assertEqual(preview(BadLen([1, 2])), '[1, 2]')
        self.assertEqual([(c.name, c.error) for c in children(BadLen([1, 2]))],
                         [('<error>', '<ValueError: len failed>')])
        self.assertEqual(preview(BadItems(a=1)), "{'a': 1}")
        self.assertEqual([c.error for c in children(BadItems(a=1))],
                         ["<KeyError: 'iteration failed'>"])

    def test_paging_reads_only_the_page(self):
        values = CountingList(range(1000000))
        CountingList.reads = 0
        page = children(values, 'indexed', 999900, 100)
        self.assertEqual([c.name for c in page], [str(i) for i in range(999900, 1000000)])
        self.assertEqual([c.value for c in page], range(999900, 1000000))
        self.assertEqual(page[0].suffix, '[999900]')
        self.assertEqual(CountingList.reads, 100)
        self.assertEqual(child_counts(values), (1000000, 0))
        # A page past the end is short, not an error.
        self.assertEqual(len(children(values, 'indexed', 999990, 100)), 10)
        self.assertEqual(children(values, 'indexed', 2000000, 10), [])

    def test_children_of_each_kind(self):
        d = {'a': 1, (1, 'x'): 2, 3.5: 3, object: 4}
        kids = dict((c.name, c) for c in children(d))
        self.assertEqual(kids["'a'"].suffix, "['a']")
        self.assertEqual(kids["(1, 'x')"].suffix, "[(1, 'x')]")
        self.assertEqual(kids['3.5'].value, 3)
        self.assertEqual(kids[repr(object)].suffix, None)  # no expression reaches it
        self.assertEqual(child_counts(d), (0, 4))
        self.assertEqual(len(children(d, 'named', 1, 2)), 2)

        classic = dict((c.name, c) for c in children(Classic()))
        self.assertEqual(sorted(classic), ['__special__', '_hidden', 'x'])
        self.assertEqual(classic['x'].suffix, '.x')
        self.assertEqual([c.name for c in children(Classic())], ['x', '_hidden', '__special__'])
        slotted = children(Slotted())
        self.assertEqual([c.name for c in slotted], ['a'])  # an unset slot is absent
        prop = dict((c.name, c) for c in children(Prop()))
        self.assertEqual(prop['plain'].value, 3)
        self.assertEqual(set(children(set([1, 2]))) and sorted(c.value for c in children(set([1, 2]))),
                         [1, 2])

        for value in (1, 'text', None, [], {}, object()):
            self.assertFalse(is_expandable(value), value)
        for value in ([0], {'k': 0}, Classic(), Slotted(), set([1])):
            self.assertTrue(is_expandable(value), value)

    def test_type_names(self):
        self.assertEqual(presenter.type_name([]), 'list')
        self.assertEqual(presenter.type_name(Classic()), '%s.Classic' % __name__)
        self.assertEqual(presenter.type_name(ValueError()), 'ValueError')


if __name__ == '__main__':
    vigiltest.main()
