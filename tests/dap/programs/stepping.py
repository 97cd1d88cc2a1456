"""Stepping in, over and out, and moving the next statement."""


def inner(x):
    y = x + 1  # @inner-first
    return y * 2  # @inner-return


def outer(a):
    b = inner(a)  # @outer-call
    c = b + 1  # @outer-after
    return c


def jumper():
    x = 1
    x = x * 10  # @goto-from
    x = x + 5  # @goto-to
    return x


def recover():
    try:
        int('not a number')  # @raises
    except ValueError:
        got = 'recovered'  # @handler
    return got  # @recover-return


def looper():
    total = 0  # @loop-before
    for k in range(3):
        total += k  # @loop-body
    return total


def main():
    r = outer(1)
    j = jumper()
    recover()  # @call-recover
    looper()
    print('outer %d jumper %d' % (r, j))  # @main-print


main()
