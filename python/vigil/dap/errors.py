"""Errors of DAP requests."""
import sys

from vigil.server import format_exception_only


class RequestError(Exception):
    """A request that cannot be carried out; the text goes back to the client."""


def exc_message():
    """'Type: message' of the exception being handled."""
    exc_type, exc_value = sys.exc_info()[:2]
    return format_exception_only(exc_type, exc_value)
