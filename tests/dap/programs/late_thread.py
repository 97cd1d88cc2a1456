"""The main module ends while a thread still has work to do."""
import threading
import time


def later():
    time.sleep(0.3)
    value = 'late'
    print('late thread %s' % value)  # @late-thread


threading.Thread(target=later, name='later').start()
print('main done')
