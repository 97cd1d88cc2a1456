"""An exception no handler catches.

The debugger stops where it is raised (mode unhandled); `continue` lets the program
end: the traceback is printed and the exit status is 1.
"""


def check(balance):
    if balance < 0:
        raise ValueError("negative balance: %d" % balance)
    return balance


def main():
    for balance in [10, 0, -5]:
        print "balance ok:", check(balance)


main()
