#!/usr/bin/env python3
"""The ABI of libkez as the baseline in abi/ records it, and its check.

  abi.py dump  --abidw A --cc CC --source-dir S --library L --probe P
               [--cxx-library X] --out-dir D
  abi.py check --abidw A --abidiff B --cc CC --source-dir S --library L --probe P
               [--cxx-library X] --baseline-dir BASE --out-dir D

Three descriptions make up the ABI, each written to a file of its own:

  libkez.abi     abidw's description of libkez.so: the exported functions
                 and variables, their signatures and every type reachable
                 from them, records with their layouts.
  kez-enums.abi  abidw's description of the header probe P, a small shared
                 object that holds one variable of each enumeration of
                 kez.h, so that the enumerators and their values (the status
                 codes among them) are recorded too; no function takes them
                 by type, so libkez.so alone never shows them.
  kez-macros.txt every macro of kez.h whose name starts with KEZ, as the C
                 preprocessor defines it: the flag words, protocol bits and
                 frame limits that only exist as macros.
  libkez++.abi   abidw's description of X, libkez++.so, the C++ layer's
                 library: its exported members and the layouts of the
                 classes they take and return (kez::connection,
                 kez::listener, kez::result), and of the standard library's
                 types inside them.

Only the public interface counts: abidw reads the debug information (the
build must carry -g), keeps exported declarations and the types reachable
from them, and drops every type not defined under S/include. Source
locations, compilation directories and DT_NEEDED entries are left out and
source paths are made relative to S, so that the description depends only on
the interface, not on where the tree was checked out.

check writes the current descriptions to D and compares each with its
baseline. A build for another machine of the same data model (arm64 or
s390x beside the x86-64 baseline) is compared on its declarations and types:
the architecture that abidw records is taken as the baseline's, and every
other difference counts. Every difference fails: a changed record layout, type, signature,
enumerator or macro, and also an added or removed function, variable or
constant. Additions are not let through on purpose: the exported interface
is a fixed list, so a new name is a deliberate change, made together with a
new baseline (`make abi-baseline`).
"""
import argparse
import difflib
import os
import re
import subprocess
import sys

ABIDW_OPTIONS = ["--exported-interfaces-only", "--drop-private-types", "--no-corpus-path",
                 "--no-comp-dir-path", "--no-show-locs", "--no-elf-needed"]


def abidw(tool, binary, source_dir, out, units_by_name=False):
    result = subprocess.run([tool, "--headers-dir", os.path.join(source_dir, "include"),
                             *ABIDW_OPTIONS, binary], capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit(f"abidw failed on {binary} (exit {result.returncode})")
    # Translation units by their path in the source tree, or by their file
    # name alone when they are generated in the build tree (the probe).
    def unit_path(m):
        path = m.group(2)
        if units_by_name:
            path = os.path.basename(path)
        elif path.startswith(source_dir + "/"):
            path = path[len(source_dir) + 1:]
        else:
            path = os.path.basename(path)
        return f"{m.group(1)}path='{path}'"
    text = re.sub(r"(<abi-instr [^>]*?)path='([^']*)'", unit_path, result.stdout)
    if "<type-decl " not in text:
        sys.exit(f"abidw found no types in {binary}: is it built with debug information (-g)?")
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


def macros(cc, source_dir, out):
    header = os.path.join(source_dir, "include", "kez.h")
    result = subprocess.run([cc, "-E", "-dM", "-x", "c", header],
                            capture_output=True, text=True, check=True)
    lines = sorted(line for line in result.stdout.splitlines()
                   if line.startswith("#define KEZ"))
    # A list macro (KEZ_STATUS_MAP) comes as one long line: one entry a line
    # keeps its differences readable.
    text = "\n".join(re.sub(r"\) X\(", ")\n    X(", line) for line in lines)
    with open(out, "w", encoding="utf-8") as f:
        f.write(text + "\n")


def dump(args, out_dir):
    source_dir = os.path.realpath(args.source_dir)
    os.makedirs(out_dir, exist_ok=True)
    abidw(args.abidw, args.library, source_dir, os.path.join(out_dir, "libkez.abi"))
    abidw(args.abidw, args.probe, source_dir, os.path.join(out_dir, "kez-enums.abi"),
          units_by_name=True)
    macros(args.cc, source_dir, os.path.join(out_dir, "kez-macros.txt"))
    if args.cxx_library:
        abidw(args.abidw, args.cxx_library, source_dir, os.path.join(out_dir, "libkez++.abi"))


ARCHITECTURE = re.compile(r"architecture='([^']*)'")


def same_architecture(baseline, current):
    """Rewrites |current|'s recorded architecture as |baseline|'s; says so."""
    with open(baseline, encoding="utf-8") as f:
        theirs = ARCHITECTURE.search(f.read())
    with open(current, encoding="utf-8") as f:
        text = f.read()
    ours = ARCHITECTURE.search(text)
    if not theirs or not ours or theirs.group(1) == ours.group(1):
        return
    print(f"{os.path.basename(current)}: {ours.group(1)} compared with the baseline's "
          f"{theirs.group(1)} on declarations and types")
    with open(current, "w", encoding="utf-8") as f:
        f.write(text.replace(ours.group(0), theirs.group(0), 1))


def check(args):
    dump(args, args.out_dir)
    failed = []
    described = ["libkez.abi", "kez-enums.abi"] + (["libkez++.abi"] if args.cxx_library else [])
    for name in described:
        baseline = os.path.join(args.baseline_dir, name)
        current = os.path.join(args.out_dir, name)
        same_architecture(baseline, current)
        result = subprocess.run([args.abidiff, baseline, current], capture_output=True, text=True)
        sys.stdout.write(result.stdout)
        sys.stderr.write(result.stderr)
        if result.returncode != 0:
            print(f"abidiff exit {result.returncode}: {current} differs from {baseline}")
            failed.append(name)
    baseline = os.path.join(args.baseline_dir, "kez-macros.txt")
    current = os.path.join(args.out_dir, "kez-macros.txt")
    with open(baseline, encoding="utf-8") as f:
        old = f.readlines()
    with open(current, encoding="utf-8") as f:
        new = f.readlines()
    if old != new:
        sys.stdout.writelines(difflib.unified_diff(old, new, baseline, current))
        failed.append("kez-macros.txt")
    if failed:
        print(f"the ABI differs from the baseline in {args.baseline_dir}: {', '.join(failed)}.")
        print("If the change is deliberate, regenerate the baseline with `make abi-baseline`"
              " and commit it.")
        return 1
    print(f"the ABI matches the baseline in {args.baseline_dir}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("command", choices=["dump", "check"])
    parser.add_argument("--abidw", required=True)
    parser.add_argument("--abidiff")
    parser.add_argument("--cc", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--cxx-library")
    parser.add_argument("--baseline-dir")
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args()
    if args.command == "dump":
        dump(args, args.out_dir)
        return 0
    if not args.abidiff or not args.baseline_dir:
        parser.error("check needs --abidiff and --baseline-dir")
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
