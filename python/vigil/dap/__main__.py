"""python2.7 -m vigil.dap: the Debug Adapter Protocol adapter on standard input and output."""
import sys

from vigil.dap.adapter import main

sys.exit(main())
