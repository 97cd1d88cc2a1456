"""What the adapter and the in-program session tell a client in the `initialize`
response (both answer it: the adapter before the program runs, the session when a
client connects to a listening program directly)."""

EXCEPTION_FILTERS = [
    {'filter': 'raised', 'label': 'Raised Exceptions', 'default': False,
     'description': 'Stop wherever an exception is raised, even when it is caught.'},
    {'filter': 'uncaught', 'label': 'Uncaught Exceptions', 'default': True,
     'description': 'Stop where an exception is raised that no handler will catch.'},
    {'filter': 'printed', 'label': 'Printed Exceptions', 'default': False,
     'description': 'Stop where the program itself prints an exception (the script or '
                    'a thread ending with a traceback).'},
]

CAPABILITIES = {
    'supportsConfigurationDoneRequest': True,
    'supportsFunctionBreakpoints': True,
    'supportsConditionalBreakpoints': True,
    'supportsHitConditionalBreakpoints': True,
    'supportsLogPoints': True,
    'supportsEvaluateForHovers': True,
    'exceptionBreakpointFilters': EXCEPTION_FILTERS,
    'supportsExceptionOptions': True,
    'supportsExceptionInfoRequest': True,
    'supportsSetVariable': True,
    'supportsGotoTargetsRequest': True,
    'supportsCompletionsRequest': True,
    'completionTriggerCharacters': ['.'],
    'supportsModulesRequest': True,
    'supportsLoadedSourcesRequest': True,
    'supportsTerminateRequest': True,
    'supportTerminateDebuggee': True,
    'supportsDelayedStackTraceLoading': True,
    'supportsStepBack': False,
    'supportsRestartFrame': False,
    'supportsSetExpression': False,
}


def capabilities():
    """A fresh copy (responses are modified when sent)."""
    import copy
    return copy.deepcopy(CAPABILITIES)
