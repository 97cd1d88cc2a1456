"""Prints what the launch configuration sets: working directory, environment, interpreter."""
import os
import sys

print('cwd %s' % os.getcwd())
print('env %s' % os.environ.get('VIGIL_DAP_TEST'))
print('python %s' % sys.executable)
