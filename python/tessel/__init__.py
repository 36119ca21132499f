"""tessel: the Tessel process-data server's common library (libtsc) from Python.

The package calls the installed libtsc through ctypes; it needs no compiler. All state lives
below the host root, ``$TSC_HOST_ROOT`` (default ``/var/lib/tessel``); :func:`use_host_root`
chooses another before the first call.

Profiles
    :func:`profiles` lists them as ``ProfileEntry(name, active, data_root)``;
    :func:`profile` reads one (the active one without a name) as a :class:`Profile` with
    ``name``, ``version``, ``locations`` (a dict), ``database`` (:class:`DatabaseProperties`)
    and ``tasks`` (a list of :class:`Task`). ``Profile.to_dict()`` / ``Profile.from_dict()``
    use the JSON form of ``tessel profile show --json``. :func:`store_profile`,
    :func:`activate_profile`, :func:`rename_profile`, :func:`delete_profile` change them.

Environment
    :data:`env` is a read-only mapping of the environment table
    (``tessel.env["TSL_DATA_ROOT"]``); :func:`expand` replaces ``%NAME%`` references and
    :func:`logical_path` resolves ``$NAME/rest`` paths.

Registry
    :mod:`tessel.registry`: ``query``, ``set``, ``delete``, ``export``, ``import_text`` on
    the host root's HKEY_LOCAL_MACHINE, with Python types for the value types.

IPC (an IPC server must run: ``tessel ipcd``)
    :class:`Segment` (shared memory with a writable ``.buffer``), :class:`Queue` (``send``,
    ``receive``, iteration), :class:`Semaphore` (a context manager) and :func:`ipc_table`.

Services and cluster
    :func:`service_start`, :func:`service_stop`, :func:`service_status`,
    :func:`cluster_disk`, :func:`is_active_node`.

Errors
    Every failure raises :class:`TesselError` (``.code``: the library's status;
    ``.message``: its message), or a subclass: :class:`ProfileNotFound`,
    :class:`ProfileExists`, :class:`ActiveProfileError`, :class:`ServerRunning`,
    :class:`NoServer`, :class:`IpcError`, :class:`ReceiveTimeout` (a ``TimeoutError``),
    :class:`RegistryError`, :class:`RegistryNotFound`, :class:`InvalidArgument` (a
    ``ValueError``), :class:`InvalidProfile`.

Example::

    import json, tessel
    for entry in tessel.profiles():
        print(entry.name, "(active)" if entry.active else "")
    print(json.dumps(tessel.profile().to_dict(), indent=2))
    print(tessel.env["TSL_DATA_ROOT"])
"""

from __future__ import annotations

import os
import re

from . import _lib, registry
from .environment import Environment, env, expand, logical_path, server_env
from .errors import (ActiveProfileError, HostRootInUse, InvalidArgument, InvalidProfile,
                     IpcError, NoServer, ProfileExists, ProfileNotFound, ReceiveTimeout,
                     RegistryError, RegistryNotFound, ServerRunning, TesselError)
from .ipc import (MAX_PAYLOAD, IpcObject, Queue, Segment, Semaphore, connect, disconnect,
                  ipc_table)
from .profiles import (DatabaseProperties, Profile, ProfileEntry, Role, Task, activate_profile,
                       create_profile_directories, delete_profile, profile, profile_file_path,
                       profiles, rename_profile, store_profile, version_and_group)
from .services import (ServiceStatus, can_update_active_profile, cluster_disk, cluster_start,
                       cluster_stop, is_active_node, service_start, service_status,
                       service_stop)

__version__: str = _lib.config("VERSION") or "0+unknown"
"""The version of this package (the version of the libtsc release it came with)."""

DEFAULT_HOST_ROOT = "/var/lib/tessel"

__all__ = [
    "__version__", "library_version", "library_path", "host_root", "use_host_root",
    # profiles
    "ProfileEntry", "Profile", "Task", "Role", "DatabaseProperties", "profiles", "profile",
    "store_profile", "activate_profile", "rename_profile", "delete_profile",
    "create_profile_directories", "profile_file_path", "version_and_group",
    # environment
    "Environment", "env", "server_env", "expand", "logical_path",
    # registry
    "registry",
    # IPC
    "Segment", "Queue", "Semaphore", "IpcObject", "ipc_table", "connect", "disconnect",
    "MAX_PAYLOAD",
    # services and cluster
    "ServiceStatus", "service_start", "service_stop", "service_status", "cluster_disk",
    "cluster_start", "cluster_stop", "is_active_node", "can_update_active_profile",
    # errors
    "TesselError", "InvalidArgument", "InvalidProfile", "ProfileNotFound", "ProfileExists",
    "ActiveProfileError", "ServerRunning", "IpcError", "NoServer", "ReceiveTimeout",
    "RegistryError", "RegistryNotFound", "HostRootInUse",
]


def library_path() -> str:
    """The file of the loaded libtsc (loading it)."""
    _lib.lib()
    return _lib.loaded_path() or _lib.SONAME


def library_version() -> str:
    """The version of the loaded libtsc, from its file name (libtsc.so.1.0.0 gives
    "1.0.0")."""
    path = os.path.realpath(library_path())
    match = re.search(r"\.so\.(\d+(?:\.\d+)*)$", path)
    if not match:
        raise TesselError(None, f"cannot tell the version of {path}")
    return match.group(1)


def host_root() -> str:
    """The host root the library uses: ``$TSC_HOST_ROOT``, else /var/lib/tessel."""
    return os.environ.get("TSC_HOST_ROOT") or DEFAULT_HOST_ROOT


def use_host_root(path: str) -> None:
    """Makes the library (and the tessel commands the package runs) use the host root at
    ``path``. Only before the first call into the library: afterwards a different root
    raises :class:`HostRootInUse` (the same root is accepted)."""
    path = os.fspath(path)
    if _lib.library_loaded():
        if os.path.abspath(path) != os.path.abspath(host_root()):
            raise HostRootInUse(None, f"the library already uses the host root {host_root()}",
                                f"cannot change the host root to {path}")
        return
    os.environ["TSC_HOST_ROOT"] = path
