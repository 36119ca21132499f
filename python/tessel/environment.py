"""The environment table: every directory and data file of the installation by name.

``tessel.env`` reads it as a server process of this machine does: a variable of the process
environment wins (names compared without regard to case), else the table built from the
registry, the installation root and the active profile.
"""

from __future__ import annotations

import ctypes
import errno
from collections.abc import Callable, Iterator, Mapping
from typing import Optional, cast

from . import _lib, errors

__all__ = ["Environment", "env", "server_env", "expand", "logical_path"]

_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None


class Environment(Mapping[str, str]):
    """A read-only mapping of the environment table's names to their values.

    ``env["TSL_DATA_ROOT"]`` looks one name up (``KeyError`` when it is defined neither in
    the process environment nor in the table); iteration and ``len`` go over the names of
    the table, built afresh from the active profile. :meth:`reload` rebuilds the table the
    lookups use, e.g. after another profile was made active.
    """

    def __init__(self, server: bool = False) -> None:
        self._server = server
        self._getenv: Callable[[bytes], Optional[bytes]] = self._load

    def _load(self, name: bytes) -> Optional[bytes]:
        # The first lookup loads the library and binds the lookup function.
        self._getenv = _lib.fn("tsc_getenv_server" if self._server else "tsc_getenv")
        return cast(Optional[bytes], self._getenv(name))

    def __getitem__(self, name: str) -> str:
        try:
            value = self._getenv(name.encode("latin-1"))
        except (AttributeError, UnicodeError):  # not a str, or not 8-bit text
            raise KeyError(name) from None
        if value is None:
            raise KeyError(name)
        return value.decode("latin-1")

    def _names(self) -> list[str]:
        table = _lib.EnvTable()
        try:
            if _lib.fn("tsc_loadenv")(ctypes.byref(table), 0) != 0:
                raise errors.TesselError(1, "the environment table cannot be built (no "
                                         "installation root, or no memory)",
                                         "cannot read the environment table")
            return [table.entries[i].name.decode("latin-1")
                    for i in range(table.count if table.entries else 0)]
        finally:
            if table.entries:
                _libc.free(ctypes.cast(table.entries, ctypes.c_void_p))

    def __iter__(self) -> Iterator[str]:
        return iter(self._names())

    def __len__(self) -> int:
        return len(self._names())

    def __contains__(self, name: object) -> bool:
        try:
            self[name]  # type: ignore[index]
        except KeyError:
            return False
        return True

    def reload(self) -> None:
        """Rebuilds the table; the next lookup completes it from the profile as it is then."""
        _lib.fn("tsc_reloadenv")()

    def __repr__(self) -> str:
        return f"<tessel {'server ' if self._server else ''}environment table>"


env = Environment()
"""The environment table as a client process of this machine sees it."""

server_env = Environment(server=True)
"""The same names looked up in the server table (installation root of the server's bitness)."""


def expand(text: str) -> str:
    """``text`` with every ``%NAME%`` replaced by its value from :data:`env`; an undefined
    name is left without its percent signs."""
    if text == "":
        return ""
    data = _lib.to_bytes(text, "text")
    capacity = max(1024, 2 * len(data) + 1)
    expand_n = _lib.fn("tsc_expand_var_n")
    while True:
        out = ctypes.create_string_buffer(capacity)
        code = expand_n(data, out, capacity)
        if code == 0:
            return out.value.decode("latin-1")
        if code != 14 or capacity >= 1 << 20:
            raise errors.TesselError(code, "the text cannot be expanded" if code != 14 else
                                     "the expanded text is longer than 1 MiB",
                                     "cannot expand text")
        capacity *= 4


def logical_path(path: str) -> str:
    """``"$NAME/rest"`` as the value of NAME followed by ``/rest``, with every backslash
    turned into a slash; other paths only get their backslashes turned. Raises
    :class:`tessel.TesselError` when the result would be 256 characters or more."""
    data = _lib.to_bytes(path, "path")
    get_logical = _lib.fn("tsc_get_logical")
    ctypes.set_errno(0)
    result = get_logical(data)
    value = (result or b"").decode("latin-1")
    if value == "" and ctypes.get_errno() == errno.ENAMETOOLONG:
        raise errors.TesselError(errno.ENAMETOOLONG,
                                 "the logical path is 256 characters or longer",
                                 f"cannot resolve '{path}'")
    return value
