"""The reference page kez-python(3), written from the package's own docstrings.

The sources are read as text (Python's ast), not imported, so the page is
written on any machine, without the library: the build renders it with
scdoc beside the other manual pages, and the suite checks that every public
name is on it with its docstring.

    python3 kez/_reference.py OUT.scd     # what the build runs
"""

from __future__ import annotations

import ast
import os
import re
import sys
from typing import Any, Dict, Iterator, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))

# The modules of the page, in its order, with the heading of each.
MODULES = [
    ("__init__", "kez", "The package: what it holds by name"),
    ("status", "kez (statuses)", "Statuses and their exceptions"),
    ("tlv", "kez (messages)", "Building and reading messages"),
    ("ipc", "kez (connections)", "Connections and listeners"),
    ("frame", "kez.frame", "The frame: limits, checksum, bound"),
    ("aio", "kez.aio", "asyncio clients and services"),
    ("tls", "kez.tls", "TLS contexts, the key log and certificate rules"),
    ("log", "kez (logging)", "Debug levels and the logging handler"),
]


def public_names(tree: ast.Module) -> List[str]:
    """The module's __all__, as written."""
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            return [ast.literal_eval(e) for e in node.value.elts]  # type: ignore[attr-defined]
    return []


def _signature(fn: ast.AST) -> str:
    args = ast.unparse(fn.args)  # type: ignore[attr-defined]
    args = re.sub(r"^self(, )?|^cls(, )?", "", args)
    annotation = getattr(fn, "returns", None)
    returns = f" -> {ast.unparse(annotation)}" if annotation is not None else ""
    prefix = "async " if isinstance(fn, ast.AsyncFunctionDef) else ""
    return f"{prefix}{fn.name}({args}){returns}"  # type: ignore[attr-defined]


def entries(module: str) -> Iterator[Tuple[str, str, Optional[str], List[Tuple[str, Optional[str]]]]]:
    """(name, signature, docstring, [(member signature, docstring)]) of each
    public name of |module| defined there."""
    with open(os.path.join(HERE, module + ".py"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    names = public_names(tree)
    defined: Dict[str, Any] = {}
    comments: Dict[str, Optional[str]] = {}
    body = tree.body
    for i, node in enumerate(body):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            defined[node.name] = node
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            for t in targets:
                if isinstance(t, ast.Name):
                    defined[t.id] = node
                    comments[t.id] = _comment_before(tree, node)
    for name in names:
        entry = defined.get(name)
        if entry is None:
            continue
        node = entry
        if isinstance(node, ast.ClassDef):
            bases = ", ".join(ast.unparse(b) for b in node.bases)
            members = []
            for m in node.body:
                if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef)) and (
                        not m.name.startswith("_") or m.name in ("__init__", "__bytes__", "__len__", "__str__")):
                    decorators = [ast.unparse(d) for d in m.decorator_list]
                    label = _signature(m) if "property" not in decorators else f"{m.name} (property)"
                    if m.name == "__init__":
                        label = f"{name}({_signature(m).split('(', 1)[1]}"
                    members.append((label, ast.get_docstring(m)))
            yield name, f"class {name}({bases})" if bases else f"class {name}", ast.get_docstring(node), members
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield name, _signature(node), ast.get_docstring(node), []
        else:
            assigned = getattr(node, "value", None)
            value = ast.unparse(assigned) if assigned is not None else ""
            yield name, f"{name} = {value}" if len(value) < 60 else name, comments.get(name), []


_SOURCES: Dict[int, List[str]] = {}


def _comment_before(tree: ast.Module, node: ast.AST) -> Optional[str]:
    """The "#:" comment lines just above an assignment (its documentation)."""
    lines = _SOURCES.get(id(tree))
    if lines is None:
        return None
    doc: List[str] = []
    at = node.lineno - 2  # type: ignore[attr-defined]
    # Assignments right above share the comment above them.
    while at >= 0 and re.match(r"[A-Z_][A-Z0-9_]*(: [^=]+)? = ", lines[at]):
        at -= 1
    while at >= 0 and lines[at].lstrip().startswith("#:"):
        doc.insert(0, lines[at].lstrip()[2:].strip())
        at -= 1
    return " ".join(doc) or None


def _escape(text: str) -> str:
    """Text as scdoc reads it literally: no emphasis, no line breaks of its own."""
    text = re.sub(r"``(.*?)``", r"\1", text.replace("\\", "\\\\"))
    text = re.sub(r"([*_`])", r"\\\1", text)
    # The docstrings' |name| for an argument: underlined, as manual pages do.
    return re.sub(r"\|([^|\s]+)\|", r"_\1_", text)


def _paragraphs(doc: Optional[str], missing: str = "(no docstring)") -> List[str]:
    if not doc:
        return [missing] if missing else []
    out = []
    for block in doc.split("\n\n"):
        lines = block.splitlines()
        if any(line.startswith("    ") or line.startswith("===") for line in lines):
            out.append("```\n" + "\n".join(lines) + "\n```")
        else:
            out.append(_escape(" ".join(line.strip() for line in lines)))
    return out


def render() -> str:
    """The scdoc source of kez-python(3)."""
    out = [
        "kez-python(3)",
        "",
        "# NAME",
        "",
        "kez - the Python package of libkez: messages, connections, asyncio services, logging",
        "",
        "# SYNOPSIS",
        "",
        "```",
        "import kez, kez.aio",
        "with kez.Connection.open(kez.KEZC_TO_KEZS_SYNC) as conn:",
        "    conn.send(kez.Builder().put_uint32(1, 42))",
        "    with conn.receive(timeout=5) as reply:",
        "        for element in reply: ...",
        "```",
        "",
        "# DESCRIPTION",
        "",
        "The package *kez* gives Python scripts the library libkez.so.1 (libkez(3)) through ctypes: "
        "its statuses as exceptions, its codec, its transport and its log sink. Every wait has a bound, "
        "stated with the call that waits; every error is an exception of the package, *kez.Error* and "
        "its subclasses, carrying the status code. The status codes, the waits and the limits are "
        "kez.h's, read from it when the package is built. This page is written from the package's "
        "docstrings, which *pydoc kez* and *help(kez)* show as well.",
        "",
    ]
    for module, title, heading in MODULES:
        with open(os.path.join(HERE, module + ".py"), encoding="utf-8") as f:
            source = f.read()
        tree = ast.parse(source)
        _SOURCES[id(tree)] = source.splitlines()
        out += [f"# {heading.upper()}", "", f"_{_escape(title)}_", ""]
        for p in _paragraphs(ast.get_docstring(tree)):
            out += [p, ""]
        for name, signature, docstring, members in _entries_of(tree, module):
            out += [f"*{_escape(signature)}*", ""]
            for p in _paragraphs(docstring):
                out += [p if p.startswith("```") else "\t" + p, ""]
            for label, mdoc in members:
                out += [f"\t*{_escape(label)}*", ""]
                constructor = label.startswith(name + "(")  # described by its class
                for p in _paragraphs(mdoc, "" if constructor else "(no docstring)"):
                    out += [p if p.startswith("```") else "\t\t" + p, ""]
    out += [
        "# SEE ALSO",
        "",
        "*libkez*(3), *kez*(1), pydoc kez",
        "",
    ]
    return "\n".join(out)


def _entries_of(tree: ast.Module, module: str) -> Iterator[Tuple[str, str, Optional[str], List[Tuple[str, Optional[str]]]]]:
    # entries() reads the file again; the tree here carries the "#:" lines.
    for entry in entries(module):
        name, signature, doc, members = entry
        if doc is None and not members:
            node = next((n for n in tree.body if isinstance(n, (ast.Assign, ast.AnnAssign)) and any(
                isinstance(t, ast.Name) and t.id == name
                for t in (n.targets if isinstance(n, ast.Assign) else [n.target]))), None)
            if node is not None:
                doc = _comment_before(tree, node)
        yield name, signature, doc, members


def main(argv: List[str]) -> int:
    if len(argv) != 2:
        print("usage: _reference.py OUT.scd", file=sys.stderr)
        return 2
    with open(argv[1] + ".tmp", "w", encoding="utf-8") as f:
        f.write(render())
    os.replace(argv[1] + ".tmp", argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
