#!/usr/bin/env python3
"""Runs the benchmark executables inside tests/ns-run and prints each hot
path's ratio to its baseline next to its target.

Each executable runs every benchmark several times, the repetitions of the
two sides of a pair interleaved at random, and the ratio is taken between
the medians of their wall-clock times. A benchmark that reports an error (its
two sides disagreed on the bytes or the result, or an operation failed), or
an executable that exits non-zero, makes this script exit non-zero. A missed
target is printed as MISSED; with --strict it fails the run as well.
"""

import argparse
import json
import os
import subprocess
import sys

EXECUTABLES = ["bench_codec", "bench_internal", "bench_log", "bench_ipc", "bench_proxy",
               "bench_server", "bench_tool", "bench_tls"]

# (path, library side, baseline, target ratio)
PAIRS = [
    ("Build a message", "build_library", "build_baseline", 3.0),
    ("Read a message", "read_library", "read_baseline", 2.0),
    # Against the same bytes read once and added up plainly; memcpy, which
    # also writes them, beside it.
    ("Frame checksum, 1 MiB", "checksum_library", "checksum_bytesum", 1.0),
    ("Frame checksum, against memcpy", "checksum_library", "checksum_memcpy", None),
    ("Log record that passes", "log_pass_library", "log_pass_baseline", 1.25),
    ("Log call filtered out", "log_filtered_library", "log_filtered_baseline", 2.0),
    ("Exchange, local socket", "exchange_local_library", "exchange_local_baseline", 1.02),
    ("Exchange, TCP 127.0.0.1", "exchange_tcp_library", "exchange_tcp_baseline", 1.02),
    ("Open and close, local", "open_close_library", "open_close_baseline", 1.5),
    ("Build a message, kez::builder", "build_cxx", "build_baseline", 1.2),
    # The same appends made on the builder itself by a function that has it
    # by reference: each one stores the cursor back. Reported.
    ("Build, kez::builder's own appends", "build_cxx_put", "build_baseline", None),
    ("Read a message, kez::reader", "read_cxx", "read_baseline", 1.2),
    # The same read as an iterator walk: each element's place waits on the
    # length before it. Reported beside the row above, without a target.
    ("Read, kez::reader iterating", "read_cxx_iterate", "read_baseline", None),
    # The collector draining a queue that two producers keep nearly full,
    # against a bare mq_receive loop: at least 0.8x its rate for short and
    # cat, 0.6x for json (time ratios 1.25 and 1.67); --journal against a
    # bare sd_journal_sendv loop, at least 0.7x (1.43).
    ("kez log -o short", "log_short_tool", "log_receive_baseline", 1.25),
    ("kez log -o cat", "log_cat_tool", "log_receive_baseline", 1.25),
    ("kez log -o json", "log_json_tool", "log_receive_baseline", 1.67),
    ("kez log --journal", "log_journal_tool", "journal_sendv_baseline", 1.43),
    ("kez decode --stream, 64 MiB", "decode_stream_tool", "decode_xxd_baseline", 1.5),
] + [
    # A round trip of each payload size against the same bytes by hand with
    # blocking writes and reads; the C interface beside it, whose reader
    # pauses 1 ms before each read.
    row for proto, name in ((0, "local"), (1, "TCP")) for size, label in (
        (5, "5 B"), (64, "64 B"), (4 << 10, "4 KiB"), (64 << 10, "64 KiB"), (1 << 20, "1 MiB"))
    for row in (
        ("Round trip %s %s, kez::connection" % (name, label), "roundtrip_cxx/%d/%d" % (proto, size),
         "roundtrip_plain/%d/%d" % (proto, size), 2.0 if size == 1 << 20 else 1.3),
        ("Round trip %s %s, C (1 ms pauses)" % (name, label), "roundtrip_c/%d/%d" % (proto, size),
         "roundtrip_plain/%d/%d" % (proto, size), None))
] + [
    # One thread serving N connections of kez::connection clients, against
    # the same loop over plain sockets: time per request answered.
    ("Serve %d connections, kez::connection" % n, "serve_cxx/%d" % n, "serve_plain/%d" % n, 1.3)
    for n in (1, 8, 64)
] + [
    # Growth to 1 MiB from nothing: kez::builder doubles, against a buffer
    # doubled by hand; the C builder's 256-byte steps beside it.
    row for size in (12, 64, 4096) for row in (
        ("Grow 1 MiB, %d B elements, kez::builder" % size, "growth_cxx/%d" % size,
         "growth_doubling/%d" % size, 2.0),
        ("Grow 1 MiB, %d B elements, C builder" % size, "growth_c/%d" % size,
         "growth_doubling/%d" % size, None))
]
# One service thread serving N kez::connection clients at once: kez::server
# against a plain epoll echo server over the same sockets, at least 0.9x of
# its messages a second at 8 clients and more (a time at most 1/0.9 of its),
# 0.7x for one client alone. nng's rep and ZeroMQ's ROUTER beside it, each
# with its own request sockets, reported against the same plain server. And
# N clients of the C interface at their pause-bound rate: one client's
# exchange among N, against the plain server and against one client alone.
PAIRS += [
    row for n in (1, 8, 64, 512) for row in (
        ("kez::server, %d clients" % n, "server_library/%d" % n, "server_plain/%d" % n, None),
        ("nng rep, %d clients" % n, "server_nng/%d" % n, "server_plain/%d" % n, None),
        ("ZeroMQ ROUTER, %d clients" % n, "server_zmq/%d" % n, "server_plain/%d" % n, None))
] + [
    row for n in (8, 64) for row in (
        ("C clients: %d at once, kez::server" % n, "clients_c_library/%d" % n,
         "clients_c_plain/%d" % n, 1.1),
        ("C clients: %d at once, against one alone" % n, "clients_c_library/%d" % n,
         "clients_c_library/1", None))
]
# A frame and its echo inside TLS 1.3: kez::tls channels against OpenSSL used
# plainly on the same certificates (within 1.3x), plain TCP beside them; a
# whole handshake with certificates on both sides.
PAIRS += [
    row for size, label in ((64, "64 B"), (1 << 20, "1 MiB")) for row in (
        ("TLS round trip %s, kez::tls" % label, "roundtrip_channel/%d" % size,
         "roundtrip_openssl/%d" % size, 1.3),
        ("TLS round trip %s, against plain TCP" % label, "roundtrip_channel/%d" % size,
         "roundtrip_tcp/%d" % size, None))
] + [
    row for size, label in ((64, "64 B"), (1 << 20, "1 MiB")) for row in (
        ("TLS round trip %s, kez::connection and kez::server" % label,
         "roundtrip_server/1/%d" % size, "roundtrip_openssl/%d" % size, 1.3),
        ("TLS round trip %s, kez::server against its plain TCP" % label,
         "roundtrip_server/1/%d" % size, "roundtrip_server/0/%d" % size, None))
] + [
    ("TLS handshake, kez::tls", "handshake_channel", "handshake_openssl", 1.3),
]
# The Python package (bench/python_bench.py, against the C++ echo peers of
# python-peer): its own frames against a bare Python socket speaking the
# frame, and against pyzmq's REQ/REP; the C interface's path beside them.
PAIRS += [
    ("Python round trip 64 B, kez.Connection", "py_roundtrip_kez/64", "py_roundtrip_bare/64", 1.3),
    ("Python round trip 64 B, against pyzmq", "py_roundtrip_kez/64", "py_roundtrip_zmq/64", 1.0),
    ("Python round trip 64 B, pyzmq", "py_roundtrip_zmq/64", "py_roundtrip_bare/64", None),
    ("Python round trip 64 B, C interface", "py_roundtrip_c/64", "py_roundtrip_bare/64", None),
    ("Python round trip 1 MiB, kez.Connection", "py_roundtrip_kez/1048576",
     "py_roundtrip_bare/1048576", 2.0),
    ("Python round trip 1 MiB, pyzmq", "py_roundtrip_zmq/1048576", "py_roundtrip_bare/1048576", None),
    ("Python checksum 1 MiB, Adler-32 chunks", "py_checksum_adler", "py_checksum_sum", 1.0),
]
# A raw client's round trip (blocking writes and reads of whole frames)
# through kez::server, against the same client through the plain epoll
# server: within 1.3x at every size, local and TCP. nng req/rep and ZeroMQ
# REQ/REP with their own request sockets beside them, reported.
PAIRS += [
    row for proto, name in ((0, "local"), (1, "TCP")) for size, label in (
        (5, "5 B"), (64, "64 B"), (4 << 10, "4 KiB"), (64 << 10, "64 KiB"), (1 << 20, "1 MiB"))
    for row in (
        ("Server round trip %s %s, kez::server" % (name, label), "rt_kez/%d/%d" % (proto, size),
         "rt_plain/%d/%d" % (proto, size), None),
        ("Server round trip %s %s, nng" % (name, label), "rt_nng/%d/%d" % (proto, size),
         "rt_plain/%d/%d" % (proto, size), None),
        ("Server round trip %s %s, ZeroMQ" % (name, label), "rt_zmq/%d/%d" % (proto, size),
         "rt_plain/%d/%d" % (proto, size), None))
] + [
    # Connect, one 100-byte exchange, close, against the plain server.
    ("Connection set-up, %s" % name, "setup_%s" % key, "setup_plain", None)
    for key, name in (("kez", "kez::server"), ("nng", "nng"), ("zmq", "ZeroMQ"))
]
# The targets of the server rows, measured in pairs: kez::server and the
# plain server run at once and the benchmark alternates an exchange (or a
# round of exchanges on every client) on one and on the other, so that the
# machine's moods fall on both alike; the ratio is of the medians of each
# side's times (the counters median_a_ns and median_b_ns). The unpaired rows
# above report the same work one side at a time, beside nng and ZeroMQ.
PAIRED = [
    ("Paired round trip %s %s" % (name, label), "rt_pair/%d/%d" % (proto, size), 1.3)
    for proto, name in ((0, "local"), (1, "TCP")) for size, label in (
        (5, "5 B"), (64, "64 B"), (4 << 10, "4 KiB"), (64 << 10, "64 KiB"), (1 << 20, "1 MiB"))
] + [
    ("Paired messages a second, %d clients" % n, "many_pair/%d" % n, 1.43 if n == 1 else 1.111)
    for n in (1, 8, 64, 512)
]

# The services' memory, each in a process of its own (no target in this
# table; the budget's and the idle session's bounds are the server's own):
# (label, benchmark, counters shown).
MEMORY = [
    ("Idle connection (of 1,000), kez::server", "idle_kez", ("kib_per_conn",)),
    ("Idle connection (of 1,000), plain epoll", "idle_plain", ("kib_per_conn",)),
    ("Idle connection (of 1,000), nng", "idle_nng", ("kib_per_conn",)),
    ("Idle connection (of 1,000), ZeroMQ", "idle_zmq", ("kib_per_conn",)),
    ("300 holding peers, kez::server", "burst_kez", ("start_mib", "peak_mib", "after_mib")),
    ("300 holding peers, plain epoll", "burst_plain", ("start_mib", "peak_mib", "after_mib")),
    # A kez::server with TLS over 1,000 peers of 64 users, beside plain TCP:
    # the heap per peer, and how many it held and what each of those holds.
    ("Idle TCP peer (of 1,000), kez::server", "memory_tcp_idle", ("kib_per_held", "held")),
    ("Idle TLS session (of 1,000)", "memory_tls_idle", ("kib_per_held", "held")),
    ("Silent TLS peer (of 1,000 tried)", "memory_tls_silent",
     ("kib_per_peer", "kib_per_held", "held")),
    ("ClientHello and stop (of 1,000 tried)", "memory_tls_hello",
     ("kib_per_peer", "kib_per_held", "held")),
]
MEMORY_COUNTERS = ("kib_per_conn", "start_kib", "start_mib", "peak_mib", "after_mib", "sent_mib",
                   "median_a_ns", "median_b_ns", "kib_per_peer", "kib_per_held", "held",
                   "heap_kib_per_peer")

# The library's own work over the bare calls across its interface, for the
# C build and read rows: (path, library side, floor, what else the floor
# leaves to the library side, target). The read side's value copies are the
# readers' contract (a heap block each), counted with the floor.
FLOOR_RATIOS = [
    ("Build a message, over 40 bare calls", "build_library", "build_call_floor", None, 1.15),
    ("Read a message, over 56 bare calls", "read_library", "read_call_floor", "read_copy_allocation", 1.15),
]
# Time that a stage adds to the same work, as a bound rather than a ratio:
# (path, with it, without it, most it may add in microseconds or None).
ADDED = [
    ("Round trip local 100 B, via kez proxy", "proxy_roundtrip/1/100", "proxy_roundtrip/0/100", 50.0),
    ("Round trip local 64 KiB, via kez proxy", "proxy_roundtrip/1/65536", "proxy_roundtrip/0/65536",
     None),
]
# What the readers' contract adds beyond a decoder: the value copies' blocks.
READ_ALLOCATION = "read_copy_allocation"
# The same number of calls across the library's interface to a function that
# does next to nothing: what no library side can go below.
CALL_FLOORS = {"build_library": ("build_call_floor", 40), "read_library": ("read_call_floor", 56)}
GROWTH_SIZES = [64 << 10, 256 << 10, 1 << 20]
ALLOCATIONS = [
    ("Build a message (presized)", "allocs_build"),
    ("Read a message (8 value copies)", "allocs_read"),
    ("Build 1 MiB from a 4-byte header", "allocs_growth"),
    ("Send a 100-byte message", "allocs_send"),
    ("Receive a 100-byte message", "allocs_receive"),
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def fmt_target(target):
    return "-" if target is None else "%gx" % target


def short_name(name):
    """The benchmark's name without the options that it was run with."""
    parts = [p for p in name.split("/")
             if p not in ("real_time", "manual_time") and not p.startswith(("iterations:", "repeats:", "min_time:"))]
    return "/".join(parts)


def run(executable, args, out_dir):
    json_path = os.path.join(out_dir, executable + ".json")
    if os.path.exists(json_path):
        os.remove(json_path)
    cmd = [args.ns_run, os.path.join(args.bench_dir, executable),
           "--benchmark_repetitions=%d" % args.repetitions,
           "--benchmark_enable_random_interleaving=true",
           "--benchmark_report_aggregates_only=true",
           "--benchmark_min_time=%g" % args.min_time,
           "--benchmark_out=" + json_path,
           "--benchmark_out_format=json"]
    if args.filter:
        cmd.append("--benchmark_filter=" + args.filter)
    print("==> " + " ".join(cmd), flush=True)
    rc = subprocess.call(cmd)
    results = {}
    errors = []
    data = None
    if os.path.exists(json_path):
        try:
            with open(json_path) as f:
                data = json.load(f)
        except ValueError:
            data = None
    if data is None and args.filter:
        return results, errors  # nothing in this executable matched the filter
    if data is not None:
        for b in data.get("benchmarks", []):
            name = short_name(b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                errors.append("%s: %s" % (name, b.get("error_message", "error")))
                continue
            single = b.get("run_type") == "iteration"
            aggregate = b.get("aggregate_name")
            if single or aggregate == "median":
                r = results.setdefault(name, {"counters": {}})
                r["ns"] = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
                for k in ("allocs", "allowed", "median_ns") + MEMORY_COUNTERS:
                    if k in b:
                        r["counters"][k] = b[k]
                if single and "lost" in b:
                    r["counters"]["lost"] = b["lost"]
            elif aggregate == "mean" and "lost" in b:
                # The records lost over all repetitions.
                r = results.setdefault(name, {"counters": {}})
                r["counters"]["lost"] = round(b["lost"] * b.get("repetitions", 1))
            elif aggregate == "cv":
                r = results.setdefault(name, {"counters": {}})
                r["cv"] = b["real_time"]
                if "median_a_ns" in b:
                    r["pair_cv"] = max(b["median_a_ns"], b.get("median_b_ns", 0.0))
                if "median_ns" in b:
                    r["median_cv"] = b["median_ns"]
    else:
        errors.append("%s wrote no results" % executable)
    if rc != 0:
        errors.append("%s exited with status %d" % (executable, rc))
    return results, errors


def run_python(args, here):
    """bench/python_bench.py inside tests/ns-run, against python-peer."""
    peer = os.path.join(args.bench_dir, "python-peer")
    out = os.path.join(args.bench_dir, "python_bench.json")
    if not os.path.exists(peer):
        return {}, ["python-peer was not built"]
    if args.filter and "py_" not in args.filter:
        return {}, []
    if os.path.exists(out):
        os.remove(out)
    library = os.path.dirname(os.path.abspath(args.bench_dir))
    env = dict(os.environ, LD_LIBRARY_PATH=library + os.pathsep + os.environ.get("LD_LIBRARY_PATH", ""))
    cmd = [args.ns_run, "/usr/bin/python3", os.path.join(here, "python_bench.py"), peer, out,
           "--repetitions", str(args.repetitions), "--min-time", str(args.min_time)]
    print("==> " + " ".join(cmd), flush=True)
    rc = subprocess.call(cmd, env=env)
    errors = [] if rc == 0 else ["python_bench.py exited with status %d" % rc]
    if not os.path.exists(out):
        return {}, errors + ["python_bench.py wrote no results"]
    with open(out) as f:
        data = json.load(f)
    return data["results"], errors + data["errors"]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("bench_dir", help="directory of the built benchmark executables")
    p.add_argument("--ns-run", default=os.path.join(here, "..", "tests", "ns-run"))
    p.add_argument("--repetitions", type=int, default=int(os.environ.get("BENCH_REPETITIONS", 9)))
    p.add_argument("--min-time", type=float, default=float(os.environ.get("BENCH_MIN_TIME", 0.2)))
    p.add_argument("--filter", default=os.environ.get("BENCH_FILTER", ""))
    p.add_argument("--strict", action="store_true", help="fail when a target is missed")
    args = p.parse_args()

    results, errors = {}, []
    for exe in EXECUTABLES:
        if not os.path.exists(os.path.join(args.bench_dir, exe)):
            errors.append("%s was not built" % exe)
            continue
        r, e = run(exe, args, args.bench_dir)
        results.update(r)
        errors.extend(e)
    r, e = run_python(args, here)
    results.update(r)
    errors.extend(e)

    lines = []
    out = lines.append
    missed = []
    out("")
    out("%-40s %12s %12s %9s %8s %7s" % ("Path", "library", "baseline", "ratio", "target",
                                          "spread"))
    out("-" * 90)
    for path, lib, base, target in PAIRS:
        a, b = results.get(lib), results.get(base)
        if a is None or b is None:
            out("%-40s %12s %12s %9s %8s %7s  NOT MEASURED" % (path, "-", "-", "-",
                                                              fmt_target(target), "-"))
            if not args.filter and target is not None:
                missed.append(path)
            continue
        ta, tb = a["ns"], b["ns"]
        note = ""
        ma, mb = a["counters"].get("median_ns"), b["counters"].get("median_ns")
        if ma and mb:
            # Slow operations: the median time per operation, the ratio of
            # the means beside it.
            note = "  (per-operation medians; means %s / %s = %.3fx)" % (
                fmt_time(ta), fmt_time(tb), ta / tb)
            ta, tb = ma, mb
        spread = 100.0 * max(a.get("cv", 0.0), b.get("cv", 0.0))
        if ma and mb:
            spread = 100.0 * max(a.get("median_cv", 0.0), b.get("median_cv", 0.0))
        ratio = ta / tb
        shown = ratio
        if lib == "read_library" and READ_ALLOCATION in results:
            alloc = results[READ_ALLOCATION]["ns"]
            shown = (ta - alloc) / tb
            note += "  (%.2fx raw; %s of it the copies' blocks)" % (ratio, fmt_time(alloc))
        if lib in CALL_FLOORS and CALL_FLOORS[lib][0] in results:
            floor = results[CALL_FLOORS[lib][0]]["ns"]
            note += "  (%d bare calls across the interface: %s = %.2fx)" % (
                CALL_FLOORS[lib][1], fmt_time(floor), floor / tb)
        ok = target is None or shown <= target
        if not ok:
            missed.append(path)
        lost = a["counters"].get("lost", 0) + b["counters"].get("lost", 0)
        if lost:
            note += "  (%d records lost to a full queue)" % lost
        out("%-40s %12s %12s %8.3fx %8s %6.1f%%  %s%s" % (
            path, fmt_time(ta), fmt_time(tb), shown, fmt_target(target), spread,
            "-" if target is None else "met" if ok else "MISSED", note))

    for path, name, target in PAIRED:
        r = results.get(name)
        a = r["counters"].get("median_a_ns") if r else None
        b = r["counters"].get("median_b_ns") if r else None
        if not a or not b:
            out("%-40s %12s %12s %9s %8s %7s  NOT MEASURED" % (path, "-", "-", "-",
                                                              fmt_target(target), "-"))
            if not args.filter:
                missed.append(path)
            continue
        ratio = a / b
        ok = ratio <= target
        if not ok:
            missed.append(path)
        out("%-40s %12s %12s %8.3fx %8s %6.1f%%  %s  (paired: kez::server / the plain server)" % (
            path, fmt_time(a), fmt_time(b), ratio, fmt_target(target),
            100.0 * r.get("pair_cv", 0.0), "met" if ok else "MISSED"))

    for path, lib, floor, extra, target in FLOOR_RATIOS:
        a, f = results.get(lib), results.get(floor)
        e = results.get(extra) if extra else None
        if a is None or f is None or (extra and e is None):
            out("%-40s %12s %12s %9s %7gx %7s  NOT MEASURED" % (path, "-", "-", "-", target, "-"))
            continue
        base = f["ns"] + (e["ns"] if e else 0.0)
        ratio = a["ns"] / base
        ok = ratio <= target
        if not ok:
            missed.append(path)
        note = "  (floor %s%s)" % (fmt_time(f["ns"]), " + copies' blocks %s" % fmt_time(e["ns"]) if e else "")
        out("%-40s %12s %12s %8.3fx %7gx %6.1f%%  %s%s" % (
            path, fmt_time(a["ns"]), fmt_time(base), ratio, target,
            100.0 * max(a.get("cv", 0.0), f.get("cv", 0.0)), "met" if ok else "MISSED", note))
    for path, lib, base, most in ADDED:
        a, b = results.get(lib), results.get(base)
        if a is None or b is None:
            out("%-40s %12s %12s %9s %8s %7s  NOT MEASURED" % (path, "-", "-", "-", "-", "-"))
            if not args.filter and most is not None:
                missed.append(path)
            continue
        ta = a["counters"].get("median_ns", a["ns"])
        tb = b["counters"].get("median_ns", b["ns"])
        added = (ta - tb) / 1e3
        ok = most is None or added <= most
        if not ok:
            missed.append(path)
        out("%-40s %12s %12s %+7.1fus %8s %6.1f%%  %s  (per-operation medians, the time added)" % (
            path, fmt_time(ta), fmt_time(tb), added, "-" if most is None else "%gus" % most,
            100.0 * max(a.get("median_cv", 0.0), b.get("median_cv", 0.0)),
            "-" if most is None else "met" if ok else "MISSED"))
    out("(ratio: medians of the repetitions; spread: the larger coefficient of variation "
        "of the two sides)")
    out("")
    out("Growth to 1 MiB in 4 KiB elements (no target: the curve is reported)")
    out("%-12s %14s %14s %9s %16s" % ("size", "from 4 bytes", "presized", "ratio",
                                       "presized per MiB"))
    for size in GROWTH_SIZES:
        g = results.get("growth_from_header/%d" % size)
        s = results.get("growth_presized/%d" % size)
        if g is None or s is None:
            out("%-12s %14s %14s %9s %16s" % ("%d KiB" % (size >> 10), "-", "-", "-", "-"))
            continue
        out("%-12s %14s %14s %8.1fx %16s" % ("%d KiB" % (size >> 10), fmt_time(g["ns"]),
                                            fmt_time(s["ns"]), g["ns"] / s["ns"],
                                            fmt_time(s["ns"] * (1 << 20) / size)))

    out("")
    out("Memory of a service process (resident set, as the kernel counts it)")
    for label, name, counters in MEMORY:
        r = results.get(name)
        if r is None:
            out("%-44s %s" % (label, "-"))
            continue
        c = r["counters"]
        out("%-44s %s" % (label, ", ".join(
            "%s %.1f" % (k.replace("_", " "), c[k]) for k in counters if k in c)))

    out("")
    out("Heap blocks the library takes per operation (through its allocation seam)")
    for label, name in ALLOCATIONS:
        r = results.get(name)
        if r is None:
            out("%-40s %s" % (label, "-"))
            continue
        c = r["counters"]
        out("%-40s %4d taken, %4d allowed" % (label, c.get("allocs", -1), c.get("allowed", -1)))

    print("\n".join(lines))
    with open(os.path.join(args.bench_dir, "summary.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    if errors:
        print("\nBENCHMARK ERRORS:")
        for e in errors:
            print("  " + e)
        return 1
    if missed:
        print("\nTargets missed: " + ", ".join(missed))
        if args.strict:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
