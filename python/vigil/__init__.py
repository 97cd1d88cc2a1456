"""vigil: a reference debug server and a terminal debugger over the vigil tracer core.

`vigil.server.DebugServer` drives the native core (vigil22, or vigil20 / vigil15 when
asked); `vigil.cli` is the terminal debugger run by `python2.7 -m vigil script [args]`.
"""
