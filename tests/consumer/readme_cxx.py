#!/usr/bin/env python3
"""The README's C++ code compiles as it is shown.

usage: readme_cxx.py README CXX INCLUDE_DIR

Every ```cpp block of the README is a whole program: each is compiled on its
own as C++20 against the headers of INCLUDE_DIR, warning-free.
"""
import re
import subprocess
import sys
import tempfile

readme, cxx, include = sys.argv[1:4]
blocks = re.findall(r"^```cpp\n(.*?)^```$", open(readme).read(), re.M | re.S)
failures = []
for i, block in enumerate(blocks, 1):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp") as f:
        f.write(block)
        f.flush()
        r = subprocess.run([cxx, "-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                            "-fsyntax-only", "-I", include, f.name],
                           capture_output=True, text=True)
        if r.returncode != 0:
            failures.append("C++ block %d of the README does not compile:\n%s" % (i, r.stderr))
if not blocks:
    failures.append("the README shows no C++ code")
for f in failures:
    print("FAIL:", f)
if not failures:
    print("the README's %d C++ blocks compile" % len(blocks))
sys.exit(1 if failures else 0)
