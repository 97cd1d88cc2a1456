# -*- coding: utf-8 -*-
"""Values of every kind for the variables view, evaluation and completion."""
import linecache


class New(object):
    def __init__(self):
        self.a = 1
        self.b = 'two'


class Old:
    def __init__(self):
        self.c = 3


class BadRepr(object):
    def __repr__(self):
        raise ValueError('no repr for you')


def inspect_me():
    d = {'k1': 1, 'k2': [1, 2]}
    lst = [10, 20, 30]
    tup = (1, 'x')
    st = set([7])
    new = New()
    old = Old()
    bad = BadRepr()
    big = range(1000000)
    bigdict = dict((i, -i) for i in xrange(100000))
    text = 'x' * 100000
    word = u'\u00e9t\u00e9'
    n = 5
    n = n  # @inspect
    return n, lst[1]


def caller():
    caller_local = 'from the caller'
    n, second = inspect_me()
    print('n %d second %d' % (n, second))  # @after-inspect


# Code without a file: its text is only in the line cache, as interactive tools keep it.
GENERATED = 'def generated(v):\n    w = v * 3\n    return w\n'
linecache.cache['<generated>'] = (len(GENERATED), None, GENERATED.splitlines(True), '<generated>')
exec compile(GENERATED, '<generated>', 'exec')


caller()
print('generated %d' % generated(2))  # @call-generated
