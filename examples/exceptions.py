"""An exception caught two frames up.

parse() raises ValueError for "x"; main() catches it two calls further out.
In the default mode (unhandled) the program runs through; after
`exceptions always` it stops in parse() where the exception is raised.
"""


def parse(text):
    return int(text)


def read_value(text):
    return parse(text) * 2


def main():
    for text in ["21", "x"]:
        try:
            print "value:", read_value(text)
        except ValueError as exc:
            print "caught:", exc


main()
