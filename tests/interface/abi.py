#!/usr/bin/env python3
"""The ABI of libkez.so as abidw describes it, and its check against the
baseline kept in the repository.

  abi.py dump  ABIDW LIBRARY SOURCE_DIR OUT
  abi.py check ABIDW ABIDIFF LIBRARY SOURCE_DIR BASELINE OUT

Only the public interface counts: abidw reads the library's debug
information (the build must carry -g), keeps the exported functions and
variables and the types reachable from them, and drops every type that is
not defined in SOURCE_DIR/include. Source locations, compilation
directories and DT_NEEDED entries are left out, and source paths are made
relative to SOURCE_DIR, so that the description depends only on the
interface and not on where or how the tree was checked out.

check dumps the built library to OUT and compares it with BASELINE through
abidiff. Every difference fails: a changed record layout, type or signature,
and also an added or removed function or variable. Additions are not let
through on purpose: the exported interface is a fixed list, so a new name
is a deliberate change of it, made together with a new baseline.
"""
import os
import subprocess
import sys


def dump(abidw, library, source_dir, out):
    source_dir = os.path.realpath(source_dir)
    result = subprocess.run(
        [abidw, "--headers-dir", os.path.join(source_dir, "include"),
         "--exported-interfaces-only", "--drop-private-types",
         "--no-corpus-path", "--no-comp-dir-path", "--no-show-locs", "--no-elf-needed",
         library], capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit(f"abidw failed on {library} (exit {result.returncode})")
    text = result.stdout.replace(f"path='{source_dir}/", "path='")
    if "<function-decl " not in text:
        sys.exit(f"abidw found no function declarations in {library}: "
                 "is it built with debug information (-g)?")
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)


def check(abidw, abidiff, library, source_dir, baseline, out):
    dump(abidw, library, source_dir, out)
    result = subprocess.run([abidiff, baseline, out], capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    if result.returncode != 0:
        print(f"abidiff exit {result.returncode}: the ABI of {library} differs from {baseline}.")
        print("If the change is deliberate, regenerate the baseline with `make abi-baseline`"
              " and commit it.")
        return 1
    print(f"the ABI of {library} matches {baseline}")
    return 0


def main(argv):
    if len(argv) == 6 and argv[1] == "dump":
        dump(*argv[2:])
        return 0
    if len(argv) == 8 and argv[1] == "check":
        return check(*argv[2:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
