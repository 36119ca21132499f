"""The registry of the host root (HKEY_LOCAL_MACHINE), read and changed as administrators do
with ``tessel host reg``.

Keys are written ``HKEY_LOCAL_MACHINE\\SOFTWARE\\...`` (or ``HKLM\\...``, or relative to
HKEY_LOCAL_MACHINE); names compare without regard to case; "" (or "@") is a key's default
value. Values map to Python types both ways:

==============  ==========================================
REG_SZ          ``str``
REG_EXPAND_SZ   :class:`ExpandString` (a ``str``)
REG_DWORD       ``int`` from 0 to 2**32 - 1
REG_QWORD       any other ``int`` of 64 bits
REG_BINARY      ``bytes`` (also ``bytearray``, ``memoryview``)
REG_MULTI_SZ    ``list[str]`` (also a tuple)
==============  ==========================================

Text is the library's 8-bit text: characters up to U+00FF.
"""

from __future__ import annotations

import json
import re
from typing import Any, Optional, Union, cast

from . import _command, errors

__all__ = ["REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD", "REG_MULTI_SZ", "REG_QWORD",
           "ExpandString", "Value", "query", "set", "delete", "export", "import_text"]

REG_SZ = 1
REG_EXPAND_SZ = 2
REG_BINARY = 3
REG_DWORD = 4
REG_MULTI_SZ = 7
REG_QWORD = 11

_TYPE_NAMES = {REG_SZ: "sz", REG_EXPAND_SZ: "expand_sz", REG_BINARY: "binary",
               REG_DWORD: "dword", REG_MULTI_SZ: "multi_sz", REG_QWORD: "qword"}
_TYPES_BY_NAME = {name: t for t, name in _TYPE_NAMES.items()}
# Words the tessel command reads as its own options wherever they stand.
_RESERVED_WORDS = ("--json", "--help", "-h")


class ExpandString(str):
    """A REG_EXPAND_SZ value: text with %NAME% references (``tessel.expand`` expands them)."""

    def __repr__(self) -> str:
        return f"ExpandString({str.__repr__(self)})"


Value = Union[str, ExpandString, int, bytes, list[str]]


def _key(key: str) -> str:
    if not isinstance(key, str) or not key.strip("\\"):
        raise errors.InvalidArgument("a registry key below HKEY_LOCAL_MACHINE is needed")
    first, _, rest = key.partition("\\")
    if first.upper() in ("HKLM", "HKEY_LOCAL_MACHINE"):
        return "HKEY_LOCAL_MACHINE\\" + rest
    return "HKEY_LOCAL_MACHINE\\" + key


def _word(text: str, what: str) -> bytes:
    if text in _RESERVED_WORDS:
        raise errors.InvalidArgument(f"{what} '{text}' cannot be passed to the tessel command")
    try:
        data = text.encode("latin-1")
    except UnicodeEncodeError:
        raise errors.InvalidArgument(f"{what}: only characters up to U+00FF can be stored") \
            from None
    if b"\0" in data:
        raise errors.InvalidArgument(f"{what}: text holds a NUL character")
    return data


def _fail(result: _command.Result, what: str) -> errors.TesselError:
    message = result.error or f"the tessel command failed (exit status {result.status})"
    if result.status == 2:
        return errors.InvalidArgument(f"{what}: {message}")
    if message.endswith("no such key or value") or re.search(r": no value '.*'$", message):
        return errors.RegistryNotFound(2, message, what)
    code = re.search(r"registry error (\d+)", message)
    return errors.RegistryError(int(code.group(1)) if code else None, message, what)


def _value(entry: dict[str, Any]) -> Value:
    kind, data = entry.get("type"), entry.get("data")
    if kind == "sz":
        return str(data)
    if kind == "expand_sz":
        return ExpandString(data)
    if kind in ("dword", "qword"):
        return int(cast(int, data))
    if kind == "multi_sz":
        return [str(x) for x in cast(list[Any], data)]
    return bytes.fromhex(str(data))


def query(key: str, name: Optional[str] = None) -> Union[Value, dict[str, Value]]:
    """One value of a key (``name`` given), or all of its values as a dict (names as
    stored). Raises :class:`tessel.RegistryNotFound` (code 2) when the key or the value does
    not exist."""
    full = _key(key)
    result = _command.run(["host", "reg", "query", _word(full, "key")])
    if result.status != 0:
        raise _fail(result, f"cannot read {full}")
    try:
        data = json.loads(result.out.decode("utf-8"))
    except ValueError:
        raise errors.RegistryError(None, "the tessel command printed no JSON",
                                   f"cannot read {full}") from None
    values = {str(v.get("name", "")): _value(v) for v in data.get("values", [])}
    if name is None:
        return values
    wanted = "" if name == "@" else name
    for stored, value in values.items():
        if stored.lower() == wanted.lower():
            return value
    raise errors.RegistryNotFound(2, f"no value '{name}'", f"cannot read {full}")


def _type_of(value: object) -> int:
    if isinstance(value, ExpandString):
        return REG_EXPAND_SZ
    if isinstance(value, str):
        return REG_SZ
    if isinstance(value, int):
        return REG_DWORD if 0 <= value <= 0xFFFFFFFF else REG_QWORD
    if isinstance(value, (bytes, bytearray, memoryview)):
        return REG_BINARY
    if isinstance(value, (list, tuple)) and all(isinstance(x, str) for x in value):
        return REG_MULTI_SZ
    raise TypeError(f"no registry type for a {type(value).__name__}; give type=")


def set(key: str, name: str, value: Value, type: Union[int, str, None] = None) -> None:
    """Sets a value, creating the key and its parents. The type follows the Python type
    (see the module's table); ``type`` (REG_SZ... or "sz", "expand_sz", "dword", "qword",
    "binary", "multi_sz") forces one."""
    full = _key(key)
    if type is None:
        kind = _type_of(value)
    elif isinstance(type, str):
        if type.lower() not in _TYPES_BY_NAME:
            raise errors.InvalidArgument(f"unknown registry type '{type}'")
        kind = _TYPES_BY_NAME[type.lower()]
    elif type in _TYPE_NAMES:
        kind = type
    else:
        raise errors.InvalidArgument(f"unsupported registry type {type}")
    data: list[bytes]
    if kind in (REG_SZ, REG_EXPAND_SZ):
        if not isinstance(value, str):
            raise TypeError(f"a {_TYPE_NAMES[kind]} value is a str")
        data = [_word(value, "value")]
    elif kind in (REG_DWORD, REG_QWORD):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"a {_TYPE_NAMES[kind]} value is an int")
        low, high = (0, 0xFFFFFFFF) if kind == REG_DWORD else (-(1 << 63), (1 << 64) - 1)
        if not low <= value <= high:
            raise errors.InvalidArgument(f"{value} does not fit a {_TYPE_NAMES[kind]}")
        data = [str(value).encode()]
    elif kind == REG_BINARY:
        if not isinstance(value, (bytes, bytearray, memoryview)):
            raise TypeError("a binary value is bytes")
        data = [bytes(value).hex().encode()]
    else:
        if not isinstance(value, (list, tuple)) or not all(isinstance(x, str) for x in value):
            raise TypeError("a multi_sz value is a list of str")
        items = [str(x) for x in value]
        if len(items) > 1 and "" in items:
            raise errors.InvalidArgument("the strings of a multi_sz list cannot be empty")
        data = [_word(x, "value") for x in items] or [b""]
    value_name = "@" if name in ("", "@") else name
    words: list[Union[bytes, str]] = ["host", "reg", "set", _word(full, "key"),
                                      _word(value_name, "name"), _TYPE_NAMES[kind], *data]
    result = _command.run(words)
    if result.status != 0:
        raise _fail(result, f"cannot set {full}\\{name}")


def delete(key: str, name: Optional[str] = None) -> None:
    """Deletes a value, or (without ``name``) the key and everything below it."""
    full = _key(key)
    args: list[Union[bytes, str]] = ["host", "reg", "delete", _word(full, "key")]
    if name is not None:
        args.append(_word("@" if name == "" else name, "name"))
    result = _command.run(args)
    if result.status != 0:
        raise _fail(result, f"cannot delete {full}" + ("" if name is None else f"\\{name}"))


def export(key: Optional[str] = None) -> str:
    """The registry text (``Windows Registry Editor Version 5.00``) of a key and everything
    below it, or of the whole hive; :func:`import_text` takes it back."""
    args: list[Union[bytes, str]] = ["host", "reg", "export"]
    if key is not None:
        args.append(_word(_key(key), "key"))
    result = _command.run(args, json_errors=False)
    if result.status != 0:
        raise _fail(result, "cannot export the registry")
    return result.out.decode("latin-1")


def import_text(text: Union[str, bytes], strict: bool = False) -> list[str]:
    """Applies registry text (``[-KEY]`` and ``"name"=-`` delete) in one atomic change.

    With ``strict``, text with any line that cannot be parsed changes nothing and raises
    :class:`tessel.RegistryError`. Otherwise such lines are skipped and every other line is
    applied; the skipped lines come back as messages ("LABEL:LINE: what").
    """
    data = text if isinstance(text, bytes) else text.encode("latin-1")
    args = ["host", "reg", "import"] + (["--strict"] if strict else []) + ["-"]
    result = _command.run(args, stdin=data)
    if result.status == 0:
        return []
    skipped = [line[len("tessel: "):-len(" (line skipped)")]
               for line in result.stderr.splitlines()
               if line.startswith("tessel: ") and line.endswith(" (line skipped)")]
    if not strict and skipped and "skipped" in result.error:
        return skipped
    raise _fail(result, "cannot import registry text")
