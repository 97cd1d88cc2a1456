"""A program that opens the debugger's port itself (argv[1]: 'listen' or 'noclient')."""
import sys
import threading

import vigil

if sys.argv[1] == 'noclient':
    vigil.breakpoint()  # no client: nothing happens
    print('no client, %d thread(s)' % threading.active_count())
    sys.exit(0)

host, port = vigil.listen(('127.0.0.1', 0))
sys.stdout.write('PORT %s %d THREADS %s\n' % (host, port, ','.join(t.name for t in threading.enumerate())))
sys.stdout.flush()
vigil.wait_for_client()
value = 41  # @embedded-bp
value += 1
vigil.breakpoint()  # @explicit
after = value  # @after-explicit
print('embedded %d' % after)
