#!/usr/bin/env python3
"""Round trips of the Python package beside their baselines, in one run.

Inside tests/ns-run (run.py starts it there), against the echo peers of
python-peer (kez::server, and ZeroMQ's REP), payloads of 64 bytes and
1 MiB go out and come back through:

  py_roundtrip_kez/N    kez.Connection, the package's own frames
  py_roundtrip_c/N      kez.Connection(c_interface=True): the C interface,
                        with its 1 ms pause before each read (no target)
  py_roundtrip_bare/N   a bare Python socket speaking the frame by hand
                        (blocking sendall and recv_into, the checksum by
                        the same Adler-32 chunks): the baseline
  py_roundtrip_zmq/N    pyzmq's REQ against the REP peer

and the checksum of 1 MiB by the package (py_checksum_adler) beside sum()
(py_checksum_sum). The repetitions of the sides are interleaved at random;
each result is the median over the repetitions of the mean time per round
trip, with the coefficient of variation, and the median of the round trips
each timed on its own (what run.py compares, as for the exchange rows),
written as JSON in run.py's form.

usage: python_bench.py PEER_PROGRAM OUT.json [--repetitions N] [--min-time S]
"""

import argparse
import json
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import kez  # noqa: E402

SIZES = [64, 1 << 20]
PATH = "/var/run/kezs_client_listener_id"
ZMQ_ENDPOINT = "ipc:///tmp/kez-python-bench.zmq"


def elements(size):
    """A message of |size| bytes: one data element."""
    return struct.pack(">II", 1, size - 8) + os.urandom(size - 8)


def bare_checksum(data):
    view = memoryview(data)
    total = 0
    for at in range(0, len(view), 256):
        total += (zlib.adler32(view[at:at + 256]) & 0xFFFF) - 1
    return ~total & 0xFF


class Bare:
    """The frame by hand over a blocking socket."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(PATH)
        self.head = bytearray(4)

    def roundtrip(self, payload):
        self.sock.sendall(struct.pack(">I", len(payload)) + payload + bytes((bare_checksum(payload),)))
        view = memoryview(self.head)
        got = 0
        while got < 4:
            got += self.sock.recv_into(view[got:])
        size = int.from_bytes(self.head, "big")
        body = bytearray(size + 1)
        view = memoryview(body)
        got = 0
        while got < size + 1:
            n = self.sock.recv_into(view[got:])
            if not n:
                raise ConnectionError("the peer closed")
            got += n
        if bare_checksum(view[:size]) != body[size]:
            raise ValueError("checksum")
        return view[:size]

    def close(self):
        self.sock.close()


class Package:
    def __init__(self, c_interface):
        self.conn = kez.Connection.open(1, c_interface=c_interface)

    def roundtrip(self, payload):
        self.conn.send(payload)
        with self.conn.receive(timeout=10) as reply:
            return bytes(reply)

    def close(self):
        self.conn.close()


class Zmq:
    def __init__(self):
        import zmq

        self.context = zmq.Context()
        self.sock = self.context.socket(zmq.REQ)
        self.sock.connect(ZMQ_ENDPOINT)

    def roundtrip(self, payload):
        # pyzmq's own advice: copy small messages, hand large ones over.
        large = len(payload) >= 1 << 16
        self.sock.send(payload, copy=not large)
        reply = self.sock.recv(copy=not large)
        return reply.buffer if large else reply

    def close(self):
        self.sock.close(linger=0)
        self.context.term()


def timed(side, payload, min_time):
    """Over at least |min_time|: the mean seconds per round trip, and the
    median of the round trips each timed on its own (which a moment of the
    machine's load moves much less)."""
    clock = time.perf_counter_ns
    each = []
    start = time.perf_counter()
    while time.perf_counter() - start < min_time:
        for _ in range(64):
            t = clock()
            side.roundtrip(payload)
            each.append(clock() - t)
    elapsed = time.perf_counter() - start
    return elapsed / len(each), statistics.median(each) / 1e9


def start_peer(argv):
    peer = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    line = peer.stdout.readline()
    if "listening" not in line:
        peer.kill()
        raise RuntimeError(f"{argv} did not start")
    return peer


def result(samples):
    median = statistics.median(samples)
    cv = statistics.pstdev(samples) / statistics.mean(samples) if len(samples) > 1 else 0.0
    return {"ns": median * 1e9, "cv": cv, "counters": {}}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("peer")
    p.add_argument("out")
    p.add_argument("--repetitions", type=int, default=9)
    p.add_argument("--min-time", type=float, default=0.2)
    args = p.parse_args()

    peers = [start_peer([args.peer, "kez"])]
    sides = {"kez": lambda: Package(False), "c": lambda: Package(True), "bare": Bare}
    try:
        import zmq  # noqa: F401  (only whether pyzmq is there)

        peers.append(start_peer([args.peer, "zmq", ZMQ_ENDPOINT]))
        sides["zmq"] = Zmq
    except (ImportError, RuntimeError) as e:
        print(f"pyzmq beside it: not measured ({e})", file=sys.stderr)
    samples, medians = {}, {}
    errors = []
    try:
        opened = {name: make() for name, make in sides.items()}
        for size in SIZES:
            payload = elements(size)
            for name, side in opened.items():  # every side echoes the same bytes
                if bytes(side.roundtrip(payload)) != payload:
                    errors.append(f"py_roundtrip_{name}/{size}: the echo differs")
            for _ in range(args.repetitions):
                order = list(opened)
                random.shuffle(order)
                for name in order:
                    if name == "c" and size > 64:
                        continue  # 1 ms per read of each piece: seconds a repetition
                    mean, median = timed(opened[name], payload, args.min_time)
                    samples.setdefault(f"py_roundtrip_{name}/{size}", []).append(mean)
                    medians.setdefault(f"py_roundtrip_{name}/{size}", []).append(median)
        for side in opened.values():
            side.close()
        data = os.urandom(1 << 20)
        for _ in range(args.repetitions):
            for name, fn in (("adler", kez.frame.checksum), ("sum", kez.frame.checksum_plain)):
                start = time.perf_counter()
                for _ in range(20):
                    fn(data)
                samples.setdefault(f"py_checksum_{name}", []).append((time.perf_counter() - start) / 20)
    finally:
        for peer in peers:
            peer.terminate()
            peer.wait(10)
    out = {name: result(s) for name, s in samples.items()}
    for name, m in medians.items():  # the per-operation medians, as run.py compares them
        out[name]["counters"]["median_ns"] = statistics.median(m) * 1e9
        out[name]["median_cv"] = result(m)["cv"]
    with open(args.out, "w") as f:
        json.dump({"results": out, "errors": errors}, f)
    for name, r in sorted(out.items()):
        median = r["counters"].get("median_ns")
        print(f"{name:28s} {r['ns'] / 1e3:10.1f} us  cv {100 * r['cv']:.1f}%"
              + (f"  per-operation median {median / 1e3:.1f} us" if median else ""))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
