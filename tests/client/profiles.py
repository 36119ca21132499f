#!/usr/bin/env python3
"""A Python client through ctypes: reads the profile list, the active profile and one
environment variable, then exits normally. Usage: profiles.py LIBRARY (TSC_HOST_ROOT names an
initialised host root). Prints one line per result."""
import ctypes
import sys

NAME, LOCATION, RESERVED = 128, 1024, 128
TASK_SHORT, TASK_TEXT = 128, 1024


class RoleRights(ctypes.Structure):
    _fields_ = [("Name", ctypes.c_char * 64), ("Identifier", ctypes.c_char * 64),
                ("Rights", ctypes.c_uint32), ("EntryWord", ctypes.c_uint32)]


class DatabaseACL(ctypes.Structure):
    _fields_ = [("Labels", (ctypes.c_char * 32) * 32), ("LabelCount", ctypes.c_uint32),
                ("RoleCount", ctypes.c_int32), ("Roles", ctypes.POINTER(RoleRights)),
                ("ACLLength", ctypes.c_uint32), ("ACLBytes", ctypes.POINTER(ctypes.c_ubyte))]


class DBProperties(ctypes.Structure):
    _fields_ = [("ACL", DatabaseACL), ("System21CFR11Mode", ctypes.c_char * 87),
                ("TSLSystemAccount", ctypes.c_char * 128), ("TSLVersion", ctypes.c_char * 33),
                ("ComplianceOn", ctypes.c_int32), ("System21CFR11EnableTime", ctypes.c_int32),
                ("MaximumPointCount", ctypes.c_int32), ("GroupNumber", ctypes.c_int32),
                ("Audit_Trail_Generation", ctypes.c_int16), ("AutoStart", ctypes.c_int16),
                ("ProcessPrioritySwitch", ctypes.c_int16)]


class Task(ctypes.Structure):
    _fields_ = ([("Name", ctypes.c_char * TASK_SHORT)] +
                [(f, ctypes.c_char * TASK_TEXT) for f in
                 ("CurrentDirectory", "ErrorFile", "Executable", "InputFile", "OutputFile",
                  "Parameters")] +
                [(f, ctypes.c_char * TASK_SHORT) for f in
                 ("SubSystem", "AffinityLabel", "PriorityLabel")] +
                [(f, ctypes.c_uint32) for f in ("FirstRestart", "LastRestart", "RestartInterval")] +
                [(f, ctypes.c_int16) for f in
                 ("AutoRestart", "External", "MaxRetries", "RetryCount", "SkipDuringStartup",
                  "Order", "WaitForInitTime", "ProcessorAffinity", "ProcessPriority")])


class Profile(ctypes.Structure):
    _fields_ = ([("Name", ctypes.c_char * NAME), ("LastUpdate", ctypes.c_int32)] +
                [(f, ctypes.c_char * LOCATION) for f in
                 ("TSLDataRoot", "TSLRepositoryData", "QwirlCompressedSource", "VireoDataRoot",
                  "TSLGroupFolder", "TSLHistorianDataRoot", "TSLHistoryShare")] +
                [(f, ctypes.c_char * RESERVED) for f in ("Reserved1", "Reserved2", "Reserved3")] +
                [("ActiveRequested", ctypes.c_int32), ("DBProperties", DBProperties),
                 ("TaskCount", ctypes.c_int32), ("Tasks", ctypes.POINTER(Task))])


class ListEntry(ctypes.Structure):
    _fields_ = [("Name", ctypes.c_char * NAME), ("TSLDataRoot", ctypes.c_char * LOCATION)]


class ProfileList(ctypes.Structure):
    _fields_ = [("Count", ctypes.c_int32), ("ActiveIndex", ctypes.c_int32),
                ("Entries", ctypes.POINTER(ListEntry))]


def main():
    lib = ctypes.CDLL(sys.argv[1])
    lib.GetListOfTSLProfiles.argtypes = [ctypes.POINTER(ProfileList)]
    lib.GetListOfTSLProfiles.restype = ctypes.c_int32
    lib.FreeListOfTSLProfiles.argtypes = [ctypes.POINTER(ProfileList)]
    lib.GetTSLProfile.argtypes = [ctypes.POINTER(Profile)]
    lib.GetTSLProfile.restype = ctypes.c_int32
    lib.FreeTSLProfile.argtypes = [ctypes.POINTER(Profile)]
    lib.tsc_getenv.argtypes = [ctypes.c_char_p]
    lib.tsc_getenv.restype = ctypes.c_char_p

    plist = ProfileList()
    rc = lib.GetListOfTSLProfiles(ctypes.byref(plist))
    if rc != 0:
        print(f"GetListOfTSLProfiles failed: {rc}", file=sys.stderr)
        return 1
    names = [plist.Entries[i].Name.decode("latin-1") for i in range(plist.Count)]
    active = names[plist.ActiveIndex] if 0 <= plist.ActiveIndex < len(names) else ""
    lib.FreeListOfTSLProfiles(ctypes.byref(plist))
    print(f"profiles: {' '.join(names)} (active {active})")

    profile = Profile()
    profile.ActiveRequested = 1
    rc = lib.GetTSLProfile(ctypes.byref(profile))
    if rc != 0:
        print(f"GetTSLProfile failed: {rc}", file=sys.stderr)
        return 1
    tasks = [profile.Tasks[i].Name.decode("latin-1") for i in range(profile.TaskCount)]
    print(f"profile: {profile.Name.decode('latin-1')} version "
          f"{profile.DBProperties.TSLVersion.decode('latin-1')} tasks {' '.join(tasks)}")
    lib.FreeTSLProfile(ctypes.byref(profile))

    value = lib.tsc_getenv(b"TSL_DATA_ROOT")
    if not value:
        print("tsc_getenv(TSL_DATA_ROOT) gave nothing", file=sys.stderr)
        return 1
    print(f"TSL_DATA_ROOT={value.decode('latin-1')}")
    # The option variables are the process's own, found in the default scope.
    optind = ctypes.c_int.in_dll(ctypes.CDLL(None), "optind")
    print(f"optind={optind.value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
