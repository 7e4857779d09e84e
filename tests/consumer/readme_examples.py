#!/usr/bin/env python3
"""The example code of the README and the guides is the examples' files, byte
for byte.

usage: readme_examples.py SOURCE_DIR

Every code block in SOURCE_DIR/README.md or a guide under SOURCE_DIR/docs
that follows a line "<!-- examples/NAME -->" must hold exactly the file
examples/NAME, and every C, C++ and Python file under SOURCE_DIR/examples
must be shown so at least once, in one of them.
"""
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1])
examples = source / "examples"
docs = [source / "README.md", *sorted((source / "docs").glob("*.md"))]
failures = []
shown = set()
for doc in docs:
    text = doc.read_text()
    where = doc.relative_to(source)
    for m in re.finditer(r"^<!-- examples/(\S+) -->\n```(?:c|cpp|python)\n(.*?)^```$", text, re.M | re.S):
        name, block = m.group(1), m.group(2)
        line = text.count("\n", 0, m.start()) + 1
        path = examples / name
        if not path.is_file():
            failures.append(f"{where}:{line} shows examples/{name}, which does not exist")
            continue
        if block != path.read_text():
            failures.append(f"{where}:{line}: the copy of examples/{name} differs from the file")
        shown.add(name)
for path in sorted([*examples.glob("*.c"), *examples.glob("*.cpp"), *examples.glob("*.py")]):
    if path.name not in shown:
        failures.append(f"examples/{path.name} is shown neither in the README nor in a guide")
for f in failures:
    print("FAIL:", f)
if not failures:
    print("the README and the guides show " + ", ".join(sorted(shown)) + " as they are")
sys.exit(1 if failures else 0)
