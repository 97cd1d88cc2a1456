"""A module imported late.

late_helper is imported only when main() runs. A breakpoint set in it before the
import (`break late_helper.py:7`) takes effect once the module is loaded.
"""


def main():
    print "before the import"
    import late_helper
    print late_helper.greet("world")


main()
