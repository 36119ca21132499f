"""The exceptions of the tessel package.

Every failure of a library call raises :class:`TesselError` (or one of its subclasses) with
``code``, the status the library answered, and ``message``, the library's text for it. Errors
found before the library is asked (a bad argument, a missing installation) carry ``code``
None.
"""

from __future__ import annotations

from typing import Optional


class TesselError(Exception):
    """A failure of libtsc, of the IPC server or of the tessel command.

    Attributes:
        code: the status the library (or the registry, or the IPC server) answered, or
            None when the failure was found before the library was asked.
        message: the library's message for the status (for a profile status, the text of
            ``GetTSLProfileErrorMessage``), or a description of the failure.
        what: what was being done, in the caller's terms ("" when nothing more is known).
    """

    def __init__(self, code: Optional[int], message: str, what: str = "") -> None:
        self.code = code
        self.message = message
        self.what = what
        text = f"{what}: {message}" if what else message
        if code is not None:
            text += f" ({code})"
        super().__init__(text)


class InvalidArgument(TesselError, ValueError):
    """An argument the library cannot take (text too long, a character beyond U+00FF...)."""

    def __init__(self, message: str) -> None:
        super().__init__(None, message)


class InvalidProfile(InvalidArgument):
    """A profile dictionary that is not in the form ``tessel profile show --json`` prints."""


class ProfileNotFound(TesselError, LookupError):
    """No stored profile has the name (statuses -2129, -2157, -2165, -2174)."""


class ProfileExists(TesselError):
    """A rename to a name another profile already has (status -2164)."""


class ActiveProfileError(TesselError):
    """The operation is not allowed on the active profile (status -2171)."""


class ServerRunning(TesselError):
    """Not allowed while the group's database server runs (statuses -2254, -2255)."""


class IpcError(TesselError):
    """A failure of an IPC operation: a runtime code (3, 4, 5, 9) or the server's code."""


class NoServer(IpcError):
    """No IPC server answers on this host root (`tessel ipcd` starts one)."""


class ReceiveTimeout(IpcError, TimeoutError):
    """No message arrived on a queue within the time-out."""


class RegistryError(TesselError):
    """A failure reading or changing the registry of the host root."""


class RegistryNotFound(RegistryError, LookupError):
    """The registry key or value does not exist (code 2, ERROR_FILE_NOT_FOUND)."""


class HostRootInUse(TesselError):
    """The host root cannot change once the library has been used."""


_PROFILE_CLASSES = {
    -2129: ProfileNotFound, -2157: ProfileNotFound, -2165: ProfileNotFound,
    -2174: ProfileNotFound, -2164: ProfileExists, -2171: ActiveProfileError,
    -2254: ServerRunning, -2255: ServerRunning,
}


def profile_error(code: int, message: str, what: str = "") -> TesselError:
    """The exception of a profile status."""
    return _PROFILE_CLASSES.get(code, TesselError)(code, message, what)


# The runtime's IPC codes (include/tsc_ipc.h) and the server's own codes.
IPC_MESSAGES = {
    3: "request, reply, handle or queue-identifier failure (no IPC server, or the object "
       "is gone)",
    4: "bad size, bad segment identifier, or segment not attachable",
    5: "a lock cannot be taken, or a semaphore failure",
    7: "identifier file cannot be read or written",
    9: "set-up failure or handle-cache failure",
    14: "out of memory: the server's region is full or the system refused the object",
    87: "unknown or stale identifier, bad size or bad request",
    1460: "the IPC table lock could not be taken in time",
}


def ipc_error(code: int, what: str = "") -> IpcError:
    """The exception of an IPC code."""
    return IpcError(code, IPC_MESSAGES.get(code, f"IPC error {code}"), what)
