#!/usr/bin/env python3
"""The shared library exports exactly the names its public headers declare with TSC_API:
no undeclared function, no C++ (mangled) name. Usage: check_exports.py LIBRARY INCLUDE_DIR"""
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

def exported_names(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            names.add(parts[-1].split("@")[0])
    return names

def main():
    library, include_dir = sys.argv[1], sys.argv[2]
    declared = declared_names(include_dir)
    exported = exported_names(library)
    # AddressSanitizer adds an exported "__odr_asan.NAME" indicator for each exported variable.
    stray = sorted(n for n in exported - declared
                   if n not in LINKER_SYMBOLS and not n.startswith("__odr_asan"))
    mangled = sorted(n for n in exported if n.startswith("_Z"))
    ok = True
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
