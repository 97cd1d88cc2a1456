"""Helper module of late_import.py, imported while the program runs."""

GREETING = "hello"


def greet(name):
    message = "%s, %s" % (GREETING, name)
    return message
