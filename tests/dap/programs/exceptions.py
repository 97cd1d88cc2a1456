"""One exception caught, one caught and printed by the program, one that ends a thread
(printed by threading), one nobody catches."""
import sys
import threading
import traceback


def caught():
    try:
        raise ValueError('caught one')  # @raise-caught
    except Exception:
        pass


def printed():
    try:
        raise KeyError('printed one')  # @raise-printed
    except KeyError:
        traceback.print_exc()  # @print-site


def thread_body():
    raise ArithmeticError('thread dies')  # @raise-thread


def uncaught():
    raise RuntimeError('nobody catches')  # @raise-uncaught


caught()
printed()
t = threading.Thread(target=thread_body, name='doomed')
t.start()
t.join()
sys.stdout.write('before uncaught\n')
uncaught()
