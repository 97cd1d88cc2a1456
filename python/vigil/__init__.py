"""vigil: a reference debug server and a terminal debugger over the vigil tracer core.

`vigil.server.DebugServer` drives the native core (vigil22, or vigil20 / vigil15 when
asked); `vigil.cli` is the terminal debugger run by `python2.7 -m vigil script [args]`.
"""


def listen(address=0):
    """Accept Debug Adapter Protocol clients on `address` (a port, "host:port" or
    (host, port); 0 picks a free port) while this program runs. Returns the
    (host, port) bound. The host defaults to 127.0.0.1."""
    from vigil.dap import debuggee
    return debuggee.listen(address)


def wait_for_client():
    """Block until a client attached through listen() has finished configuring."""
    from vigil.dap import debuggee
    debuggee.wait_for_client()


def breakpoint():
    """Stop at the caller's next line when a client is attached; otherwise nothing."""
    import sys
    debuggee = sys.modules.get('vigil.dap.debuggee')
    if debuggee is not None:
        debuggee.breakpoint()
