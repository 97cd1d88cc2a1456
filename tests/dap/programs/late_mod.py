"""Imported by breakpoints.py only after it has run a while."""


def compute(n):
    doubled = n * 2  # @late-body
    return doubled
