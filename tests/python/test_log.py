"""Statuses and debug levels by name, and the handler's records read back by kez log."""
import json
import logging
import os
import pickle
import re
import shutil
import subprocess
import sys

import pytest

import kez
from conftest import SOURCE, env


@pytest.mark.parametrize("code, cls, base", [
    (kez.KEZ_ERROR_IPC_TIMEOUT, kez.Timeout, TimeoutError),
    (kez.KEZ_ERROR_IPC_CLOSED, kez.Closed, ConnectionError),
    (kez.KEZ_ERROR_INVALID_PARM, kez.InvalidArgument, ValueError),
    (kez.KEZ_ERROR_NO_RESOURCES, kez.NoResources, kez.Error),
    (kez.KEZ_ERROR_DEVICE_SESION_INIT_FAILURE, kez.Error, Exception),
    (0x954, kez.Error, Exception),
])
def test_status_exceptions(code, cls, base):
    e = kez.Error.of(code, "doing it")
    assert type(e) is cls and isinstance(e, base) and e.code == code
    assert e.name == kez.status_name(code) and str(e).startswith("doing it: " + e.name)
    with pytest.raises(cls):
        kez.check(code)
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is cls and (again.code, str(again)) == (code, str(e))
    if cls is not kez.Error:  # a script raises these with a message alone
        assert cls("by hand").code == code and str(cls("by hand")).startswith("by hand: ")


def test_status_names_are_the_librarys():
    assert len(kez.STATUS_CODES) == 115
    assert kez.KEZ_SUCCESS == 1 and kez.KEZ_ERROR_PLATFORM_FAILURE == 0x604
    kez.check(kez.KEZ_SUCCESS)
    kez.check(kez.KEZ_SUCCESS_IN_PROCESS)


def test_debug_levels_by_name():
    assert kez.debug_level("KEZM_DBG_INFO_ALL") == 0x40000007
    assert kez.debug_level("KEZD_DBG_HB") == 0x10000010
    with pytest.raises(kez.InvalidArgument):
        kez.debug_level("KEZM_DBG_LOUD")
    with pytest.raises(kez.InvalidArgument):
        kez.debug_level(-1)


@pytest.mark.parametrize("level, posted", [
    ("KEZM_DBG_INFO_ALL", [("ERR", "crit"), ("ERR", "error"), ("WARN", "warning"), ("INFO", "info")]),
    ("KEZM_DBG_ALL", [("ERR", "crit"), ("ERR", "error"), ("WARN", "warning"), ("INFO", "info"),
                      ("ALL", "debug")]),
    ("KEZM_DBG_ERR_ALL", [("ERR", "crit"), ("ERR", "error")]),
])
def test_handler_records_reach_kez_log(log_queue, level, posted):
    kez.set_debug_level(level)
    logger = logging.getLogger(f"kez-test-{level}")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    handler = kez.Handler()
    logger.addHandler(handler)
    try:
        logger.critical("crit")
        logger.error("error")
        logger.warning("warning")
        logger.info("info")
        logger.debug("debug")
    finally:
        logger.removeHandler(handler)
    records = log_queue()
    assert [(r["level"], r["text"]) for r in records] == posted
    with open("/proc/self/cmdline", "rb") as cmdline:
        program = os.path.basename(cmdline.read().split(b"\0")[0].decode())
    assert {(r["program"], r["pid"]) for r in records} == {(program, os.getpid())}


def test_handler_lines_formats_and_components(log_queue):
    kez.set_debug_level("KEZC_DBG_INFO_ALL")
    logger = logging.getLogger("kez-test-lines")
    logger.propagate = False
    handler = kez.Handler()
    handler.setFormatter(logging.Formatter("%(name)s %(message)s"))
    logger.addHandler(handler)
    other = kez.Handler(component="KEZD_DBG_ALL")  # a component the process has not on
    logger.addHandler(other)
    try:
        logger.warning("two\nlines %s", "%s%n")
    finally:
        logger.removeHandler(handler)
        logger.removeHandler(other)
    assert [(r["level"], r["text"]) for r in log_queue()] == [
        ("WARN", "kez-test-lines two"), ("WARN", "lines %s%n")]


def test_version_is_the_headers():
    header = (SOURCE / "include" / "kez.h").read_text()
    parts = [re.search(rf"#define KEZ_VERSION_{p} (\d+)", header).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
    assert kez.__version__ == ".".join(parts)


def test_pip_installs_the_package_into_a_virtual_environment(tmp_path):
    """pyproject.toml builds with Debian's setuptools, offline, into a venv."""
    # The package and the header its build reads its facts from, as a
    # checkout holds them.
    source = tmp_path / "tree" / "python"
    shutil.copytree(SOURCE / "python", source, ignore=shutil.ignore_patterns("__pycache__"))
    (tmp_path / "tree" / "include").mkdir()
    shutil.copy(SOURCE / "include" / "kez.h", tmp_path / "tree" / "include")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
    subprocess.run([venv / "bin" / "pip", "install", "-q", "--no-build-isolation", "--no-index",
                    source], check=True, timeout=120, capture_output=True)
    out = subprocess.run([venv / "bin" / "python", "-c",
                          "import kez, importlib.resources as r; print(kez.__file__); "
                          "print(r.files('kez').joinpath('py.typed').is_file()); "
                          "print(r.files('kez').joinpath('_facts.py').is_file())"],
                         cwd=tmp_path, check=True, capture_output=True, text=True).stdout.split()
    site = f"python{sys.version_info.major}.{sys.version_info.minor}"
    assert out == [str(venv / "lib" / site / "site-packages" / "kez" / "__init__.py"), "True", "True"]


PROGRAM = r"""
import logging, sys
import kez
kez.set_debug_level("KEZM_DBG_INFO_ALL")
kez.set_program_name(sys.argv[1])
logging.getLogger().addHandler(kez.Handler())
logging.warning("named")
"""


def test_records_carry_the_program_name_set(log_queue, kez_tool):
    subprocess.run([sys.executable, "-c", PROGRAM, "my-probe"], check=True, env=env(), timeout=30)
    out = subprocess.run([kez_tool, "log", "--once", "-o", "json", "--program", "my-probe"],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    assert [(r["program"], r["level"], r["text"]) for r in map(json.loads, out.splitlines())] == [
        ("my-probe", "WARN", "named")]


@pytest.mark.parametrize("name", ["", "two words", "a:b", "[x]", "tab\t", "x" * 65])
def test_program_names_that_would_garble_a_record(name):
    with pytest.raises(kez.InvalidArgument):
        kez.set_program_name(name)


def test_handler_escapes_control_characters_and_marks_a_cut(log_queue):
    kez.set_debug_level("KEZM_DBG_INFO_ALL")
    logger = logging.getLogger("kez-test-cut")
    logger.propagate = False
    handler = kez.Handler()
    logger.addHandler(handler)
    long_text = "é" + "x" * 400
    try:
        logger.warning("tab\there, escape \x1b[31m, bell \x07, NUL \x00 end")
        logger.warning(long_text)
    finally:
        logger.removeHandler(handler)
    records = log_queue()
    assert [r["text"] for r in records][0] == "tab\\x09here, escape \\x1b[31m, bell \\x07, NUL \\x00 end"
    cut = records[1]["text"]
    assert cut.endswith(kez.log.CUT_MARK) and long_text.startswith(cut[: -len(kez.log.CUT_MARK)])
    assert len(records) == 2  # the sink posted each whole, none malformed


@pytest.mark.parametrize("debug_bit, level, posted", [
    (None, "KEZM_DBG_INFO_ALL", []),
    (None, "KEZM_DBG_ALL", [("ALL", "debug")]),
    (kez.log.BIT_INFO, "KEZM_DBG_INFO_ALL", [("INFO", "debug")]),
])
def test_debug_records_follow_the_bit_they_are_given(log_queue, debug_bit, level, posted):
    kez.set_debug_level(level)
    logger = logging.getLogger(f"kez-test-debug-{debug_bit}-{level}")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    handler = kez.Handler(debug_bit=debug_bit)
    logger.addHandler(handler)
    try:
        logger.debug("debug")
    finally:
        logger.removeHandler(handler)
    assert [(r["level"], r["text"]) for r in log_queue()] == posted
