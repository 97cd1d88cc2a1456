"""A file the workloads never run: breakpoints set here never fire."""


def never_called():
    x = 1
    return x
