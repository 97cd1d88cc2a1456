"""One exception caught, one caught and printed, one nobody catches."""
import sys
import traceback


def caught():
    try:
        raise ValueError('caught one')  # @raise-caught
    except ValueError:
        pass


def printed():
    try:
        raise KeyError('printed one')  # @raise-printed
    except KeyError:
        traceback.print_exc()  # @print-site


def uncaught():
    raise RuntimeError('nobody catches')  # @raise-uncaught


caught()
printed()
sys.stdout.write('before uncaught\n')
uncaught()
