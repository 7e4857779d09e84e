#!/usr/bin/env python3
"""The transport's waits and limits are written once, in kez.h.

usage: named_bounds.py SOURCE_DIR

kez.h names the send wait, the open's bound, the frame bound (its stall and
its least rate) and the largest payload. Every program of the tree reads
those names; a number written again in their place goes stale the day the
name's value changes, and nothing else notices. This check reads the values
from kez.h and fails on every line of the C and C++ code (comments and
string literals left aside) under the folders below that writes one of them
again:

  - a wait (KEZ_IPC_SEND_WAIT_MS, KEZ_IPC_OPEN_WAIT_MS, KEZ_IPC_FRAME_STALL_MS)
    in milliseconds (10000, 10'000, 10000u, 10000ms) on a line about the
    send wait, the open's wait, SO_SNDTIMEO, a stall or the frame bound (or
    before such a line); or in seconds as a timeval or timespec
    ({10, 0}, .tv_sec = 10) or a chrono duration (seconds{10}, 10s, 10.0),
    on such a line;
  - the least rate (KEZ_IPC_FRAME_MIN_RATE, 32768) on a line about a rate
    (or before one);
  - the largest payload (KEZ_IPC_MSG_MAX_PAYLOAD) as a number, in any form.

A line that names the constant (or is followed by one that does) is no
copy. The places that write the
numbers on purpose, apart from the library, are listed in DELIBERATE with
their reasons. Tests that choose a bound of their own (a receive's time-out,
a poll) write other words and other numbers and are not concerned.
"""
import os
import re
import sys

FOLDERS = ["src", "include", "tools", "examples", "tests", "bench", "fuzz"]
# C and C++ code. Python code is not read: the Python package takes these
# values from the module that the build makes from kez.h (_facts.py).
SUFFIXES = (".c", ".h", ".cpp", ".hpp")
WAITS = ["KEZ_IPC_SEND_WAIT_MS", "KEZ_IPC_OPEN_WAIT_MS", "KEZ_IPC_FRAME_STALL_MS"]

# Paths (relative to the source folder) that write the numbers out on
# purpose, each with its reason.
DELIBERATE = {
    # Frames written without the library's code: an independent writer
    # that agrees with it by its own numbers.
    "tests/support/wire.h": "the independent frame writer of the tests",
    # Known answers: the checksums of payloads of given lengths, the largest
    # among them, computed apart from the library.
    "tests/ipc/wire_known_answer_test.cpp": "known answers computed apart from the library",
    # This check itself.
    "tests/interface/named_bounds.py": "this check",
}

# What a line (or the line after it) says when a number there is one of the
# transport's waits: not any time-out, which tests and tools choose for
# themselves, but the send wait, the open's bound or the frame's.
WAIT_WORDS = re.compile(r"send_?wait|open_?wait|SNDTIMEO|stall|frame_?bound", re.I)
RATE_WORDS = re.compile(r"rate|per_s|speed", re.I)


def values(header):
    text = open(header, encoding="utf-8").read()
    found = {}
    for name in WAITS + ["KEZ_IPC_FRAME_MIN_RATE", "KEZ_IPC_MSG_MAX_PAYLOAD"]:
        m = re.search(rf"^#define {name} (0x[0-9A-Fa-f]+|[0-9]+)u?\b", text, re.M)
        if not m:
            sys.exit(f"kez.h defines no {name}")
        found[name] = int(m.group(1), 0)
    return found


def code_lines(text, python):
    """The lines of |text| without their string literals and comments; the
    line numbers stay."""
    blank = lambda m: "\n" * m.group(0).count("\n")
    if python:
        text = re.sub(r'("""|\'\'\')(?:.|\n)*?\1', blank, text)
    else:
        text = re.sub(r'R"([^(\s]*)\((?:.|\n)*?\)\1"', blank, text)
        text = re.sub(r"/\*(?:.|\n)*?\*/", blank, text)
    out = []
    for line in text.split("\n"):
        line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
        if python:
            line = re.sub(r"'(?:\\.|[^'\\])*'", "''", line).split("#", 1)[0]
        else:
            line = re.sub(r"'(?:\\.|[^'\\])'", "''", line).split("//", 1)[0]
        out.append(line)
    return out


def number(value):
    """A pattern for |value| as a C, C++ or Python integer literal."""
    digits = str(value)
    grouped = "'?".join(digits)  # 10'000
    return (rf"(?<![\w.'])(?:{grouped}|0x0*{value:x})(?:[uU][lL]{{0,2}}|ms|_ms)?(?![\w'.])")


def patterns(bounds):
    out = []
    for name in WAITS:
        ms = bounds[name]
        out.append((name, re.compile(number(ms)), WAIT_WORDS))
        if ms % 1000 == 0:
            s = ms // 1000
            seconds = (rf"\{{\s*{s}\s*,\s*0\s*\}}|\.?tv_sec\s*=\s*{s}\b|seconds\s*[({{]\s*{s}\s*[)}}]"
                       rf"|(?<![\w.]){s}s\b|(?<![\w.]){s}\.0\b")
            out.append((name, re.compile(seconds), WAIT_WORDS))
    out.append(("KEZ_IPC_FRAME_MIN_RATE", re.compile(number(bounds["KEZ_IPC_FRAME_MIN_RATE"])),
                RATE_WORDS))
    max_payload = bounds["KEZ_IPC_MSG_MAX_PAYLOAD"]
    out.append(("KEZ_IPC_MSG_MAX_PAYLOAD",
                re.compile(rf"(?<![\w.'])(?:{max_payload}|0x0*{max_payload:x})[uUlL]*(?![\w'])",
                           re.I), None))
    return out


def main():
    source = os.path.realpath(sys.argv[1])
    bounds = values(os.path.join(source, "include", "kez.h"))
    checks = patterns(bounds)
    copies = []
    for folder in FOLDERS:
        for root, dirs, files in os.walk(os.path.join(source, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build", "__pycache__")))
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, source)
                if rel == "include/kez.h" or rel in DELIBERATE:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                shown = text.split("\n")
                lines = code_lines(text, name.endswith(".py"))
                for n, code in enumerate(lines, 1):
                    names = []
                    near = code + " " + (lines[n] if n < len(lines) else "")
                    for constant, pattern, words in checks:
                        if constant in near or not pattern.search(code):
                            continue
                        if words is not None and not words.search(near):
                            continue
                        names.append(constant)
                    if names:
                        copies.append(f"{rel}:{n}: {shown[n - 1].strip()}  (read {' or '.join(names)})")
    for copy in copies:
        print("FAIL:", copy)
    if copies:
        print(f"{len(copies)} lines write again a bound that kez.h names; read the name instead")
        return 1
    print("every wait and limit of the transport is read from kez.h: "
          + ", ".join(f"{k}={v}" for k, v in bounds.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
