#!/usr/bin/env python3
"""The README is a front page: short, its first lines give the two commands a
newcomer runs, and it names every guide under docs/; every link of the
README and the guides to a file of the tree leads to one.

usage: front_page.py SOURCE_DIR
"""
import pathlib
import re
import sys

MAX_LINES = 300   # the front page's length; the rest belongs in a guide
TOP_LINES = 30    # where `make demo` and `make test` must show

source = pathlib.Path(sys.argv[1])
lines = (source / "README.md").read_text().split("\n")
text = "\n".join(lines)
top = "\n".join(lines[:TOP_LINES])
failures = []
if len(lines) - 1 > MAX_LINES:
    failures.append(f"README.md has {len(lines) - 1} lines, more than {MAX_LINES}")
for command in ("make demo", "make test"):
    if command not in top:
        failures.append(f"the README's first {TOP_LINES} lines do not show `{command}`")
for guide in sorted((source / "docs").glob("*.md")):
    name = f"docs/{guide.name}"
    if f"]({name})" not in text:
        failures.append(f"the README does not link the guide {name}")
for doc in [source / "README.md", *sorted((source / "docs").glob("*.md"))]:
    for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", doc.read_text()):
        if "://" in target or target.startswith("mailto:"):
            continue
        if not (doc.parent / target).exists():
            failures.append(f"{doc.relative_to(source)} links {target}, which does not exist")
for f in failures:
    print("FAIL:", f)
if not failures:
    print(f"the README: {len(lines) - 1} lines, the two commands at the top, every guide linked")
sys.exit(1 if failures else 0)
