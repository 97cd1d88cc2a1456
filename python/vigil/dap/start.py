"""The first code of a launched debuggee: `python2.7 .../vigil/dap/start.py --fd N ...`.

Run as a file (not with -m) so that neither PYTHONPATH nor sys.path of the program
changes: the directory of the vigil package is put on sys.path only while vigil is
imported, and the program's own sys.path[0] is set when it starts.
"""
import os
import sys

_baseline = set(sys.modules)
sys.path[0] = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from vigil.dap.debuggee import launch_main  # noqa: E402

sys.exit(launch_main(sys.argv[1:], _baseline))
