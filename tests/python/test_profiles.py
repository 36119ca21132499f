"""Profiles: the list, reads, the JSON form shared with `tessel profile`, stores, and the
errors of the profile operations."""
import copy
import json

import pytest

import tessel
from conftest import tessel_cmd, tessel_cmd_failure, tessel_json


def variant(name, root, active=False):
    """The active profile's JSON form under another name and data root."""
    d = tessel.profile().to_dict()
    d["Name"] = name
    d["Active"] = active
    for key, value in d["Locations"].items():
        d["Locations"][key] = value.replace("C:\\ProgramData\\Norvane\\Tessel", root, 1)
    return d


def without_time(d):
    d = copy.deepcopy(d)
    d.pop("LastUpdate")
    return d


def test_list_and_active_profile():
    entries = tessel.profiles()
    assert [e.name for e in entries if e.active] == ["TSLProfile1"]
    p = tessel.profile()
    assert (p.name, p.active, p.version) == ("TSLProfile1", True, "17.0")
    assert [t.name for t in p.tasks] == ["TSK_DBCLOCK", "TSK_TSH_PRIME", "TSK_ALARM"]
    assert p.locations["TSLDataRoot"] == p.data_root == entries[0].data_root
    # Read by name in another letter case: the stored name comes back.
    assert tessel.profile("tslprofile1").name == "TSLProfile1"


def test_to_dict_is_the_commands_json_form():
    assert tessel.profile().to_dict() == tessel_json("profile", "show")
    with_roles = tessel.profile(roles=True).to_dict()
    assert with_roles == tessel_json("profile", "show", "--roles")
    assert "Roles" in with_roles["DatabaseProperties"]
    # And json.dumps of it is what `tessel profile store` takes.
    assert tessel.Profile.from_dict(with_roles).to_dict()["Name"] == "TSLProfile1"


def test_round_trip_through_store():
    d = variant("PyRoundTrip", "C:\\PyRoundTrip")
    d["Tasks"][2]["Parameters"] = "-x caf\u00e9 \"quoted\""
    d["Tasks"][1]["ProcessorAffinity"] = -1
    d["Tasks"][2]["RestartInterval"] = 4294967295
    d["DatabaseProperties"]["MaximumPointCount"] = 123456
    tessel.store_profile(tessel.Profile.from_dict(d))
    try:
        back = tessel.profile("PyRoundTrip")
        # A new profile's clock task gets its own snapshot file in its parameters.
        assert 'SNAPSHOT="C:\\PyRoundTrip\\' in back.tasks[0].parameters
        back.tasks[0].parameters = d["Tasks"][0]["Parameters"]
        assert without_time(back.to_dict()) == without_time(d)
        # Stored again, the existing profile is exactly what was stored.
        tessel.store_profile(tessel.Profile.from_dict(d))
        assert without_time(tessel.profile("PyRoundTrip").to_dict()) == without_time(d)
        # The command reads exactly what Python stored, and the other way round.
        assert without_time(tessel_json("profile", "show", "PyRoundTrip")) == without_time(d)
        d["Tasks"][2]["Parameters"] = "changed by the command"
        tessel_cmd("profile", "store", "-", stdin=json.dumps(d))
        assert tessel.profile("pyroundtrip").tasks[2].parameters == "changed by the command"
        assert not tessel.profile("PyRoundTrip").active
    finally:
        tessel.delete_profile("PyRoundTrip")
    assert "PyRoundTrip" not in [e.name for e in tessel.profiles()]


def test_activate_rename_delete_and_the_active_profile_is_read_fresh():
    tessel.store_profile(tessel.Profile.from_dict(variant("PyOther", "C:\\PyOther")))
    try:
        # (A rename moves the active mark only when the old name is given in the letter
        # case the activation wrote.)
        tessel.activate_profile("PyOther")
        # The library caches the first active profile of a process; tessel.profile() does
        # not go through that cache.
        assert tessel.profile().name == "PyOther"
        tessel.rename_profile("PyOther", "PyRenamed")
        assert tessel.profile().name == "PyRenamed"
        assert [e.name for e in tessel.profiles() if e.active] == ["PyRenamed"]
    finally:
        tessel.activate_profile("TSLProfile1")
        for name in ("PyRenamed", "PyOther"):
            if name in [e.name for e in tessel.profiles()]:
                tessel.delete_profile(name)
    assert tessel.profile().name == "TSLProfile1"


def library_message(code):
    return tessel_json("error", str(code))["message"]


@pytest.mark.parametrize("call, error, code", [
    (lambda: tessel.profile("NoSuchProfile"), tessel.ProfileNotFound, -2129),
    (lambda: tessel.activate_profile("NoSuchProfile"), tessel.ProfileNotFound, -2157),
    (lambda: tessel.rename_profile("NoSuchProfile", "X"), tessel.ProfileNotFound, -2165),
    (lambda: tessel.delete_profile("NoSuchProfile"), tessel.ProfileNotFound, -2174),
    (lambda: tessel.delete_profile("TSLProfile1"), tessel.ActiveProfileError, -2171),
    (lambda: tessel.rename_profile("TSLProfile1", "tslprofile1"), tessel.ProfileExists, -2164),
    (lambda: tessel.activate_profile(""), tessel.TesselError, -2099),
    (lambda: tessel.store_profile(tessel.Profile(name="Empty")), tessel.TesselError, -2225),
])
def test_errors_carry_the_library_status_and_message(call, error, code):
    with pytest.raises(error) as info:
        call()
    assert isinstance(info.value, tessel.TesselError)
    assert info.value.code == code
    assert info.value.message == library_message(code)
    assert str(code) in str(info.value)


def test_store_without_tasks_and_a_duplicate_data_root():
    d = variant("PyNoTasks", "C:\\PyNoTasks")
    d["Tasks"] = []
    with pytest.raises(tessel.TesselError) as info:
        tessel.store_profile(tessel.Profile.from_dict(d))
    assert info.value.code == -2227
    d = variant("PyDuplicate", "C:\\ProgramData\\Norvane\\Tessel")
    with pytest.raises(tessel.TesselError) as info:
        tessel.store_profile(tessel.Profile.from_dict(d))
    assert info.value.code == -2275
    assert [e.name for e in tessel.profiles()] == ["TSLProfile1"]


@pytest.mark.parametrize("change, fragment", [
    (lambda d: d.update(Extra=1), "unknown key 'Extra'"),
    (lambda d: d.update(Name=5), "profile.Name: expected a text"),
    (lambda d: d.update(Name="x" * 128), "longer than 127"),
    (lambda d: d.update(Name="\u20ac"), "U+00FF"),
    (lambda d: d.update(Active="yes"), "expected true or false"),
    (lambda d: d["Locations"].update(Elsewhere="C:\\"), "Locations: unknown key"),
    (lambda d: d["Tasks"][0].update(Order=40000), "Tasks[0].Order: out of range"),
    (lambda d: d["Tasks"][0].update(FirstRestart=-1), "out of range 0 to 4294967295"),
    (lambda d: d["Tasks"][1].update(External=True), "Tasks[1].External: expected a whole"),
    (lambda d: d["DatabaseProperties"].update(DatabaseACL="abc"), "odd number"),
    (lambda d: d["DatabaseProperties"].update(DatabaseACL="zz"), "not a hexadecimal"),
    (lambda d: d.update(Tasks={}), "Tasks: expected an array"),
])
def test_from_dict_refuses_what_the_command_refuses(change, fragment, tmp_path):
    d = tessel.profile().to_dict()
    change(d)
    with pytest.raises(tessel.InvalidProfile) as info:
        tessel.Profile.from_dict(d)
    assert fragment in str(info.value)
    assert isinstance(info.value, ValueError)
    # `tessel profile store` refuses the same document.
    path = tmp_path / "p.json"
    path.write_text(json.dumps(d))
    assert "tessel:" in tessel_cmd_failure("profile", "store", str(path))


def test_derived_keys_are_accepted_and_ignored():
    d = tessel.profile(roles=True).to_dict()
    d["DatabaseProperties"]["ComplianceOn"] = 1
    d["DatabaseProperties"]["Labels"] = []
    p = tessel.Profile.from_dict(d)
    assert p.database.compliance_on == 0 and p.database.roles is None
