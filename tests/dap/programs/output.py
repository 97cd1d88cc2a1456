# -*- coding: utf-8 -*-
"""Output as the program writes it: a partial line, stderr, UTF-8, a byte that is not
UTF-8, and a write to file descriptor 1 past sys.stdout."""
import os
import sys

sys.stdout.write('partial')
sys.stdout.flush()
held = True  # @partial-stop
sys.stdout.write(' line\n')
sys.stderr.write('to stderr\n')
sys.stderr.flush()
sys.stdout.write(u'h\u00e9llo \u2603\n'.encode('utf-8'))
sys.stdout.write('bad byte \xff end\n')
sys.stdout.flush()
os.write(1, 'direct to fd 1\n')
sys.stdout.write('split \xe2\x98')  # a UTF-8 character cut in two by a stop
sys.stdout.flush()
held = True  # @split-stop
sys.stdout.write('\x83 whole\n')
