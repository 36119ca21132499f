#!/usr/bin/env python3
"""The shared library exports exactly the names its public headers declare with TSC_API:
no undeclared function, no C++ (mangled) name, and every one under the version node of the
linker script (LIBTSC_1). Usage: check_exports.py LIBRARY INCLUDE_DIR [VERSION_SCRIPT]"""
import pathlib
import re
import subprocess
import sys

# Symbols the static linker itself may define in any shared object.
LINKER_SYMBOLS = {"_init", "_fini", "_edata", "_end", "__bss_start"}

def declared_names(include_dir):
    names = set()
    for header in sorted(pathlib.Path(include_dir).glob("*.h")):
        text = header.read_text()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        for decl in re.findall(r"\bTSC_API\b([^;{]*)", text):
            decl = decl.strip()
            if "#define" in decl:
                continue
            # A function pointer item "(*name)", a function "name(", or a data item whose
            # name is the last identifier (before any "[").
            m = re.search(r"\(\s*\*\s*([A-Za-z_]\w*)\s*\)", decl)
            if m is None:
                m = re.match(r"[^(]*?\b([A-Za-z_]\w*)\s*\(", decl)
            if m is None:
                m = re.search(r"\b([A-Za-z_]\w*)\s*(\[[^\]]*\]\s*)*$", decl)
            if m:
                names.add(m.group(1))
    return names

def version_node(script):
    """The one version node that the linker script defines."""
    text = re.sub(r"/\*.*?\*/", " ", pathlib.Path(script).read_text(), flags=re.S)
    nodes = re.findall(r"([A-Za-z_][\w.]*)\s*\{", text)
    return nodes

def exported_symbols(library):
    """(name, version) of every defined dynamic symbol; version "" when it has none. The
    absolute symbol that names a version node comes back with its own name as version."""
    out = subprocess.run(["nm", "-D", "--defined-only", "--with-symbol-versions", library],
                         check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            name, _, version = parts[-1].partition("@")
            symbols.append((name, version.lstrip("@"), parts[-2]))
    return symbols

def main():
    library, include_dir = sys.argv[1], sys.argv[2]
    declared = declared_names(include_dir)
    symbols = exported_symbols(library)
    ok = True
    nodes = version_node(sys.argv[3]) if len(sys.argv) > 3 else []
    if len(sys.argv) > 3 and len(nodes) != 1:
        print("the linker script defines", len(nodes), "version nodes:", *nodes)
        ok = False
    # The node itself is an absolute symbol of its own name.
    node_names = {n for n, _, kind in symbols if kind == "A"}
    if nodes and node_names != set(nodes):
        print("version nodes in the library:", *sorted(node_names), "expected:", *nodes)
        ok = False
    exported = {n for n, _, kind in symbols if kind != "A"}
    if nodes:
        unversioned = sorted(n for n, v, kind in symbols
                             if kind != "A" and v != nodes[0] and n not in LINKER_SYMBOLS
                             and not n.startswith("__odr_asan"))
        if unversioned:
            print(f"exported outside {nodes[0]}:", *unversioned, sep="\n  ")
            ok = False
    # AddressSanitizer adds an exported "__odr_asan.NAME" indicator for each exported variable.
    stray = sorted(n for n in exported - declared
                   if n not in LINKER_SYMBOLS and not n.startswith("__odr_asan"))
    mangled = sorted(n for n in exported if n.startswith("_Z"))
    if mangled:
        print("C++ names exported:", *mangled, sep="\n  ")
        ok = False
    if stray:
        print("exported but not declared in include/:", *stray, sep="\n  ")
        ok = False
    if not declared:
        print("no TSC_API declaration found under", include_dir)
        ok = False
    print(f"{len(exported)} exported symbols, {len(declared)} declared names")
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main())
