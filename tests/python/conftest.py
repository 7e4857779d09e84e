"""Shared fixtures: the build's library, tool and helper programs.

The tests run inside tests/ns-run (a private /var/run, message-queue
namespace and loopback), against the build in KEZ_BUILD_DIR (default
build/), whose libkez.so.1 is found through LD_LIBRARY_PATH and whose
package sources are python/.
"""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("KEZ_BUILD_DIR", SOURCE / "build")).resolve()
PYTHON_DIR = SOURCE / "python"

if os.environ.get("KEZ_TEST_ISOLATED") != "1":
    pytest.exit("run the Python tests inside tests/ns-run (make test-python)", returncode=2)
os.environ["LD_LIBRARY_PATH"] = str(BUILD) + os.pathsep + os.environ.get("LD_LIBRARY_PATH", "")
# A library found only through LD_LIBRARY_PATH must be loaded by path the
# first time in this process, since the loader read the variable at start.
import ctypes  # noqa: E402

ctypes.CDLL(str(BUILD / "libkez.so.1"))
sys.path.insert(0, str(PYTHON_DIR))


def program(name: str) -> pathlib.Path:
    path = BUILD / "tests" / "python" / name
    if not path.exists():
        pytest.fail(f"{path} is not built (make build)")
    return path


@pytest.fixture(scope="session")
def kez_tool() -> pathlib.Path:
    return BUILD / "tools" / "kez"


def env() -> dict:
    """The environment of a child that imports kez from the source tree."""
    child = dict(os.environ)
    child["PYTHONPATH"] = str(PYTHON_DIR)
    return child


class Running:
    """A program started in the background, with its output in a file."""

    def __init__(self, argv, out: pathlib.Path, ready: str = "listening at") -> None:
        self.out = out
        # The child holds the file open; the parent's copy is closed at once.
        with out.open("w") as sink:
            self.proc = subprocess.Popen(argv, stdout=sink, stderr=subprocess.STDOUT, env=env())
        deadline = time.monotonic() + 10
        while ready not in out.read_text():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail(f"{argv} did not start: {out.read_text()}")
            time.sleep(0.02)

    def wait(self, timeout: float = 30) -> str:
        self.proc.wait(timeout)
        return self.out.read_text()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture
def running(tmp_path):
    started = []

    def start(argv, name="peer", ready="listening at"):
        r = Running([str(a) for a in argv], tmp_path / f"{name}.out", ready)
        started.append(r)
        return r

    yield start
    for r in started:
        r.stop()


@pytest.fixture
def log_queue(kez_tool):
    """The records this process posted, read back by kez log; the queue is
    made as large as this namespace allows by a collector that runs until it
    stands (kez log --once opens only a queue that is there), unless an
    earlier case left it standing. The debug word is cleared for the case and
    put back after it."""
    import kez

    def queue_stands():
        return subprocess.run([kez_tool, "log", "--once", "--force"], capture_output=True,
                              timeout=30).returncode == 0

    if not queue_stands():
        collector = subprocess.Popen([kez_tool, "log", "--output", "/dev/null"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not queue_stands():
                assert time.monotonic() < deadline, "the collector made no log queue within 10 s"
                time.sleep(0.05)
        finally:
            # SIGTERM, not SIGINT: a suite started in the background by a
            # shell hands its children SIGINT ignored, and one that came
            # before the collector set its handler would be lost.
            collector.send_signal(signal.SIGTERM)
            collector.wait(timeout=30)
    before = kez.get_debug_level()
    kez.clear_debug_level(0xFFFFFFFF)
    yield lambda: [json.loads(line) for line in subprocess.run(
        [kez_tool, "log", "--once", "-o", "json", "--pid", str(os.getpid())],
        check=True, capture_output=True, text=True, timeout=30).stdout.splitlines()]
    kez.clear_debug_level(0xFFFFFFFF)
    kez.set_debug_level(before)
