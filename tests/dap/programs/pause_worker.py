"""The main thread waits in join() (C code, no Python events) while a worker spins."""
import threading
import time

state = {'stop': False, 'spins': 0}


def spin():
    end = time.time() + 60
    while not state['stop'] and time.time() < end:
        state['spins'] += 1  # @spin


worker = threading.Thread(target=spin, name='spinner')
worker.start()
print('spinning')
worker.join()
print('joined stop=%s' % state['stop'])
