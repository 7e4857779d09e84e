#!/usr/bin/env python3
"""Checks the exported interface of the built libkez++.so.

The dynamic symbol table of the library must hold exactly the names of its
export list (cmake/exports-cxx.txt), as the demangler spells them, each
defined once per symbol (a constructor or destructor may come as its two
forms, which demangle alike), every one bound to the library's version node,
and nothing else but the version node itself: no inline function of the
headers, no template instance, none of the C library's names. Prints every
difference and exits 1 when there is any.

usage: check_cxx_exports.py NM LIBRARY EXPORT_LIST VERSION_NODE [MARK=TEXT...]

Each MARK=TEXT stands for what the list writes @MARK@ (the spelling of a
type that differs between targets).
"""
import subprocess
import sys


def read_list(path, marks):
    names = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            for mark, text in marks.items():
                line = line.replace("@" + mark + "@", text)
            if "@" in line:
                sys.exit(f"{path}:{number}: a mark that no MARK=TEXT gives: {line}")
            if not line.startswith("kez::"):
                sys.exit(f"{path}:{number}: not a name in the namespace kez")
            if line in names:
                sys.exit(f"{path}:{number}: {line} is listed twice")
            names.append(line)
    return names


def read_library(nm, library):
    """The defined dynamic symbols, demangled: name -> [(nm type, version)]."""
    out = subprocess.run([nm, "-D", "-C", "--defined-only", "--with-symbol-versions", library],
                         check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split(" ", 2)
        if len(fields) != 3:
            sys.exit(f"unexpected nm line: {line!r}")
        _, kind, symbol = fields
        name, _, version = symbol.rpartition("@")
        if not name:  # no version: the whole text is the name
            name, version = symbol, ""
        symbols.setdefault(name.rstrip("@"), []).append((kind, version))
    return symbols


def main(argv):
    if len(argv) < 5:
        sys.exit(__doc__)
    nm, library, list_path, node = argv[1:5]
    marks = dict(arg.split("=", 1) for arg in argv[5:])
    wanted = read_list(list_path, marks)
    symbols = read_library(nm, library)
    problems = []
    if [k for k, _ in symbols.pop(node, [])] != ["A"]:
        problems.append(f"no version node {node} (is the version script applied?)")
    for name in wanted:
        if name not in symbols:
            problems.append(f"{name} is listed but not exported")
    for name, entries in sorted(symbols.items()):
        if name not in wanted:
            problems.append(f"{name} (nm type {entries[0][0]}) is exported but not listed")
            continue
        for kind, version in entries:
            if version != node:
                problems.append(f"{name} is bound to '{version}', not {node}")
            if kind not in {"T", "u", "R", "D", "B", "V", "W"}:
                problems.append(f"{name} has nm type {kind}")
    print(f"{list_path}: {len(wanted)} names")
    if problems:
        print(f"{len(problems)} difference(s)")
        for p in problems:
            print("  " + p)
        return 1
    print("libkez++ exports exactly the listed names")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
