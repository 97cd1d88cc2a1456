"""The Debug Adapter Protocol server of vigil.

- `python2.7 -m vigil.dap`: the adapter an editor starts (DAP on standard input and
  output); it launches the program as a process of its own, or attaches to a program
  that listens for a client (vigil.dap.adapter).
- `python2.7 -m vigil --listen [HOST:]PORT ...` and `vigil.listen()`: the program runs
  with the debugger in it and accepts one client at a time (vigil.dap.debuggee).
- vigil.dap.session speaks the protocol inside the program, over vigil.server, with
  vigil.dap.breakpoints and vigil.dap.inspection for its requests, vigil.dap.presenter
  for values and vigil.dap.lines for where breakpoints stop.
"""
