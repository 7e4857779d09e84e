"""The reference (kez-python(3) from the docstrings) and the package's facts
(kez.h's, read by the build): complete, rendered, and not copied."""
import ast
import inspect
import os
import re
import shutil
import subprocess
import sys

import pytest

import kez
import kez.aio
import kez.frame
import kez.tls
from conftest import BUILD, PYTHON_DIR, SOURCE
from kez import _header, _reference

MODULES = [kez, kez.aio, kez.frame, kez.ipc, kez.log, kez.status, kez.tls, kez.tlv]


def public():
    """Every public name of the package, with what it names."""
    for module in MODULES:
        for name in module.__all__:
            yield module, name, getattr(module, name)


def test_every_public_name_and_method_has_a_docstring():
    missing = []
    for module, name, obj in public():
        if inspect.isclass(obj) or inspect.isroutine(obj):
            if not inspect.getdoc(obj):
                missing.append(f"{module.__name__}.{name}")
        if inspect.isclass(obj) and obj.__module__.startswith("kez"):
            for member, value in vars(obj).items():
                if member.startswith("_") or not (inspect.isroutine(value) or isinstance(value, (property, classmethod, staticmethod))):
                    continue
                if not inspect.getdoc(getattr(obj, member)):
                    missing.append(f"{module.__name__}.{name}.{member}")
    assert missing == []


def test_every_wait_states_its_bound():
    """A call that takes a time-out, or opens, says how long it may wait."""
    quiet = []
    for module, name, obj in public():
        routines = [(name, obj)] if inspect.isroutine(obj) else []
        if inspect.isclass(obj):
            routines += [(f"{name}.{m}", getattr(obj, m)) for m, v in vars(obj).items()
                         if not m.startswith("_") and inspect.isroutine(getattr(obj, m))]
        for label, fn in routines:
            params = inspect.signature(fn).parameters if callable(fn) else {}
            if "timeout" in params or label.split(".")[-1] in ("open", "open_connection", "send", "receive"):
                if not re.search(r"\b(Bound|bound|at most)\b", inspect.getdoc(fn) or ""):
                    quiet.append(f"{module.__name__}.{label}")
    assert quiet == []


def test_the_reference_names_every_public_name_and_renders(tmp_path):
    page = _reference.render()
    for module, name, obj in public():
        if module is kez:
            continue  # the package's own names are its modules' names again
        assert re.search(rf"^\t?\*(class |async )?{re.escape(name.replace('_', chr(92) + '_'))}\b", page, re.M), name
    assert "(no docstring)" not in page
    scd = tmp_path / "kez-python.3.scd"
    scd.write_text(page)
    roff = subprocess.run(["scdoc"], input=page.encode(), capture_output=True, check=True).stdout
    (tmp_path / "kez-python.3").write_bytes(roff)
    shown = subprocess.run(["man", "--warnings", "-l", str(tmp_path / "kez-python.3")], capture_output=True,
                           text=True, env=dict(os.environ, MANWIDTH="100", LC_ALL="C"), check=True)
    assert shown.stderr == ""
    text = re.sub(".\b", "", shown.stdout)
    for words in ("kez.aio", "open_connection(ipc_type", "class Connection(Owned)", "KEZ_IPC_FRAME_STALL_MS",
                  "Released once the message was released"):
        assert words in text, words
    # The build's page is this one.
    built = BUILD / "man" / "man3" / "kez-python.3"
    if built.exists():
        assert built.read_bytes() == roff


def test_facts_are_the_headers_rows_and_defines():
    header = (SOURCE / "include" / "kez.h").read_text()
    defines, rows = _header.parse(header)
    assert kez.STATUS_CODES == dict(rows) and list(kez.STATUS_CODES.items()) == rows
    # kez.h's rows are the library's: every name as kez_status_string gives it.
    assert all(kez.status_name(code) == name for name, code in rows)
    for name, value in defines.items():
        if name.startswith(("KEZ_IPC_", "KEZ_DBG_")):
            assert getattr(kez, name) == value, name
    assert kez.frame.MAX_PAYLOAD == defines["KEZ_IPC_MSG_MAX_PAYLOAD"]
    assert kez.frame.STALL * 1000 == defines["KEZ_IPC_FRAME_STALL_MS"]
    assert kez.ipc.SEND_TIMEOUT * 1000 == defines["KEZ_IPC_SEND_WAIT_MS"]
    assert kez.frame.MIN_RATE == defines["KEZ_IPC_FRAME_MIN_RATE"]
    # The build's module is the same reading of the same header.
    built = BUILD / "python" / "_facts.py"
    assert built.read_text() == _header.render(header)


def test_a_row_of_more_spellings_is_read_by_its_first_two_fields():
    header = ("#define KEZ_STATUS_MAP(X) \\\n    X(KEZ_SUCCESS, 0x001, Success, \"success\") \\\n"
              "    X(KEZ_ERROR_NEW, 0x954, new_error, \"a new one\")\n#define KEZ_IPC_FRAME_STALL_MS 20000u\n")
    defines, rows = _header.parse(header)
    assert rows == [("KEZ_SUCCESS", 1), ("KEZ_ERROR_NEW", 0x954)] and defines == {"KEZ_IPC_FRAME_STALL_MS": 20000}


def test_no_fact_of_the_header_is_written_again_in_the_package():
    """The transport's waits and limits and the statuses of the transport
    are read from kez.h: a number of theirs written in the package's code is
    a copy that would not follow the header."""
    defines, rows = _header.parse((SOURCE / "include" / "kez.h").read_text())
    numbers = {v for k, v in defines.items() if k.startswith("KEZ_IPC_") and v >= 1000}
    numbers |= {v for k, v in rows if k.startswith("KEZ_ERROR_IPC_") or k in (
        "KEZ_ERROR_INVALID_PARM", "KEZ_ERROR_NO_RESOURCES", "KEZ_ERROR_TLV", "KEZ_ERROR_PLATFORM_FAILURE")}
    numbers |= {max(v for _, v in rows)}
    seconds = {v / 1000 for k, v in defines.items() if k.endswith("_MS")}
    copies = []
    for path in sorted((PYTHON_DIR / "kez").glob("*.py")):
        if path.name in ("_facts.py", "_header.py"):
            continue
        for node in ast.walk(ast.parse(path.read_text())):
            if not isinstance(node, ast.Constant):
                continue
            if (type(node.value) is int and node.value in numbers) or (type(node.value) is float and node.value in seconds):
                copies.append(f"{path.name}:{node.lineno}: {node.value}")
    assert copies == []


def test_status_constants_are_declared_where_checkers_read_them():
    source = (BUILD / "python" / "_facts.py").read_text()
    tree = ast.parse(source)
    declared = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    assert set(kez.STATUS_CODES) <= declared and "KEZ_IPC_FRAME_MIN_RATE" in declared
    assert (PYTHON_DIR / "kez" / "py.typed").exists()


GUIDE_SNIPPET = r"""
import asyncio, sys, textwrap
import kez, kez.aio

async def echo(session, message):
    await session.send(bytes(message))

async def main():
    async with await kez.aio.start_server(echo, kez.KEZC_TO_KEZS_SYNC):
        code = "async def snippet():\n" + textwrap.indent(sys.argv[1], "    ")
        namespace = {"kez": kez}
        exec(code, namespace)
        await asyncio.wait_for(namespace["snippet"](), 10)

asyncio.run(main()) if "await " in sys.argv[1] else exec(sys.argv[1], {})
"""


def test_the_guides_python_snippets_run():
    """docs/python.md's own snippets (the examples' copies are checked by the
    consumer tests), each in a child: those with await against an asyncio
    echo service."""
    text = (SOURCE / "docs" / "python.md").read_text()
    snippets = [m.group(2) for m in re.finditer(r"(^<!-- examples/\S+ -->\n)?^```python\n(.*?)^```$", text, re.M | re.S)
                if not m.group(1)]
    assert len(snippets) >= 2
    from conftest import env
    for code in snippets:
        out = subprocess.run([sys.executable, "-c", GUIDE_SNIPPET, code], capture_output=True, text=True,
                             timeout=60, env=env())
        assert out.returncode == 0, f"{code}\n{out.stderr}"


USER_CODE = """
import kez, kez.aio, kez.frame
code: int = kez.KEZ_ERROR_IPC_TIMEOUT
word: int = kez.KEZS_DBG_INFO_ALL
bound: float = kez.frame.total_bound(kez.frame.MAX_PAYLOAD + kez.frame.OVERHEAD)

async def exchange() -> bytes:
    conn = await kez.aio.open_connection(kez.KEZC_TO_KEZS_SYNC)
    async with conn:
        await conn.send(kez.Builder().put_uint32(1, 2))
        with await conn.receive(1.0) as reply:
            return bytes(reply)
"""


@pytest.mark.skipif(shutil.which("mypy") is None, reason="mypy is not installed (Debian package mypy)")
def test_a_type_checker_reads_the_package_as_installed(tmp_path):
    """The package as the build installs it (its facts module beside it),
    and a user's code that names status codes and awaits a reply, pass mypy."""
    shutil.copytree(PYTHON_DIR / "kez", tmp_path / "kez", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(BUILD / "python" / "_facts.py", tmp_path / "kez")
    (tmp_path / "user.py").write_text(USER_CODE)
    out = subprocess.run(["mypy", "--no-incremental", "--cache-dir=/dev/null", "kez", "user.py"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
