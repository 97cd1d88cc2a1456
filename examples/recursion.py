"""Stepping through recursion.

Try: step into factorial() a few times, `where` to see the nested calls,
`p n` in each frame (`up`/`down`), then `return` to step back out.
"""


def factorial(n):
    if n <= 1:
        return 1
    return n * factorial(n - 1)


def main():
    result = factorial(4)
    print "factorial(4) =", result


main()
