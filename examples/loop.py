"""A breakpoint with a condition in a loop.

Try: `break 12, i == 7` then `continue`: the program stops once, with i == 7;
`break` lists the breakpoint with its hit count.
"""


def main():
    total = 0
    for i in range(10):
        square = i * i
        total += square
    print "total =", total
    return total


main()
