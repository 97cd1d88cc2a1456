"""Run as a module (-m progmod)."""
import sys

print('module %s argv %s' % (__name__, ' '.join(sys.argv[1:])))  # @module-line
