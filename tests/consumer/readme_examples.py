#!/usr/bin/env python3
"""The README's example code is the examples' files, byte for byte.

usage: readme_examples.py README EXAMPLES_DIR

Every code block in the README that follows a line
"<!-- examples/NAME -->" must hold exactly the file examples/NAME, and every
C, C++ and Python file under EXAMPLES_DIR must be shown so at least once.
"""
import pathlib
import re
import sys

readme = pathlib.Path(sys.argv[1]).read_text()
examples = pathlib.Path(sys.argv[2])
failures = []
shown = set()
for m in re.finditer(r"^<!-- examples/(\S+) -->\n```(?:c|cpp|python)\n(.*?)^```$", readme, re.M | re.S):
    name, block = m.group(1), m.group(2)
    path = examples / name
    if not path.is_file():
        failures.append(f"README shows examples/{name}, which does not exist")
        continue
    if block != path.read_text():
        failures.append(f"README's copy of examples/{name} differs from the file")
    shown.add(name)
for path in sorted([*examples.glob("*.c"), *examples.glob("*.cpp"), *examples.glob("*.py")]):
    if path.name not in shown:
        failures.append(f"examples/{path.name} is not shown in the README")
for f in failures:
    print("FAIL:", f)
if not failures:
    print("README shows " + ", ".join(sorted(shown)) + " as they are")
sys.exit(1 if failures else 0)
