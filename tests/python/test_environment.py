"""The environment table: lookups, the process environment's precedence, iteration,
expansion and logical paths."""
import os

import pytest

import tessel
from conftest import run_python, tessel_json


def test_lookup_matches_the_command():
    expected = tessel_json("env", "TSL_DATA_ROOT", "ORBIS_GROUP_NAME")
    assert tessel.env["TSL_DATA_ROOT"] == expected["TSL_DATA_ROOT"]
    assert tessel.env["orbis_group_name"] == "group200"
    assert tessel.env.get("NO_SUCH_VARIABLE") is None
    with pytest.raises(KeyError):
        tessel.env["NO_SUCH_VARIABLE"]
    with pytest.raises(KeyError):
        tessel.env["caf\u20ac"]
    assert "TSL_DATA_ROOT" in tessel.env and "NO_SUCH_VARIABLE" not in tessel.env


def test_iteration_goes_over_the_table():
    names = list(tessel.env)
    assert names[:3] == ["KESTRELROOT", "TESSEL_VERSION", "ORBIS_GROUP_NAME"]
    assert len(tessel.env) == len(names) > 3
    assert "TSL_DATA_ROOT" in names
    table = dict(tessel.env)
    assert table["TESSEL_VERSION"] == "17.0"
    with pytest.raises(TypeError):
        tessel.env["X"] = "y"  # read only


def test_the_process_environment_wins():
    code = ("import tessel; print(tessel.env['TSL_DATA_ROOT']); "
            "print(tessel.expand('%tsl_data_root%'))")
    env = dict(os.environ, TSL_DATA_ROOT="D:\\FromTheEnvironment")
    done = run_python(code, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["D:\\FromTheEnvironment"] * 2


def test_expand_and_logical_path():
    root = tessel.env["TSL_DATA_ROOT"]
    assert tessel.expand("%TSL_DATA_ROOT%\\x %UNDEFINED_NAME%") == root + "\\x UNDEFINED_NAME"
    assert tessel.expand("") == ""
    long = "%TSL_DATA_ROOT%" * 500  # larger than the first buffer
    assert tessel.expand(long) == root * 500
    assert tessel.logical_path("$TSL_DATA_ROOT/a\\b") == root.replace("\\", "/") + "/a/b"
    assert tessel.logical_path("plain\\path") == "plain/path"
    assert tessel.logical_path("$UNDEFINED_NAME") == ""
    with pytest.raises(tessel.TesselError) as info:
        tessel.logical_path("$TSL_DATA_ROOT/" + "x" * 300)
    assert info.value.code is not None
    with pytest.raises(tessel.InvalidArgument):
        tessel.expand("nul\0inside")
