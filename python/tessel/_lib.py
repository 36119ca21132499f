"""Loading libtsc and the ctypes form of its exported records and functions.

The library is loaded on the first call that needs it, from the directory the package was
installed beside (the relative path the installation recorded in ``_build_config``), else by
its soname through the dynamic loader (a system installation). Nothing here is public: the
package's modules wrap it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Any, Callable, Optional, cast

from . import errors

try:  # written by the installation (or the build tree); absent in a bare source tree
    from . import _build_config as _config  # type: ignore
except ImportError:  # pragma: no cover - only a source tree without a build
    _config = None


def config(name: str) -> Optional[str]:
    """A value the installation recorded in _build_config (VERSION, LIBDIR, BINDIR)."""
    value = getattr(_config, name, None)
    return value if isinstance(value, str) and value else None

SONAME = "libtsc.so.1"

c_char = ctypes.c_char
i16, i32, u32 = ctypes.c_int16, ctypes.c_int32, ctypes.c_uint32

# ---- records (the layout of include/tsc_profile.h, natural alignment) ----

NAME_SIZE: int = 128
LOCATION_SIZE: int = 1024
RESERVED_SIZE: int = 128
LABEL_SLOTS: int = 32
LABEL_SIZE: int = 32
ROLE_TEXT_SIZE: int = 64
COMPLIANCE_KEY_HEX_SIZE: int = 87
TASK_SHORT: int = 128
TASK_TEXT: int = 1024


class RoleRights(ctypes.Structure):
    _fields_ = [("Name", c_char * ROLE_TEXT_SIZE), ("Identifier", c_char * ROLE_TEXT_SIZE),
                ("Rights", u32), ("EntryWord", u32)]


class DatabaseACL(ctypes.Structure):
    _fields_ = [("Labels", (c_char * LABEL_SIZE) * LABEL_SLOTS), ("LabelCount", u32),
                ("RoleCount", i32), ("Roles", ctypes.POINTER(RoleRights)),
                ("ACLLength", u32), ("ACLBytes", ctypes.POINTER(ctypes.c_ubyte))]


class DBProperties(ctypes.Structure):
    _fields_ = [("ACL", DatabaseACL), ("System21CFR11Mode", c_char * COMPLIANCE_KEY_HEX_SIZE),
                ("TSLSystemAccount", c_char * 128), ("TSLVersion", c_char * 33),
                ("ComplianceOn", i32), ("System21CFR11EnableTime", i32),
                ("MaximumPointCount", i32), ("GroupNumber", i32),
                ("Audit_Trail_Generation", i16), ("AutoStart", i16),
                ("ProcessPrioritySwitch", i16)]


TASK_TEXT_FIELDS = (("Name", TASK_SHORT), ("CurrentDirectory", TASK_TEXT),
                    ("ErrorFile", TASK_TEXT), ("Executable", TASK_TEXT),
                    ("InputFile", TASK_TEXT), ("OutputFile", TASK_TEXT),
                    ("Parameters", TASK_TEXT), ("SubSystem", TASK_SHORT),
                    ("AffinityLabel", TASK_SHORT), ("PriorityLabel", TASK_SHORT))
TASK_U32_FIELDS = ("FirstRestart", "LastRestart", "RestartInterval")
TASK_I16_FIELDS = ("AutoRestart", "External", "MaxRetries", "RetryCount", "SkipDuringStartup",
                   "Order", "WaitForInitTime", "ProcessorAffinity", "ProcessPriority")


class Task(ctypes.Structure):
    _fields_ = ([(n, c_char * s) for n, s in TASK_TEXT_FIELDS] +
                [(n, u32) for n in TASK_U32_FIELDS] + [(n, i16) for n in TASK_I16_FIELDS])


LOCATION_FIELDS: tuple[str, ...] = ("TSLDataRoot", "TSLRepositoryData", "QwirlCompressedSource", "VireoDataRoot",
                   "TSLGroupFolder", "TSLHistorianDataRoot", "TSLHistoryShare")


class Profile(ctypes.Structure):
    _fields_ = ([("Name", c_char * NAME_SIZE), ("LastUpdate", i32)] +
                [(n, c_char * LOCATION_SIZE) for n in LOCATION_FIELDS] +
                [(n, c_char * RESERVED_SIZE) for n in ("Reserved1", "Reserved2", "Reserved3")] +
                [("ActiveRequested", i32), ("DBProperties", DBProperties),
                 ("TaskCount", i32), ("Tasks", ctypes.POINTER(Task))])


class ProfileListEntry(ctypes.Structure):
    _fields_ = [("Name", c_char * NAME_SIZE), ("TSLDataRoot", c_char * LOCATION_SIZE)]


class ProfileList(ctypes.Structure):
    _fields_ = [("Count", i32), ("ActiveIndex", i32),
                ("Entries", ctypes.POINTER(ProfileListEntry))]


ENV_NAME_SIZE: int = 128
ENV_VALUE_SIZE: int = 1024


class EnvEntry(ctypes.Structure):
    _fields_ = [("name", c_char * ENV_NAME_SIZE), ("value", c_char * ENV_VALUE_SIZE)]


class EnvTable(ctypes.Structure):
    _fields_ = [("capacity", i32), ("count", i32), ("legacy", i32),
                ("entries", ctypes.POINTER(EnvEntry))]


class WinRecord(ctypes.Structure):
    """The process's IPC connection record (``tsc_win``); read only."""
    _fields_ = [("client_id", i32), ("server_pid", i32), ("request_channel", ctypes.c_void_p),
                ("reply_channel", ctypes.c_void_p), ("library_lock", ctypes.c_void_p),
                ("table_lock", ctypes.c_void_p), ("client_mutex", ctypes.c_void_p),
                ("table_mapping", ctypes.c_void_p), ("table_view", ctypes.c_void_p),
                ("last_cleanup", i32), ("connected", i32)]


P = ctypes.POINTER
vp, cp = ctypes.c_void_p, ctypes.c_char_p

# name: (result type, argument types)
SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "GetTSLProfileErrorMessage": (None, [i32, ctypes.c_char_p, P(u32)]),
    "GetListOfTSLProfiles": (i32, [P(ProfileList)]),
    "FreeListOfTSLProfiles": (None, [P(ProfileList)]),
    "GetTSLProfile": (i32, [P(Profile)]),
    "GetTSLProfileWithSentraRoles": (i32, [P(Profile)]),
    "FreeTSLProfile": (None, [P(Profile)]),
    "SetTSLProfile": (i32, [P(Profile)]),
    "SetActiveTSLProfile": (i32, [cp]),
    "RenameTSLProfile": (i32, [cp, cp]),
    "DeleteTSLProfile": (i32, [cp]),
    "CreateAllDirectoriesForTSLProfile": (i32, [P(Profile)]),
    "GetTSLProfileTSLVersionAndGroupName": (i32, [ctypes.c_char_p, u32, ctypes.c_char_p, u32]),
    "GetTSLProfileFilePath": (i32, [i32, ctypes.c_char_p, P(u32)]),
    "CanIUpdateActiveTSLProfile": (i32, []),
    "TSLStartTaskService": (i32, [i32]),
    "TSLStopTaskService": (i32, []),
    "TSLStartSharing": (i32, [ctypes.c_char_p, i32, P(i32), ctypes.c_char_p]),
    "TSLStopSharing": (i32, [P(i32), ctypes.c_char_p, vp]),
    "TSLGetSharedDisk": (i32, [ctypes.c_char_p, P(i32), ctypes.c_char_p, vp]),
    "AmITheActiveNode": (i32, [P(i32)]),
    "tsc_getenv": (cp, [cp]),
    "tsc_getenv_server": (cp, [cp]),
    "tsc_loadenv": (ctypes.c_int, [P(EnvTable), i16]),
    "tsc_reloadenv": (None, []),
    "tsc_expand_var_n": (ctypes.c_int, [cp, ctypes.c_char_p, ctypes.c_size_t]),
    "tsc_get_logical": (cp, [cp]),
    "tsc_win_connect": (ctypes.c_int, []),
    "tsc_win_disconnect": (None, []),
    "tsc_win_convert_id": (ctypes.c_int, [vp, ctypes.c_int, i32, P(i32)]),
    "tsc_createm": (ctypes.c_int, [P(i32), i32]),
    "tsc_attachm": (ctypes.c_int, [i32, P(vp)]),
    "tsc_detachm": (ctypes.c_int, [vp]),
    "tsc_deletem": (ctypes.c_int, [i32]),
    "tsc_createq": (ctypes.c_int, [P(i32)]),
    "tsc_deleteq": (ctypes.c_int, [i32]),
    "tsc_sendq": (ctypes.c_int, [i32, i32, cp, i32]),
    "tsc_recvq": (ctypes.c_int, [i32, i32, P(i32), ctypes.c_char_p, i32, P(i32), i32, P(i32)]),
    "tsc_creates": (ctypes.c_int, [P(i32)]),
    "tsc_deletes": (ctypes.c_int, [i32]),
    "tsc_locks": (ctypes.c_int, [i32]),
    "tsc_unlocks": (ctypes.c_int, [i32]),
}

_lock = threading.RLock()
_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None


def package_relative(relative: Optional[str]) -> Optional[str]:
    """A directory named by the build configuration: absolute, or relative to this package."""
    if not relative:
        return None
    if os.path.isabs(relative):
        return relative
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), relative))


def _candidates() -> list[str]:
    found = []
    libdir = package_relative(config("LIBDIR"))
    if libdir:
        found.append(os.path.join(libdir, SONAME))
    # A system installation: the dynamic loader's own search (ld.so.cache, default paths).
    found.append(SONAME)
    name = ctypes.util.find_library("tsc")
    if name:
        found.append(name)
    return found


def library_loaded() -> bool:
    """True once the library has been loaded into this process."""
    return _lib is not None


def lib() -> ctypes.CDLL:
    """The loaded library, loading it (and declaring its functions) on first use."""
    global _lib, _path
    if _lib is not None:
        return _lib
    with _lock:
        if _lib is not None:
            return _lib
        failures = []
        for candidate in _candidates():
            if os.path.sep in candidate and not os.path.exists(candidate):
                continue
            try:
                loaded = ctypes.CDLL(candidate, use_errno=True)
            except OSError as e:
                failures.append(f"{candidate}: {e}")
                continue
            for name, (restype, argtypes) in SIGNATURES.items():
                fn = getattr(loaded, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _path = candidate
            _lib = loaded
            return loaded
        raise errors.TesselError(
            None, "cannot load libtsc (" + ("; ".join(failures) or "not installed") + ")")


def fn(name: str) -> Callable[..., Any]:
    """One declared function of the library."""
    return cast(Callable[..., Any], getattr(lib(), name))


def text(raw: bytes) -> str:
    """The library's 8-bit text (Latin-1) as a Python string."""
    return raw.decode("latin-1")


def to_bytes(value: str, what: str, capacity: Optional[int] = None) -> bytes:
    """A Python string as the library's 8-bit text: Latin-1, no NUL, shorter than capacity."""
    if not isinstance(value, str):
        raise TypeError(f"{what}: expected a str, not {type(value).__name__}")
    try:
        data = value.encode("latin-1")
    except UnicodeEncodeError:
        raise errors.InvalidArgument(f"{what}: only characters up to U+00FF can be stored") \
            from None
    if b"\0" in data:
        raise errors.InvalidArgument(f"{what}: text holds a NUL character")
    if capacity is not None and len(data) >= capacity:
        raise errors.InvalidArgument(f"{what}: text longer than {capacity - 1} characters")
    return data


def status_message(code: int) -> str:
    """The library's message of a profile status."""
    buffer = ctypes.create_string_buffer(2048)
    length = u32(len(buffer))
    fn("GetTSLProfileErrorMessage")(code, buffer, ctypes.byref(length))
    return text(buffer.value)


def check(code: int, what: str = "") -> None:
    """Raises the TesselError of a non-zero profile status."""
    if code != 0:
        raise errors.profile_error(code, status_message(code), what)


def loaded_path() -> Optional[str]:
    """The file the library was loaded from, as the process maps it."""
    if _lib is None:
        return None
    try:
        with open("/proc/self/maps", encoding="latin-1") as maps:
            for line in maps:
                parts = line.split(None, 5)
                if len(parts) == 6 and os.path.basename(parts[5].strip()).startswith("libtsc.so"):
                    return parts[5].strip()
    except OSError:
        pass
    return _path
