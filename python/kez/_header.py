"""The facts of kez.h that the package uses, read from the header itself.

kez.h is the one source of the status codes (the rows of KEZ_STATUS_MAP),
the transport's waits and limits (KEZ_IPC_*) and the debug flag words
(KEZ_DBG_*, KEZ?_DBG_*). The build reads them from it with this module and
writes them into kez/_facts.py, installed with the package; a package used
from its source tree (or installed without the build) reads the header
that stands beside it, or the system's.

    python3 kez/_header.py include/kez.h OUT.py    # what the build runs
"""

from __future__ import annotations

import os
import re
import sys
from typing import Dict, List, Tuple

# A plain numeric macro: "#define NAME 0x100500u /* ... */".
_DEFINE = re.compile(r"^#define ((?:KEZ|KEZ[CSMD])_\w+) +(0x[0-9A-Fa-f]+|[0-9]+)[uUlL]*\b", re.M)
# A row of an X-macro list: its first two fields are the name and the value;
# what follows them (other spellings of the same code) is not read here.
_ROW = re.compile(r"\bX\(\s*(\w+)\s*,\s*(0x[0-9A-Fa-f]+|[0-9]+)[uU]?\s*[,)]")


class HeaderError(ImportError):
    """kez.h could not be found, or lacks what the package reads from it."""


def macro_body(text: str, name: str) -> str:
    """The lines of the function-like macro |name|(X), up to its last '\\'."""
    start = text.find(f"#define {name}(")
    if start < 0:
        raise HeaderError(f"kez.h defines no {name}")
    lines = []
    for line in text[start:].splitlines():
        lines.append(line)
        if not line.rstrip().endswith("\\"):
            break
    return "\n".join(lines)


_FIELD = re.compile(r'\s*("(?:[^"\\]|\\.)*"|[^,]+?)\s*(?:,|$)')


def rows_of(text: str, name: str) -> List[List[str]]:
    """The rows of the X-macro list |name|, each its fields as written
    (strings keep their quotes)."""
    out = []
    for m in re.finditer(r"\bX\((.*)\)", macro_body(text, name)):
        out.append([f for f in _FIELD.findall(m.group(1)) if f != ""])
    return out


def ipc_tables(text: str) -> Tuple[List[Tuple[str, int, str, str]], List[Tuple[str, str, str]], Dict[str, str]]:
    """kez.h's IPC types (name, value, pair, text), pairs (pair, prefix,
    form) and the TCP pairs' setting tags (pair: tag), from
    KEZ_IPC_TYPE_MAP, KEZ_IPC_PAIR_MAP and KEZ_IPC_TCP_PAIR_MAP."""
    types = [(r[0], int(r[1], 0), r[2], r[3].strip('"')) for r in rows_of(text, "KEZ_IPC_TYPE_MAP")]
    pairs = [(r[0], r[3].strip('"'), r[4]) for r in rows_of(text, "KEZ_IPC_PAIR_MAP")]
    tags = {r[0]: r[1] for r in rows_of(text, "KEZ_IPC_TCP_PAIR_MAP")}
    return types, pairs, tags


def parse(text: str) -> Tuple[Dict[str, int], List[Tuple[str, int]]]:
    """The numeric #defines of |text| by name, and the status rows in order."""
    defines = {name: int(value, 0) for name, value in _DEFINE.findall(text)}
    rows = [(name, int(value, 0)) for name, value in _ROW.findall(macro_body(text, "KEZ_STATUS_MAP"))]
    if not rows:
        raise HeaderError("kez.h's KEZ_STATUS_MAP has no rows")
    return defines, rows


def render(text: str) -> str:
    """The source of kez/_facts.py for the header |text|."""
    defines, rows = parse(text)
    out = [
        '"""The facts of kez.h, written by the build (kez/_header.py): do not edit."""',
        "",
        "from typing import Dict, Final, Tuple",
        "",
    ]
    out += [f"{name}: Final = 0x{value:X}" for name, value in sorted(defines.items())]
    out += [""]
    out += [f"{name}: Final = 0x{value:X}" for name, value in rows]
    out += ["", "#: The status codes in the order of KEZ_STATUS_MAP.", "STATUS_ROWS: Final[Tuple[Tuple[str, int], ...]] = ("]
    out += [f"    ({name!r}, 0x{value:X})," for name, value in rows]
    out += [")", "#: Every status code by name.", "STATUS_CODES: Final[Dict[str, int]] = dict(STATUS_ROWS)", ""]
    types, pairs, tags = ipc_tables(text)
    out += ["#: The IPC types as KEZ_IPC_TYPE_MAP lists them: (name, value, pair, text).",
            f"IPC_TYPE_ROWS: Final[Tuple[Tuple[str, int, str, str], ...]] = {tuple(types)!r}",
            "#: The pairs as KEZ_IPC_PAIR_MAP lists them: (pair, path prefix, form).",
            f"IPC_PAIR_ROWS: Final[Tuple[Tuple[str, str, str], ...]] = {tuple(pairs)!r}",
            "#: The setting tag of each pair that may connect over TCP (KEZ_IPC_TCP_PAIR_MAP).",
            f"IPC_TCP_TAGS: Final[Dict[str, str]] = {tags!r}", ""]
    # What "from kez._facts import *" gives the package: the constants by
    # name; the tables are read as attributes.
    names = sorted(set(defines) | {name for name, _ in rows})
    out += ["__all__ = ["] + [f"    {n!r}," for n in names] + ["]", ""]
    return "\n".join(out)


def candidates() -> List[str]:
    """Where a package without its build's facts looks for kez.h: beside its
    source tree, then the system's include directories."""
    here = os.path.dirname(os.path.abspath(__file__))
    return [
        os.path.normpath(os.path.join(here, "..", "..", "include", "kez.h")),
        "/usr/local/include/kez.h",
        "/usr/include/kez.h",
    ]


def facts_namespace() -> Dict[str, object]:
    """What kez/_facts.py would hold, read from the first kez.h found."""
    for path in candidates():
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                namespace: Dict[str, object] = {}
                exec(compile(render(f.read()), path, "exec"), namespace)  # noqa: S102 - our own rendering
                return {k: v for k, v in namespace.items() if not k.startswith("__") and k not in ("Dict", "Final", "Tuple")}
    raise HeaderError(
        "kez needs its facts from kez.h: the package's build writes kez/_facts.py; without it, "
        f"kez.h is looked for at {', '.join(candidates())} (Debian package libkez-dev)"
    )


def main(argv: List[str]) -> int:
    if len(argv) != 3:
        print("usage: _header.py KEZ_H OUT", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        source = render(f.read())
    with open(argv[2] + ".tmp", "w", encoding="utf-8") as f:
        f.write(source)
    os.replace(argv[2] + ".tmp", argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
