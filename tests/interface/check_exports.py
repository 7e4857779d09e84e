#!/usr/bin/env python3
"""Checks the exported interface of the built libkez.so.

The dynamic symbol table of the library must hold exactly the names of the
export list: each function as a global text symbol (nm type T), each variable
as a global data symbol (B, D or R), every one bound to the library's version
node, and nothing else but the version node itself. The public header must
declare exactly the same names, functions as functions and variables as
extern variables, so that the list, the header and the library never drift
apart. Prints every difference and exits 1 when there is any.

usage: check_exports.py NM CC LIBRARY EXPORT_LIST HEADER VERSION_NODE
"""
import re
import subprocess
import sys

FUNCTION_TYPES = {"T"}
DATA_TYPES = {"B", "D", "R"}


def read_list(path):
    """The export list: name -> kind ('F' or 'V')."""
    names = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.fullmatch(r"([FV])\s+([A-Za-z_]\w*)", line)
            if not m:
                sys.exit(f"{path}:{number}: not a 'F name' or 'V name' line")
            if m.group(2) in names:
                sys.exit(f"{path}:{number}: {m.group(2)} is listed twice")
            names[m.group(2)] = m.group(1)
    return names


# What KEZ_EXPORT becomes under a GNU C compiler.
EXPORT_MARK = '__attribute__((visibility("default")))'


def read_header(cc, path):
    """The names the header marks KEZ_EXPORT: name -> kind ('F' or 'V').

    The header is read as the compiler sees it, so that declarations made
    by its lists (the endpoint settings of KEZ_IPC_TCP_PAIR_MAP) count."""
    text = subprocess.run([cc, "-E", "-P", "-std=c11", "-x", "c", path], check=True,
                          capture_output=True, text=True).stdout
    names = {}
    problems = []
    for m in re.finditer(re.escape(EXPORT_MARK) + r"([^;]*);", text):
        decl = " ".join(m.group(1).split())
        if re.search(r"\bextern\b", decl):
            v = re.search(r"([A-Za-z_]\w*)\s*(\[[^\]]*\]\s*)*$", decl)
            if not v or "(" in decl:
                problems.append(f"header: cannot read the variable in 'KEZ_EXPORT {decl};'")
                continue
            name, kind = v.group(1), "V"
        else:
            f_ = re.search(r"([A-Za-z_]\w*)\s*\(", decl)
            if not f_:
                problems.append(f"header: cannot read the function in 'KEZ_EXPORT {decl};'")
                continue
            name, kind = f_.group(1), "F"
        if name in names:
            problems.append(f"header: {name} is declared KEZ_EXPORT twice")
        names[name] = kind
    return names, problems


def read_library(nm, library):
    """The defined dynamic symbols: name -> (nm type, version or None)."""
    out = subprocess.run([nm, "-D", "--defined-only", "--with-symbol-versions", library],
                         check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 2:  # no address: only absolute symbols lack one
            fields.insert(0, "")
        if len(fields) != 3:
            sys.exit(f"unexpected nm line: {line!r}")
        _, kind, symbol = fields
        name, _, version = symbol.partition("@")
        version = version.lstrip("@") or None
        symbols.setdefault(name, []).append((kind, version, symbol))
    return symbols


def main(argv):
    if len(argv) != 7:
        sys.exit(__doc__)
    nm, cc, library, list_path, header_path, node = argv[1:]
    wanted = read_list(list_path)
    declared, problems = read_header(cc, header_path)
    symbols = read_library(nm, library)
    kind_name = {"F": "function", "V": "variable"}

    # The version node shows as one absolute symbol of its own name.
    node_entries = symbols.pop(node, [])
    if [k for k, _, _ in node_entries] != ["A"]:
        problems.append(f"library: no version node {node} (is the version script applied?)")

    missing = sorted(n for n in wanted if n not in symbols)
    for name in missing:
        problems.append(f"library: {kind_name[wanted[name]]} {name} is not exported")
    for name in sorted(symbols):
        entries = symbols[name]
        if name not in wanted:
            for kind, _, symbol in entries:
                problems.append(f"library: {symbol} (nm type {kind}) is exported but not listed")
            continue
        if len(entries) != 1:
            problems.append(f"library: {name} is exported {len(entries)} times: "
                            + ", ".join(s for _, _, s in entries))
            continue
        kind, version, symbol = entries[0]
        allowed = FUNCTION_TYPES if wanted[name] == "F" else DATA_TYPES
        if kind not in allowed:
            problems.append(f"library: {name} has nm type {kind}; a {kind_name[wanted[name]]} "
                            f"must be {'/'.join(sorted(allowed))}")
        if version != node:
            problems.append(f"library: {symbol} is not bound to {node}")

    for name in sorted(set(wanted) - set(declared)):
        problems.append(f"header: {name} is listed but not declared KEZ_EXPORT")
    for name in sorted(set(declared) - set(wanted)):
        problems.append(f"header: {name} is declared KEZ_EXPORT but not listed")
    for name in sorted(set(wanted) & set(declared)):
        if wanted[name] != declared[name]:
            problems.append(f"header: {name} is declared a {kind_name[declared[name]]} "
                            f"but listed as a {kind_name[wanted[name]]}")

    functions = sum(1 for k in wanted.values() if k == "F")
    print(f"{list_path}: {functions} functions, {len(wanted) - functions} variables")
    if problems:
        print(f"{len(problems)} difference(s); {len(missing)} listed name(s) not exported")
        for p in problems:
            print("  " + p)
        return 1
    print("the library and the header export exactly the listed names")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
