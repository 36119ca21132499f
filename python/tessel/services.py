"""The group's task service and cluster sharing."""

from __future__ import annotations

import ctypes
import json
from typing import NamedTuple, Optional

from . import _command, _lib, errors
from ._lib import check, text

__all__ = ["ServiceStatus", "service_start", "service_stop", "service_status", "cluster_disk",
           "is_active_node", "cluster_start", "cluster_stop", "can_update_active_profile"]


class ServiceStatus(NamedTuple):
    """The state of the group's task service: its name ("OrbTskSrvgroup200"), its state
    ("running", "stopped", "start pending", "stop pending", "paused"), whether it runs,
    and its process id while it does."""
    name: str
    state: str
    running: bool
    pid: Optional[int]


def service_start(disable_start_at_boot: bool = False) -> None:
    """Starts the group's task service (nothing when it runs already). With
    ``disable_start_at_boot`` it is also marked not to start at the next boot."""
    check(_lib.fn("TSLStartTaskService")(1 if disable_start_at_boot else 0),
          "cannot start the task service")


def service_stop() -> None:
    """Stops the group's task service and waits until it has stopped."""
    check(_lib.fn("TSLStopTaskService")(), "cannot stop the task service")


def service_status() -> ServiceStatus:
    """The state of the group's task service, as ``tessel service status`` reports it."""
    result = _command.run(["service", "status"])
    if result.status not in (0, 3):
        code = result.detail.get("code")
        raise errors.TesselError(code if isinstance(code, int) else None,
                                 result.error or "the tessel command failed",
                                 "cannot read the task service's state")
    data = json.loads(result.out.decode("utf-8"))
    pid = data.get("pid")
    return ServiceStatus(str(data.get("service", "")), str(data.get("state", "")),
                         data.get("state") == "running", int(pid) if pid else None)


def _cluster_check(code: int, message: "ctypes.Array[ctypes.c_char]", what: str) -> None:
    if code != 0:
        detail = text(message.value)
        raise errors.profile_error(code, detail or _lib.status_message(code), what)


def cluster_disk() -> Optional[str]:
    """The drive of the cluster's shared directory ("S:"), or None when the installation is
    not shared."""
    disk = ctypes.create_string_buffer(1024)
    message = ctypes.create_string_buffer(1024)
    status = ctypes.c_int32()
    _cluster_check(_lib.fn("TSLGetSharedDisk")(disk, ctypes.byref(status), message, None),
                   message, "cannot read the shared disk")
    return text(disk.value) or None


def is_active_node() -> bool:
    """True when this node sees the shared directory's data root (the active cluster
    node)."""
    active = ctypes.c_int32()
    check(_lib.fn("AmITheActiveNode")(ctypes.byref(active)),
          "cannot tell whether this node is the active one")
    return active.value != 0


def cluster_start(directory: str) -> None:
    """Moves the installation's shared files onto the cluster's shared directory (a drive
    path such as "S:\\\\Cluster" or a share path)."""
    buffer = ctypes.create_string_buffer(_lib.to_bytes(directory, "directory", 1024), 1024)
    message = ctypes.create_string_buffer(1024)
    status = ctypes.c_int32()
    _cluster_check(_lib.fn("TSLStartSharing")(buffer, 0, ctypes.byref(status), message),
                   message, f"cannot start sharing on {directory}")


def cluster_stop() -> None:
    """Moves the installation back off the cluster's shared directory."""
    message = ctypes.create_string_buffer(1024)
    status = ctypes.c_int32()
    _cluster_check(_lib.fn("TSLStopSharing")(ctypes.byref(status), message, None), message,
                   "cannot stop sharing")


def can_update_active_profile() -> bool:
    """False while the group's database server runs (the active profile cannot change)."""
    return bool(_lib.fn("CanIUpdateActiveTSLProfile")() == 1)
