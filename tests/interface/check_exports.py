#!/usr/bin/env python3
"""Checks the exported interface of a built shared library against its list.

The dynamic symbol table of the library must hold exactly the names of its
export list, every one bound to the library's version node, and nothing
else but the version node itself: no inline function of the headers, no
template instance, none of the C library's names. Prints every difference
and exits 1 when there is any.

The list is read as cmake/exports.cmake reads it. A C list (libkez.so,
cmake/exports.txt) gives each name's kind: a function must be a global text
symbol (nm type T), a variable a global data symbol (B, D or R), each
defined once; with --header, the public header must declare exactly the
same names, functions as functions and variables as extern variables, so
that the list, the header and the library never drift apart. A C++ list
(--cxx: libkez++.so, cmake/exports-cxx.txt) gives each name as the
demangler spells it; a constructor or destructor may come as its two forms,
which demangle alike. Each --mark MARK=TEXT stands for what a C++ list
writes @MARK@ (the spelling of a type that differs between targets).

usage: check_exports.py --nm NM --list LIST --node VERSION_NODE
                        [--cxx] [--mark MARK=TEXT]... [--header HEADER --cc CC] LIBRARY
"""
import argparse
import re
import subprocess
import sys

# The nm types each kind of name may have.
KINDS = {
    "F": {"T"},
    "V": {"B", "D", "R"},
    # A C++ name: its list does not say which kind it is.
    None: {"T", "u", "R", "D", "B", "V", "W"},
}
KIND_NAME = {"F": "function", "V": "variable", None: "name"}


def read_list(path, cxx, marks):
    """The export list: name -> kind ('F', 'V', or None for a C++ name)."""
    names = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if cxx:
                for mark, text in marks.items():
                    line = line.replace("@" + mark + "@", text)
                if "@" in line:
                    sys.exit(f"{path}:{number}: a mark that no --mark gives: {line}")
                if not line.startswith("kez::"):
                    sys.exit(f"{path}:{number}: not a name in the namespace kez")
                name, kind = line, None
            else:
                m = re.fullmatch(r"([FV])\s+([A-Za-z_]\w*)", line)
                if not m:
                    sys.exit(f"{path}:{number}: not a 'F name' or 'V name' line")
                kind, name = m.groups()
            if name in names:
                sys.exit(f"{path}:{number}: {name} is listed twice")
            names[name] = kind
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


# An nm line: the address (none for some absolute symbols), the type, and
# the symbol with its version; a demangled C++ name holds spaces.
NM_LINE = re.compile(r"\s*([0-9a-fA-F]*)\s+(\S) (.+)")


def read_library(nm, library, demangle):
    """The defined dynamic symbols: name -> [(nm type, version, symbol)]."""
    out = subprocess.run([nm, "-D", "--defined-only", "--with-symbol-versions"]
                         + (["-C"] if demangle else []) + [library],
                         check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        m = NM_LINE.fullmatch(line)
        if not m:
            sys.exit(f"unexpected nm line: {line!r}")
        _, kind, symbol = m.groups()
        name, _, version = symbol.rpartition("@")
        if not name:  # no version: the whole text is the name
            name, version = symbol, ""
        symbols.setdefault(name.rstrip("@"), []).append((kind, version, symbol))
    return symbols


def main(argv):
    p = argparse.ArgumentParser(usage=__doc__.rsplit("usage: ", 1)[1])
    p.add_argument("--nm", required=True)
    p.add_argument("--list", required=True)
    p.add_argument("--node", required=True)
    p.add_argument("--cxx", action="store_true")
    p.add_argument("--mark", action="append", default=[])
    p.add_argument("--header")
    p.add_argument("--cc")
    p.add_argument("library")
    args = p.parse_args(argv[1:])
    if args.header and (not args.cc or args.cxx):
        p.error("--header goes with --cc, for a C list")
    marks = dict(mark.split("=", 1) for mark in args.mark)
    wanted = read_list(args.list, args.cxx, marks)
    symbols = read_library(args.nm, args.library, args.cxx)
    declared, problems = read_header(args.cc, args.header) if args.header else ({}, [])
    node = args.node

    # The version node shows as one absolute symbol of its own name.
    if [k for k, _, _ in symbols.pop(node, [])] != ["A"]:
        problems.append(f"library: no version node {node} (is the version script applied?)")

    missing = [n for n in wanted if n not in symbols]
    for name in missing:
        kind = f"{KIND_NAME[wanted[name]]} " if wanted[name] else ""
        problems.append(f"library: {kind}{name} is listed but not exported")
    for name, entries in sorted(symbols.items()):
        if name not in wanted:
            for kind, _, symbol in entries:
                problems.append(f"library: {symbol} (nm type {kind}) is exported but not listed")
            continue
        kind_of = wanted[name]
        # A C name is one symbol; a C++ constructor or destructor may be two.
        if kind_of is not None and len(entries) != 1:
            problems.append(f"library: {name} is exported {len(entries)} times: "
                            + ", ".join(s for _, _, s in entries))
            continue
        for kind, version, symbol in entries:
            if kind not in KINDS[kind_of]:
                problems.append(f"library: {name} has nm type {kind}; a {KIND_NAME[kind_of]} "
                                f"must be {'/'.join(sorted(KINDS[kind_of]))}")
            if version != node:
                problems.append(f"library: {symbol} is not bound to {node}")

    if args.header:
        for name in sorted(set(wanted) - set(declared)):
            problems.append(f"header: {name} is listed but not declared KEZ_EXPORT")
        for name in sorted(set(declared) - set(wanted)):
            problems.append(f"header: {name} is declared KEZ_EXPORT but not listed")
        for name in sorted(set(wanted) & set(declared)):
            if wanted[name] != declared[name]:
                problems.append(f"header: {name} is declared a {KIND_NAME[declared[name]]} "
                                f"but listed as a {KIND_NAME[wanted[name]]}")

    if args.cxx:
        print(f"{args.list}: {len(wanted)} names")
    else:
        functions = sum(1 for k in wanted.values() if k == "F")
        print(f"{args.list}: {functions} functions, {len(wanted) - functions} variables")
    if problems:
        print(f"{len(problems)} difference(s); {len(missing)} listed name(s) not exported")
        for problem in problems:
            print("  " + problem)
        return 1
    print(f"{args.library} exports exactly the listed names"
          + (", and the header declares exactly them" if args.header else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
