#!/usr/bin/env python3
"""A stack under chaos: a KEZS service, KEZC clients (32 unless told) and the log collector,
all real processes on the library, while a chaos loop kills clients in the
middle of their frames (SIGKILL) and restarts them, kills and restarts the
service, and stalls and resumes the collector (SIGSTOP/SIGCONT). Half of the
clients reach the service over its local socket, half over TCP on loopback.

At the end it checks that every reply a client accepted matched its request
byte for byte, that every failure came as a status, that no call outlasted
its bound and every process stopped when told, that the service's descriptors
and heap came back to their level at start, that no process is left, and that
every record the collector wrote is whole. Prints the figures, and writes them
as JSON with --report.

Runs inside tests/ns-run with KEZ_NS_PID=1: private sockets, queue, ports and
process ids, this runner being the first process, so that every process of the
stack is its child and anything left over shows.
"""
import argparse
import json
import os
import random
import re
import shlex
import signal
import struct
import sys
import time

# The state pages' slots, in the order of tests/soak/soak.h.
STATUSES = ["INVALID_PARM", "NO_RESOURCES", "IPC_TIMEOUT", "IPC_BAD_MSG", "IPC_CLOSED",
            "PLATFORM_FAILURE", "other"]
CLIENT_SLOTS = ["magic", "pid", "phase", "phase_since", "opens", "exchanges", "bytes",
                "mismatches", "unreported", "open_fails", "send_fails", "receive_fails",
                "done"] + ["fail_" + s for s in STATUSES]
SERVICE_SLOTS = ["magic", "pid", "ready", "connections", "requests", "bad_requests", "replies",
                 "send_fails", "fds_start", "heap_start", "fds_end", "heap_end", "stopped",
                 "live_at_stop"] + ["end_" + s for s in STATUSES]
MAGIC = 0x6B657A736F616B31
PHASES = ["idle", "open", "send", "receive", "pause"]
# How long a client may stay in one phase: an open's local retries (about
# 9 s), a send's time-out (10 s), a receive's time-out (20 s) plus the
# frame's own read; computing a request or checking a reply takes far less.
PHASE_BOUND_S = {"idle": 10, "open": 15, "send": 15, "receive": 35, "pause": 5}
STOP_BOUND_S = 60
# Heap bytes the service may hold at its end beyond its start: the first
# calls' lasting state (the C library's, a few KiB). A leak of one block in
# a few hundred exchanges shows above it within the calm end of the run.
HEAP_SLACK = 16 * 1024
# The end of the run without kills, so that the last service (whose
# resources are checked) has served many exchanges.
CALM_S = (3, 10)


def read_page(path, names):
    try:
        with open(path, "rb") as f:
            raw = f.read(8 * len(names))
    except OSError:
        return None
    if len(raw) < 8 * len(names):
        return None
    # The page is in the byte order of the machine that wrote it (a
    # big-endian one under emulation too): its magic tells which.
    for order in "<>":
        page = dict(zip(names, struct.unpack("%s%dQ" % (order, len(names)), raw)))
        if page["magic"] == MAGIC:
            return page
    return None


def fnv1a(text):
    h = 2166136261
    for b in text.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


class Proc:
    """A child of the runner: started with posix_spawn, reaped by reap()."""

    def __init__(self, argv, log, kind, page=None):
        self.kind, self.page, self.argv = kind, page, argv
        fa = [(os.POSIX_SPAWN_OPEN, 1, log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644),
              (os.POSIX_SPAWN_DUP2, 1, 2), (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0)]
        # KEZ_TARGET_RUN: the emulator that runs the programs of a cross build.
        argv = shlex.split(os.environ.get("KEZ_TARGET_RUN", "")) + argv
        self.pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=fa)
        self.started = time.monotonic()
        self.status = None  # the wait status once reaped
        self.killed = False  # by the chaos loop
        self.stopped = False  # SIGSTOP in force

    def alive(self):
        return self.status is None

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def exit_code(self):
        return os.waitstatus_to_exitcode(self.status) if self.status is not None else None


class Soak:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.work = a.work
        self.procs = {}  # pid -> Proc, every process ever started
        self.problems = []
        self.f = {"client_kills": {p: 0 for p in PHASES}, "service_kills": 0,
                  "collector_stalls": 0, "client_starts": 0, "service_starts": 0}
        self.hung_seen = set()

    # -- processes -------------------------------------------------------
    def spawn(self, argv, log, kind, page=None):
        p = Proc(argv, os.path.join(self.work, log), kind, page)
        self.procs[p.pid] = p
        return p

    def reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            p = self.procs.get(pid)
            if p is None:
                self.problems.append("an unknown process %d ended (orphan)" % pid)
                continue
            p.status = status
            if not p.killed and p.exit_code() != 0 and not self.stopping:
                self.problems.append("%s %d ended by itself with %s" %
                                     (p.kind, pid, describe(p.exit_code())))

    def wait_for(self, procs, seconds):
        deadline = time.monotonic() + seconds
        while any(p.alive() for p in procs) and time.monotonic() < deadline:
            time.sleep(0.02)
            self.reap()
        return [p for p in procs if p.alive()]

    def start_collector(self):
        self.collector_log = os.path.join(self.work, "collector.log")
        self.collector = self.spawn([self.a.kez, "log", "-o", "json", "--output",
                                     self.collector_log],
                                    "collector.out", "collector")
        # The collector creates the queue as large as this system allows; the
        # processes' own opens would ask for more than it allows and fail.
        out = os.path.join(self.work, "collector.out")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(out) as f:
                if "log queue" in f.read():
                    return
            time.sleep(0.02)
        raise SystemExit("the collector did not create the log queue")

    def start_service(self):
        self.f["service_starts"] += 1
        page = os.path.join(self.work, "service-%d.page" % self.f["service_starts"])
        self.service = self.spawn([self.a.service, page, str(self.a.port)], "service.out",
                                  "service", page)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            s = read_page(page, SERVICE_SLOTS)
            if s and s["ready"]:
                return
            self.reap()
            if not self.service.alive():
                break
            time.sleep(0.01)
        raise SystemExit("the service did not start listening")

    def start_client(self, slot):
        self.f["client_starts"] += 1
        self.incarnation[slot] += 1
        client_id = slot << 16 | self.incarnation[slot]
        page = os.path.join(self.work, "client-%d-%d.page" % (slot, self.incarnation[slot]))
        transport = "local" if slot % 2 == 0 else "tcp"
        self.clients[slot] = self.spawn(
            [self.a.client, page, str(client_id), transport, str(self.a.port),
             str(self.rng.getrandbits(63))], "clients.out", "client", page)

    # -- the run -----------------------------------------------------------
    def run(self):
        self.stopping = False
        self.start_collector()
        self.start_service()
        self.clients = [None] * self.a.clients
        self.incarnation = [0] * self.a.clients
        for slot in range(self.a.clients):
            self.start_client(slot)
        start = time.monotonic()
        calm = min(CALM_S[1], max(CALM_S[0], self.a.seconds / 10))
        self.chaos(start + self.a.seconds - calm)
        self.calm(start + self.a.seconds)
        self.finish()
        self.f["seconds"] = round(time.monotonic() - start, 1)
        return self.check()

    def chaos(self, until):
        service_back = None  # when a killed service is started again
        collector_resume = None
        # The first service kill comes within the first half of the chaos,
        # so that a short soak kills the service too.
        span = until - time.monotonic()
        next_service_kill = time.monotonic() + self.rng.uniform(min(3, span / 4),
                                                                min(12, span / 2))
        next_stall = time.monotonic() + self.rng.uniform(1, 5)
        while time.monotonic() < until:
            time.sleep(0.02)
            now = time.monotonic()
            self.reap()
            self.watch_phases()
            # About five client kills a second, each of a client that is in
            # the middle of a frame (sending or receiving) where one is.
            if self.rng.random() < 0.1:
                busy = [s for s, p in enumerate(self.clients) if p.alive() and
                        self.phase(p) in ("send", "receive")]
                slot = self.rng.choice(busy or range(len(self.clients)))
                p = self.clients[slot]
                phase = self.phase(p)
                p.killed = True
                p.signal(signal.SIGKILL)
                self.wait_for([p], 5)
                self.f["client_kills"][phase] += 1
                self.start_client(slot)
            if service_back is None and now >= next_service_kill:
                self.service.killed = True
                self.service.signal(signal.SIGKILL)
                self.wait_for([self.service], 5)
                self.f["service_kills"] += 1
                service_back = now + self.rng.uniform(0.2, 1.5)
            if service_back is not None and now >= service_back:
                self.start_service()
                service_back = None
                next_service_kill = time.monotonic() + self.rng.uniform(3, 12)
            if collector_resume is None and now >= next_stall:
                self.collector.signal(signal.SIGSTOP)
                self.f["collector_stalls"] += 1
                collector_resume = now + self.rng.uniform(0.2, 2.0)
            if collector_resume is not None and now >= collector_resume:
                self.collector.signal(signal.SIGCONT)
                collector_resume = None
                next_stall = now + self.rng.uniform(1, 5)
            # A client that ended by itself is started again (its end is
            # already reported as a problem).
            for slot, p in enumerate(self.clients):
                if not p.alive():
                    self.start_client(slot)
        self.collector.signal(signal.SIGCONT)
        if service_back is not None:
            self.start_service()

    def calm(self, until):
        while time.monotonic() < until:
            time.sleep(0.02)
            self.reap()
            self.watch_phases()

    def phase(self, p):
        page = read_page(p.page, CLIENT_SLOTS)
        return PHASES[page["phase"]] if page and page["phase"] < len(PHASES) else "idle"

    def watch_phases(self):
        now_ms = time.clock_gettime(time.CLOCK_MONOTONIC) * 1000
        for p in self.clients:
            page = p.alive() and read_page(p.page, CLIENT_SLOTS)
            if not page or page["phase_since"] == 0:
                continue
            phase = PHASES[min(page["phase"], len(PHASES) - 1)]
            if now_ms - page["phase_since"] > PHASE_BOUND_S[phase] * 1000:
                key = (p.pid, page["phase_since"])
                if key not in self.hung_seen:
                    self.hung_seen.add(key)
                    self.problems.append("client %d stayed %.1f s in %s" % (
                        p.pid, (now_ms - page["phase_since"]) / 1000, phase))

    def finish(self):
        self.stopping = True
        # Clients first, each finishing its exchange; then the service, which
        # ends its connections and measures itself; then the collector, once
        # it has read what is queued.
        for p in self.clients:
            p.signal(signal.SIGTERM)
        for p in self.wait_for(self.clients, STOP_BOUND_S):
            self.problems.append("client %d did not stop within %d s" % (p.pid, STOP_BOUND_S))
            p.killed = True
            p.signal(signal.SIGKILL)
        self.service.signal(signal.SIGTERM)
        for p in self.wait_for([self.service], STOP_BOUND_S):
            self.problems.append("the service did not stop within %d s" % STOP_BOUND_S)
            p.signal(signal.SIGKILL)
        time.sleep(0.5)
        self.collector.signal(signal.SIGTERM)
        for p in self.wait_for([self.collector], 10):
            self.problems.append("the collector did not stop")
            p.signal(signal.SIGKILL)
        self.wait_for(list(self.procs.values()), 5)
        self.reap()
        for p in self.procs.values():
            if not p.killed and p.exit_code() != 0:
                self.problems.append("%s %d ended with %s" % (p.kind, p.pid,
                                                              describe(p.exit_code())))

    # -- the checks ------------------------------------------------------------
    def check(self):
        f = self.f
        totals = {k: 0 for k in CLIENT_SLOTS[4:]}
        by_transport = {"local": 0, "tcp": 0}
        for p in self.procs.values():
            if p.kind != "client":
                continue
            page = read_page(p.page, CLIENT_SLOTS)
            if page is None:
                continue  # killed before it had set up its page
            for k in totals:
                totals[k] += page[k]
            by_transport[p.argv[3]] += page["exchanges"]
            if not p.killed and not page["done"]:
                self.problems.append("client %d ended without stopping by itself" % p.pid)
        totals.pop("done")
        f["clients"] = totals
        f["exchanges_by_transport"] = by_transport
        services = [read_page(p.page, SERVICE_SLOTS) for p in self.procs.values()
                    if p.kind == "service"]
        f["service"] = {k: sum(s[k] for s in services if s) for k in
                        ["connections", "requests", "bad_requests", "replies", "send_fails"] +
                        ["end_" + s for s in STATUSES]}
        last = read_page(self.service.page, SERVICE_SLOTS) or {}
        f["service_resources"] = {k: last.get(k) for k in
                                  ["fds_start", "fds_end", "heap_start", "heap_end",
                                   "live_at_stop"]}
        if totals["mismatches"]:
            self.problems.append("%d replies did not match their requests" % totals["mismatches"])
        if totals["unreported"]:
            self.problems.append("%d receives gave success without a message" %
                                 totals["unreported"])
        if f["service"]["bad_requests"]:
            self.problems.append("%d requests reached the service damaged" %
                                 f["service"]["bad_requests"])
        if not last.get("stopped"):
            self.problems.append("the last service did not stop by itself")
        elif last["live_at_stop"] or last["fds_end"] != last["fds_start"] or \
                last["heap_end"] > last["heap_start"] + HEAP_SLACK:
            self.problems.append("the service's resources did not come back: %s" %
                                 f["service_resources"])
        f["messages_checked"] = totals["exchanges"] + f["service"]["requests"]
        self.check_leftovers()
        self.check_records()
        f["problems"] = self.problems
        return not self.problems

    def check_leftovers(self):
        me = os.getpid()
        left = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me:
                continue
            try:
                with open("/proc/%s/stat" % entry) as s:
                    fields = s.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            left.append("%s (%s)" % (entry, "zombie" if fields[0] == "Z" else fields[0]))
        self.f["processes_left"] = len(left)
        if left:
            self.problems.append("processes left at the end: %s" % ", ".join(left))

    def check_records(self):
        """Every record the collector wrote (one JSON object a line) is whole:
        a time, a level, the program and the id of a process the run started
        as that program, its text; a soak record's check word matches."""
        pids = {p.pid: p.kind for p in self.procs.values()}
        programs = {"soak-service": "service", "soak-server": "service", "soak-client": "client"}
        own = re.compile(r"^(soak .*) check ([0-9a-f]{8})$")
        counts = {"service": 0, "client": 0, "repeat_notices": 0, "own_checked": 0}
        broken = []
        with open(self.collector_log, errors="replace") as log:
            for n, line in enumerate(log, 1):
                try:
                    r = json.loads(line)
                except ValueError:
                    broken.append((n, line))
                    continue
                kind = programs.get(r.get("program"))
                if (not r.get("time") or r.get("level") not in ("ALL", "INFO", "WARN", "ERR")
                        or kind is None or pids.get(r.get("pid")) != kind or r.get("partial")
                        or r.get("malformed") is not None or not isinstance(r.get("text"), str)):
                    broken.append((n, line))
                    continue
                counts[kind] += 1
                if r.get("repeated"):
                    counts["repeat_notices"] += 1  # the text is the repeated record's head
                elif r["text"].startswith("soak "):
                    o = own.match(r["text"].rstrip("\n"))
                    if o is None or int(o.group(2), 16) != fnv1a(o.group(1)):
                        broken.append((n, line))
                    else:
                        counts["own_checked"] += 1
        counts["broken"] = len(broken)
        self.f["records"] = counts
        for n, line in broken[:10]:
            self.problems.append("collector record %d is not whole: %r" % (n, line[:200]))


def describe(code):
    return "signal %d" % -code if code is not None and code < 0 else "exit code %s" % code


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--service", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--kez", required=True, help="the kez tool, whose `kez log` collects")
    ap.add_argument("--work", required=True, help="a directory for pages, logs and records")
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--port", type=int, default=7000)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--report", help="write the figures as JSON here")
    a = ap.parse_args()
    if os.environ.get("KEZ_TEST_ISOLATED") != "1" or os.getpid() != 1:
        sys.exit("run soak.py through tests/ns-run with KEZ_NS_PID=1")
    if a.seed is None:
        a.seed = random.SystemRandom().getrandbits(32)
    os.makedirs(a.work, exist_ok=True)
    for name in os.listdir(a.work):
        os.unlink(os.path.join(a.work, name))
    # A queue of a few dozen records, inside this private IPC namespace.
    try:
        with open("/proc/sys/fs/mqueue/msg_max", "w") as f:
            f.write("32")
    except OSError:
        pass
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    soak = Soak(a)
    ok = soak.run()
    soak.f["seed"] = a.seed
    print(json.dumps(soak.f, indent=2))
    if a.report:
        with open(a.report, "w") as f:
            json.dump(soak.f, f, indent=2)
    print("soak: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
