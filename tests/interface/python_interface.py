#!/usr/bin/env python3
"""The build's Python table of kez.h agrees with the library.

usage: python_interface.py INTERFACE_PY LIBKEZ HEADER

INTERFACE_PY is the module the build writes for the Python package
(_facts.py): every status code of the table is named so by
kez_status_string, every value up to 0xFFFF that the library names is in the
table, and each wait and limit is the value kez.h defines.
"""
import ctypes
import re
import runpy
import sys

table = runpy.run_path(sys.argv[1])
lib = ctypes.CDLL(sys.argv[2])
lib.kez_status_string.restype = ctypes.c_char_p
lib.kez_status_string.argtypes = [ctypes.c_uint32]
header = open(sys.argv[3], encoding="utf-8").read()

failures = []
codes = table["STATUS_CODES"]
for name, value in codes.items():
    got = lib.kez_status_string(value).decode()
    if got != name:
        failures.append(f"{name} = {value:#x}: the library names {value:#x} {got}")
none = lib.kez_status_string(0xFFFFFFFF)
named = {v for v in range(0x10000) if lib.kez_status_string(v) != none}
for value in sorted(named - set(codes.values())):
    failures.append(f"{value:#x} ({lib.kez_status_string(value).decode()}) is missing from the table")
for name, value in table.items():
    if not name.startswith("KEZ_IPC_"):
        continue
    m = re.search(rf"^#define {name} (0x[0-9A-Fa-f]+|[0-9]+)u\b", header, re.M)
    if not m or int(m.group(1), 0) != value:
        failures.append(f"{name} = {value}, kez.h: {m.group(1) if m else 'none'}")
for f in failures:
    print("FAIL:", f)
if not failures:
    print(f"{len(codes)} status codes and the transport's bounds as the library and kez.h have them")
sys.exit(1 if failures else 0)
