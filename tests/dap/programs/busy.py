"""Runs a busy loop until told to stop (state['stop'], or state['stop_after'] ticks),
at most 60 seconds; then writes 'finished TICKS' to the file named by argv[1]."""
import sys
import time

state = {'stop': False, 'ticks': 0, 'stop_after': None, 'nap': 0.0}


def tick():
    state['ticks'] += 1  # @tick
    if state['nap']:
        time.sleep(state['nap'])


def busy(seconds):
    end = time.time() + seconds
    while not state['stop'] and time.time() < end:
        tick()
        if state['stop_after'] is not None and state['ticks'] >= state['stop_after']:
            break


if __name__ == '__main__':
    if len(sys.argv) > 2:
        state['nap'] = float(sys.argv[2])
    sys.stdout.write('busy start\n')
    sys.stdout.flush()
    busy(60)
    if len(sys.argv) > 1 and sys.argv[1] != '-':
        with open(sys.argv[1], 'w') as f:
            f.write('finished %d' % state['ticks'])
    print('busy end stop=%s' % state['stop'])
