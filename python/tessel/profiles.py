"""System profiles: listing, reading, storing, activating, renaming and deleting them.

A :class:`Profile` holds what the library's profile record holds, with Python types. Its
dictionary form (:meth:`Profile.to_dict`, :meth:`Profile.from_dict`) is the JSON form that
``tessel profile show --json`` prints and ``tessel profile store`` reads, so a profile can be
saved with ``json.dump(profile.to_dict(), f)`` and stored again by either tool.
"""

from __future__ import annotations

import ctypes
import dataclasses
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Optional

from . import _lib, errors
from ._lib import check, text

__all__ = ["ProfileEntry", "Task", "Role", "DatabaseProperties", "Profile", "profiles",
           "profile", "store_profile", "activate_profile", "rename_profile", "delete_profile",
           "create_profile_directories", "profile_file_path", "version_and_group"]

_RANGES = {"i16": (-(1 << 15), (1 << 15) - 1), "i32": (-(1 << 31), (1 << 31) - 1),
           "u32": (0, (1 << 32) - 1)}

# (attribute, JSON key and record field, kind, text capacity)
_TASK_FIELDS: list[tuple[str, str, str, int]] = [
    ("name", "Name", "text", _lib.TASK_SHORT),
    ("current_directory", "CurrentDirectory", "text", _lib.TASK_TEXT),
    ("error_file", "ErrorFile", "text", _lib.TASK_TEXT),
    ("executable", "Executable", "text", _lib.TASK_TEXT),
    ("input_file", "InputFile", "text", _lib.TASK_TEXT),
    ("output_file", "OutputFile", "text", _lib.TASK_TEXT),
    ("parameters", "Parameters", "text", _lib.TASK_TEXT),
    ("subsystem", "SubSystem", "text", _lib.TASK_SHORT),
    ("affinity_label", "AffinityLabel", "text", _lib.TASK_SHORT),
    ("priority_label", "PriorityLabel", "text", _lib.TASK_SHORT),
    ("first_restart", "FirstRestart", "u32", 0),
    ("last_restart", "LastRestart", "u32", 0),
    ("restart_interval", "RestartInterval", "u32", 0),
    ("auto_restart", "AutoRestart", "i16", 0),
    ("external", "External", "i16", 0),
    ("max_retries", "MaxRetries", "i16", 0),
    ("retry_count", "RetryCount", "i16", 0),
    ("skip_during_startup", "SkipDuringStartup", "i16", 0),
    ("order", "Order", "i16", 0),
    ("wait_for_init_time", "WaitForInitTime", "i16", 0),
    ("processor_affinity", "ProcessorAffinity", "i16", 0),
    ("process_priority", "ProcessPriority", "i16", 0),
]

# The database properties after "DatabaseACL", in the JSON form's order.
_PROPERTY_FIELDS: list[tuple[str, str, str, int]] = [
    ("compliance_key", "System21CFR11Mode", "text", _lib.COMPLIANCE_KEY_HEX_SIZE),
    ("system_account", "TSLSystemAccount", "text", 128),
    ("version", "TSLVersion", "text", 33),
    ("compliance_enable_time", "System21CFR11EnableTime", "i32", 0),
    ("maximum_point_count", "MaximumPointCount", "i32", 0),
    ("group_number", "GroupNumber", "i32", 0),
    ("audit_trail_generation", "Audit_Trail_Generation", "i16", 0),
    ("auto_start", "AutoStart", "i16", 0),
    ("process_priority_switch", "ProcessPrioritySwitch", "i16", 0),
]
# Accepted and ignored on input: the library derives them.
_PROPERTY_DERIVED = ("ComplianceOn", "Roles", "LabelCount", "Labels")


class ProfileEntry(NamedTuple):
    """One line of the profile list: the name, whether it is the active profile, and its
    data root ("" when it has none)."""
    name: str
    active: bool
    data_root: str = ""


@dataclass
class Task:
    """One task of a profile, as the group's task service starts it."""
    name: str = ""
    current_directory: str = ""
    error_file: str = ""
    executable: str = ""
    input_file: str = ""
    output_file: str = ""
    parameters: str = ""
    subsystem: str = ""
    affinity_label: str = ""
    priority_label: str = ""
    first_restart: int = 0
    last_restart: int = 0
    restart_interval: int = 0
    auto_restart: int = 0
    external: int = 0
    max_retries: int = 0
    retry_count: int = 0
    skip_during_startup: int = 0
    order: int = 0
    wait_for_init_time: int = 0
    processor_affinity: int = 0
    process_priority: int = 0

    def to_dict(self) -> dict[str, Any]:
        """The task in the JSON form (keys are the record's field names)."""
        return {key: getattr(self, attr) for attr, key, _, _ in _TASK_FIELDS}

    @classmethod
    def from_dict(cls, data: dict[str, Any], where: str = "Task") -> "Task":
        """A task from its JSON form; unknown keys, wrong types and values out of range
        raise :class:`tessel.InvalidProfile`."""
        return cls(**_fields_from(data, _TASK_FIELDS, where, ()))


@dataclass
class Role:
    """One role of the database access list (filled only when read with ``roles=True``)."""
    name: str
    identifier: str
    rights: int
    entry_word: int

    def to_dict(self) -> dict[str, Any]:
        """The role in the JSON form."""
        return {"Name": self.name, "Identifier": self.identifier, "Rights": self.rights,
                "EntryWord": self.entry_word}


@dataclass
class DatabaseProperties:
    """The database properties of a profile.

    ``acl`` is the stored access list; ``compliance_on`` is decoded by the library from
    ``compliance_key`` and is not stored; ``roles`` is None unless the profile was read with
    its roles.
    """
    acl: bytes = b""
    compliance_key: str = ""
    system_account: str = ""
    version: str = ""
    compliance_enable_time: int = 0
    maximum_point_count: int = 0
    group_number: int = 0
    audit_trail_generation: int = 0
    auto_start: int = 0
    process_priority_switch: int = 1
    compliance_on: int = 0
    roles: Optional[list[Role]] = None

    def to_dict(self) -> dict[str, Any]:
        """The properties in the JSON form."""
        out: dict[str, Any] = {"DatabaseACL": self.acl.hex()}
        out.update({key: getattr(self, attr) for attr, key, _, _ in _PROPERTY_FIELDS})
        out["ComplianceOn"] = self.compliance_on
        if self.roles is not None:
            out["Roles"] = [r.to_dict() for r in self.roles]
        return out

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> "DatabaseProperties":
        """The properties from their JSON form (derived keys are ignored)."""
        where = "DatabaseProperties"
        values = _fields_from(data, _PROPERTY_FIELDS, where, _PROPERTY_DERIVED + ("DatabaseACL",))
        acl = data.get("DatabaseACL", "")
        if not isinstance(acl, str):
            raise errors.InvalidProfile(f"{where}.DatabaseACL: expected hexadecimal text")
        if len(acl) % 2:
            raise errors.InvalidProfile(f"{where}.DatabaseACL: an odd number of digits")
        if acl.strip("0123456789abcdefABCDEF"):
            raise errors.InvalidProfile(f"{where}.DatabaseACL: not a hexadecimal digit")
        values["acl"] = bytes.fromhex(acl)
        return cls(**values)


@dataclass
class Profile:
    """A system profile: its name, locations, database properties and tasks.

    ``locations`` maps the seven location names (TSLDataRoot, TSLRepositoryData,
    QwirlCompressedSource, VireoDataRoot, TSLGroupFolder, TSLHistorianDataRoot,
    TSLHistoryShare) to their paths. ``active`` says, on a profile read, whether it is the
    active one; on a store, True makes it the active one. ``last_update`` (seconds since
    1970) is stamped by every store.
    """
    name: str = ""
    active: bool = False
    last_update: int = 0
    locations: dict[str, str] = field(
        default_factory=lambda: {name: "" for name in _lib.LOCATION_FIELDS})
    database: DatabaseProperties = field(default_factory=DatabaseProperties)
    tasks: list[Task] = field(default_factory=list)

    @property
    def version(self) -> str:
        """The product version of the profile's database properties (e.g. "17.0")."""
        return self.database.version

    @property
    def data_root(self) -> str:
        """The profile's data root (its TSLDataRoot location)."""
        return self.locations.get("TSLDataRoot", "")

    def to_dict(self) -> dict[str, Any]:
        """The JSON form of ``tessel profile show --json``: ``json.dumps`` of it is what that
        command prints (up to white space)."""
        return {"Name": self.name, "Active": self.active, "LastUpdate": self.last_update,
                "Locations": {name: self.locations.get(name, "")
                              for name in _lib.LOCATION_FIELDS},
                "DatabaseProperties": self.database.to_dict(),
                "Tasks": [t.to_dict() for t in self.tasks]}

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> "Profile":
        """A profile from the JSON form that ``tessel profile show --json`` prints.

        Missing keys take the values of an empty record; "LastUpdate" and the derived
        database properties are accepted and ignored. Unknown keys, values of the wrong type,
        numbers out of their field's range and text too long for its field raise
        :class:`tessel.InvalidProfile` naming the key.
        """
        if not isinstance(data, dict):
            raise errors.InvalidProfile("expected a JSON object")
        p = cls()
        for key, value in data.items():
            if key == "Name":
                p.name = _check_text(value, "profile.Name", _lib.NAME_SIZE)
            elif key == "Active":
                if not isinstance(value, bool):
                    raise errors.InvalidProfile("profile.Active: expected true or false")
                p.active = value
            elif key == "LastUpdate":
                pass  # every store stamps its own time
            elif key == "Locations":
                if not isinstance(value, dict):
                    raise errors.InvalidProfile("Locations: expected an object")
                for name, path in value.items():
                    if name not in _lib.LOCATION_FIELDS:
                        raise errors.InvalidProfile(f"Locations: unknown key '{name}'")
                    p.locations[name] = _check_text(path, f"Locations.{name}",
                                                    _lib.LOCATION_SIZE)
            elif key == "DatabaseProperties":
                p.database = DatabaseProperties.from_dict(value)
            elif key == "Tasks":
                if not isinstance(value, list):
                    raise errors.InvalidProfile("Tasks: expected an array")
                if len(value) > 4096:
                    raise errors.InvalidProfile("Tasks: more than 4096 tasks")
                p.tasks = [Task.from_dict(t, f"Tasks[{i}]") for i, t in enumerate(value)]
            else:
                raise errors.InvalidProfile(f"profile: unknown key '{key}'")
        return p

    def copy(self) -> "Profile":
        """A deep copy, e.g. to store a variant under another name."""
        roles = self.database.roles
        return dataclasses.replace(
            self, locations=dict(self.locations),
            database=dataclasses.replace(
                self.database, roles=None if roles is None else [dataclasses.replace(r)
                                                                 for r in roles]),
            tasks=[dataclasses.replace(t) for t in self.tasks])


def _check_text(value: Any, where: str, capacity: int) -> str:
    if not isinstance(value, str):
        raise errors.InvalidProfile(f"{where}: expected a text")
    try:
        _lib.to_bytes(value, where, capacity)
    except errors.InvalidArgument as e:
        raise errors.InvalidProfile(e.message) from None
    return value


def _check_number(value: Any, where: str, kind: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise errors.InvalidProfile(f"{where}: expected a whole number")
    low, high = _RANGES[kind]
    if not low <= value <= high:
        raise errors.InvalidProfile(f"{where}: out of range {low} to {high}")
    return value


def _fields_from(data: Any, table: list[tuple[str, str, str, int]], where: str,
                 ignored: tuple[str, ...]) -> dict[str, Any]:
    if not isinstance(data, dict):
        raise errors.InvalidProfile(f"{where}: expected an object")
    by_key = {key: (attr, kind, size) for attr, key, kind, size in table}
    out: dict[str, Any] = {}
    for key, value in data.items():
        if key in by_key:
            attr, kind, size = by_key[key]
            name = f"{where}.{key}"
            out[attr] = _check_text(value, name, size) if kind == "text" else \
                _check_number(value, name, kind)
        elif key not in ignored:
            raise errors.InvalidProfile(f"{where}: unknown key '{key}'")
    return out


# ---- conversion between the record and the Python form ----

def _from_record(r: _lib.Profile, roles: bool) -> Profile:
    db = r.DBProperties
    acl = b""
    if db.ACL.ACLBytes and db.ACL.ACLLength:
        acl = ctypes.string_at(db.ACL.ACLBytes, db.ACL.ACLLength)
    role_list: Optional[list[Role]] = None
    if roles:
        role_list = [Role(text(x.Name), text(x.Identifier), x.Rights, x.EntryWord)
                     for x in (db.ACL.Roles[i] for i in range(db.ACL.RoleCount if db.ACL.Roles
                                                              else 0))]
    props = DatabaseProperties(acl=acl, compliance_on=db.ComplianceOn, roles=role_list,
                               **{attr: text(getattr(db, key)) if kind == "text"
                                  else getattr(db, key)
                                  for attr, key, kind, _ in _PROPERTY_FIELDS})
    tasks = []
    for i in range(r.TaskCount if r.Tasks else 0):
        t = r.Tasks[i]
        tasks.append(Task(**{attr: text(getattr(t, key)) if kind == "text" else getattr(t, key)
                             for attr, key, kind, _ in _TASK_FIELDS}))
    return Profile(name=text(r.Name), active=r.ActiveRequested == 1, last_update=r.LastUpdate,
                   locations={n: text(getattr(r, n)) for n in _lib.LOCATION_FIELDS},
                   database=props, tasks=tasks)


def _to_record(p: Profile) -> tuple[_lib.Profile, list[Any]]:
    """The record of a profile and the Python-owned buffers it points to (keep them alive
    while the record is used; never FreeTSLProfile such a record)."""
    p = Profile.from_dict(p.to_dict())  # validates every field the same way as the JSON form
    r = _lib.Profile()
    keep: list[Any] = []
    r.Name = _lib.to_bytes(p.name, "profile.Name", _lib.NAME_SIZE)
    r.ActiveRequested = 1 if p.active else 0
    for n in _lib.LOCATION_FIELDS:
        setattr(r, n, _lib.to_bytes(p.locations.get(n, ""), f"Locations.{n}", _lib.LOCATION_SIZE))
    db = r.DBProperties
    for attr, key, kind, size in _PROPERTY_FIELDS:
        value = getattr(p.database, attr)
        setattr(db, key, _lib.to_bytes(value, key, size) if kind == "text" else value)
    if p.database.acl:
        acl = (ctypes.c_ubyte * len(p.database.acl)).from_buffer_copy(p.database.acl)
        keep.append(acl)
        db.ACL.ACLBytes = ctypes.cast(acl, ctypes.POINTER(ctypes.c_ubyte))
        db.ACL.ACLLength = len(p.database.acl)
    if p.tasks:
        tasks = (_lib.Task * len(p.tasks))()
        keep.append(tasks)
        for i, t in enumerate(p.tasks):
            for attr, key, kind, size in _TASK_FIELDS:
                value = getattr(t, attr)
                setattr(tasks[i], key,
                        _lib.to_bytes(value, key, size) if kind == "text" else value)
        r.Tasks = ctypes.cast(tasks, ctypes.POINTER(_lib.Task))
        r.TaskCount = len(p.tasks)
    return r, keep


def _name(name: str) -> bytes:
    return _lib.to_bytes(name, "profile name", _lib.NAME_SIZE)


def _list() -> tuple[list[ProfileEntry], int]:
    plist = _lib.ProfileList()
    try:
        check(_lib.fn("GetListOfTSLProfiles")(ctypes.byref(plist)), "cannot list the profiles")
        entries = [ProfileEntry(text(plist.Entries[i].Name), i == plist.ActiveIndex,
                                text(plist.Entries[i].TSLDataRoot))
                   for i in range(plist.Count if plist.Entries else 0)]
        return entries, plist.ActiveIndex
    finally:
        _lib.fn("FreeListOfTSLProfiles")(ctypes.byref(plist))


# ---- the operations ----

def profiles() -> list[ProfileEntry]:
    """The stored profiles in document order, as ``ProfileEntry(name, active, data_root)``.

    On a machine without a profiles document the first call creates it with its first
    profile.
    """
    return _list()[0]


def profile(name: Optional[str] = None, roles: bool = False) -> Profile:
    """One stored profile, by name (compared without regard to case), or the active one.

    The name in the result is the stored one. With ``roles`` the database access list's
    role table is read as well. Raises :class:`tessel.ProfileNotFound` when no profile has
    the name.
    """
    entries, active = _list()
    if name is None:
        if active < 0:
            # No active profile: the library's own answer says why.
            r = _lib.Profile()
            r.ActiveRequested = 1
            try:
                check(_lib.fn("GetTSLProfile")(ctypes.byref(r)), "cannot read the active profile")
            finally:
                _lib.fn("FreeTSLProfile")(ctypes.byref(r))
        name = entries[active].name
    r = _lib.Profile()
    r.Name = _name(name)
    r.ActiveRequested = 0
    # Read by name, never through the process's cache of the active profile, which the
    # library fills once and never refreshes.
    reader = _lib.fn("GetTSLProfileWithSentraRoles" if roles else "GetTSLProfile")
    try:
        check(reader(ctypes.byref(r)), f"cannot read profile '{name}'")
        p = _from_record(r, roles)
    finally:
        _lib.fn("FreeTSLProfile")(ctypes.byref(r))
    for e in entries:
        if e.name.lower() == p.name.lower():
            p.name = e.name
            break
    return p


def store_profile(p: Profile) -> None:
    """Stores a profile: adds it, or replaces the stored one of the same name (compared
    without regard to case; the stored letter case is kept). ``p.active`` True makes it the
    active profile. The profile's directories are created. An empty TSLHistoryShare is
    stored as TSLHistorianDataRoot + "\\arcs" and set so in ``p.locations``.
    """
    r, keep = _to_record(p)
    status = _lib.fn("SetTSLProfile")(ctypes.byref(r))
    p.locations["TSLHistoryShare"] = text(r.TSLHistoryShare)
    del keep
    check(status, f"cannot store profile '{p.name}'")


def activate_profile(name: str) -> None:
    """Makes the stored profile of this name the active one."""
    check(_lib.fn("SetActiveTSLProfile")(_name(name)), f"cannot activate profile '{name}'")


def rename_profile(old: str, new: str) -> None:
    """Renames a stored profile; the active profile stays active under its new name.
    Raises :class:`tessel.ProfileExists` when a profile already has the new name."""
    check(_lib.fn("RenameTSLProfile")(_name(old), _name(new)),
          f"cannot rename profile '{old}' to '{new}'")


def delete_profile(name: str) -> None:
    """Deletes a stored profile (not the active one: :class:`tessel.ActiveProfileError`)."""
    check(_lib.fn("DeleteTSLProfile")(_name(name)), f"cannot delete profile '{name}'")


def create_profile_directories(name: Optional[str] = None) -> None:
    """Creates the directories a profile names (the active profile without a name)."""
    p = profile(name)
    r, keep = _to_record(p)
    status = _lib.fn("CreateAllDirectoriesForTSLProfile")(ctypes.byref(r))
    del keep
    check(status, f"cannot create the directories of profile '{p.name}'")


def profile_file_path(shared: bool = True) -> str:
    """The path of the profiles document (with ``shared``, the cluster-shared one when the
    installation is shared)."""
    buffer = ctypes.create_string_buffer(4096)
    length = _lib.u32(len(buffer))
    check(_lib.fn("GetTSLProfileFilePath")(1 if shared else 0, buffer, ctypes.byref(length)),
          "cannot find the profiles document")
    return text(buffer.value)


def version_and_group() -> tuple[str, str]:
    """The installation's product version and group name, e.g. ("17.0", "group200")."""
    version = ctypes.create_string_buffer(64)
    group = ctypes.create_string_buffer(64)
    check(_lib.fn("GetTSLProfileTSLVersionAndGroupName")(version, 64, group, 64),
          "cannot read the installation's version and group")
    return text(version.value), text(group.value)
