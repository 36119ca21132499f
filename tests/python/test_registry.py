"""The registry of the host root through tessel.registry: every value type both ways, the
errors and their codes, export and import."""
import pytest

import tessel
from tessel import registry
from conftest import tessel_cmd, tessel_json

KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\PyTest"

# Python value, the type tessel reports, the data tessel reports, the type argument of
# `tessel host reg set`, its data words.
TYPES = [
    ("caf\u00e9 \"q\" \\", "sz", "caf\u00e9 \"q\" \\", "sz", ["caf\u00e9 \"q\" \\"]),
    (registry.ExpandString("%SystemRoot%\\x"), "expand_sz", "%SystemRoot%\\x", "expand_sz",
     ["%SystemRoot%\\x"]),
    (4294967295, "dword", 4294967295, "dword", ["0xffffffff"]),
    (0, "dword", 0, "dword", ["0"]),
    (-5, "qword", 18446744073709551611, "qword", ["-5"]),
    (1 << 40, "qword", 1 << 40, "qword", [str(1 << 40)]),
    (b"\x00\x01\xfe", "binary", "0001fe", "binary", ["00,01,fe"]),
    (b"", "binary", "", "binary", [""]),
    (["one", "two"], "multi_sz", ["one", "two"], "multi_sz", ["one", "two"]),
]


@pytest.mark.parametrize("value, kind, data, set_type, words", TYPES)
def test_types_both_ways(value, kind, data, set_type, words):
    registry.set(KEY, "v", value)
    seen = tessel_json("host", "reg", "query", KEY, "v")["values"][0]
    assert (seen["type"], seen["data"]) == (kind, data)
    back = registry.query(KEY, "V")
    expected = value if not (isinstance(value, int) and value < 0) else value + (1 << 64)
    assert back == expected and type(back) is type(value)
    # A value the command set reads back with the same Python type.
    registry.delete(KEY, "v")
    tessel_cmd("host", "reg", "set", KEY, "w", set_type, *[w.encode("latin-1") for w in words])
    assert registry.query(KEY, "w") == expected
    assert type(registry.query(KEY)["w"]) is type(value)
    registry.delete(KEY)


def test_forced_types_and_defaults():
    registry.set(KEY, "n", "12", type="sz")
    registry.set(KEY, "e", "text", type=registry.REG_EXPAND_SZ)
    registry.set(KEY, "d", 7, type="qword")
    registry.set(KEY, "", "the default")
    values = registry.query(KEY)
    assert values == {"": "the default", "d": 7, "e": "text", "n": "12"}
    assert isinstance(values["e"], registry.ExpandString)
    assert registry.query(KEY, "@") == "the default"
    with pytest.raises(TypeError):
        registry.set(KEY, "x", 1.5)
    with pytest.raises(tessel.InvalidArgument):
        registry.set(KEY, "x", -1, type="dword")
    with pytest.raises(tessel.InvalidArgument):
        registry.set(KEY, "x", "\u20ac")
    with pytest.raises(tessel.InvalidArgument):
        registry.set(KEY, "x", "--help")  # a word the command would take as its own
    registry.delete(KEY)


def test_missing_keys_and_values_raise_with_code_2():
    for call in (lambda: registry.query(KEY + "\\Missing"),
                 lambda: registry.query("HKLM\\SOFTWARE\\Norvane\\Tessel", "NoSuchValue"),
                 lambda: registry.delete(KEY + "\\Missing"),
                 lambda: registry.export(KEY + "\\Missing")):
        with pytest.raises(tessel.RegistryNotFound) as info:
            call()
        assert info.value.code == 2
        assert isinstance(info.value, tessel.RegistryError)
        assert isinstance(info.value, LookupError)


def test_export_and_import():
    registry.set(KEY + "\\Sub", "a", "x")
    registry.set(KEY, "b", 5)
    text = registry.export(KEY)
    assert text.startswith("Windows Registry Editor Version 5.00")
    assert text == tessel_cmd("host", "reg", "export", KEY)
    registry.delete(KEY)
    assert registry.import_text(text) == []
    assert registry.query(KEY + "\\Sub", "a") == "x" and registry.query(KEY, "b") == 5
    # A bad line: strict changes nothing, lenient applies the rest and reports the line.
    bad = text + "\n[" + KEY + "]\n\"c\"=dword:1\nthis is no registry line\n"
    with pytest.raises(tessel.RegistryError):
        registry.import_text(bad.replace('"b"=dword:00000005', '"b"=dword:00000006'),
                             strict=True)
    assert registry.query(KEY, "b") == 5
    skipped = registry.import_text(bad.replace('"b"=dword:00000005', '"b"=dword:00000006'))
    assert len(skipped) == 1 and skipped[0].startswith("<stdin>:")
    assert registry.query(KEY, "b") == 6
    registry.delete(KEY)
