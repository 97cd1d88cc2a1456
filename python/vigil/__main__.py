"""python2.7 -m vigil [options] script [args]: the terminal debugger."""
import sys

from vigil.cli import main

sys.exit(main())
