#!/usr/bin/env python3
"""The C++ code of the README and the guides compiles as it is shown.

usage: readme_cxx.py SOURCE_DIR CXX INCLUDE_DIR

Every ```cpp block of SOURCE_DIR/README.md and of the guides under
SOURCE_DIR/docs is a whole program: each is compiled on its own as C++20
against the headers of INCLUDE_DIR, warning-free.
"""
import pathlib
import re
import subprocess
import sys
import tempfile

source, cxx, include = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3]
docs = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
failures = []
count = 0
for doc in docs:
    text = doc.read_text()
    for m in re.finditer(r"^```cpp\n(.*?)^```$", text, re.M | re.S):
        count += 1
        where = "%s:%d" % (doc.relative_to(source), text.count("\n", 0, m.start()) + 1)
        with tempfile.NamedTemporaryFile("w", suffix=".cpp") as f:
            f.write(m.group(1))
            f.flush()
            r = subprocess.run([cxx, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                                "-fsyntax-only", "-I", include, f.name],
                               capture_output=True, text=True)
            if r.returncode != 0:
                failures.append("the C++ block at %s does not compile:\n%s" % (where, r.stderr))
if not count:
    failures.append("neither the README nor a guide shows C++ code")
for f in failures:
    print("FAIL:", f)
if not failures:
    print("the %d C++ blocks of the README and the guides compile" % count)
sys.exit(1 if failures else 0)
