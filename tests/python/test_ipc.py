"""Connection and Listener: against the C examples, every type's path, the errors."""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import kez
from conftest import SOURCE, env, program

EXAMPLES = SOURCE / "examples"


def tcp_args(transport, port):
    return [str(port)] if transport == "tcp" else []


@pytest.mark.parametrize("transport", ["local", "tcp"])
def test_python_client_against_the_c_service(transport, running, tmp_path):
    port = 7100
    service = running([program("example-service"), "--count", "1"]
                      + (["--tcp", port] if transport == "tcp" else []), "service")
    client = subprocess.run([sys.executable, EXAMPLES / "client.py"] + tcp_args(transport, port),
                            capture_output=True, text=True, timeout=30, env=env())
    assert client.returncode == 0, client.stderr
    assert client.stdout.splitlines() == ["tag 257: 1", "tag 258: 2"]
    out = service.wait()
    for line in ["request of 25 bytes:", "  tag 1: 42", "  tag 2: 5 bytes", "reply: KEZ_SUCCESS",
                 "client done: KEZ_ERROR_IPC_CLOSED"]:
        assert line in out.splitlines()


@pytest.mark.parametrize("transport", ["local", "tcp"])
def test_c_client_against_the_python_service(transport, running):
    port = 7101
    service = running([sys.executable, EXAMPLES / "service.py", "--count", "2"]
                      + (["--tcp", port] if transport == "tcp" else []), "service")
    for _ in range(2):
        client = subprocess.run([program("example-client")] + tcp_args(transport, port),
                                capture_output=True, text=True, timeout=30)
        assert client.returncode == 0, client.stderr
        assert client.stdout.splitlines() == ["tag 257: 1", "tag 258: 2"]
    out = service.wait().splitlines()
    assert out.count("request of 25 bytes:") == 2 and out.count("client done: KEZ_ERROR_IPC_CLOSED") == 2
    assert "  tag 1: 42" in out and "  tag 2: 5 bytes" in out
    assert not os.path.exists("/var/run/kezs_client_listener_id")


def exchange(listener, conn_open):
    """One request and one reply between a listener and the library's open."""
    client = conn_open()
    with client, listener.accept(timeout=5) as served:
        client.send(kez.Builder().put_str(1, "ping"))
        with served.receive(timeout=5) as request:
            assert [(e.tag, e.value) for e in request] == [(1, b"ping")]
        served.send(bytes(kez.Builder().put_uint32(2, 7)))
        with client.receive(timeout=5) as reply:
            assert reply.reader().uint32() == (2, 7)


# The listener binds where the library's open connects, for every type.
@pytest.mark.parametrize("ipc_type", list(kez.IpcType))
@pytest.mark.parametrize("suffix", [None, "", "s" * 19])
def test_listener_is_where_the_librarys_open_connects(ipc_type, suffix):
    form = kez.ipc._pair(ipc_type)[2]
    name = {"suffix": None, "name_and_suffix": "dev0", "name": "c" * 69}[form]
    with kez.Listener(ipc_type, name, suffix=suffix) as listener:
        assert listener.path == kez.local_path(ipc_type, name, suffix)
        exchange(listener, lambda: kez.Connection.open(ipc_type, name, suffix=suffix))
        assert os.path.exists(listener.path)
    assert not os.path.exists(listener.path)


@pytest.mark.parametrize("ipc_type", [1, 2, 3, 4, 5, 6])
def test_tcp_listener_and_open_of_each_pair(ipc_type):
    with kez.Listener(ipc_type, "dev0", protocol=kez.PROTO_TCP, address="127.0.0.1", port=0) as listener:
        assert listener.path is None and listener.port
        exchange(listener, lambda: kez.Connection.open(ipc_type, "dev0", protocol=kez.PROTO_TCP,
                                                       address="127.0.0.1", port=listener.port))


def test_accepted_socket_has_the_send_wait_of_an_opened_one():
    """SEND_TIMEOUT is the bound the library's open sets on its socket."""
    def send_wait(conn):
        with socket.socket(fileno=os.dup(conn.fileno())) as s:
            return s.getsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.calcsize("ll"))

    with kez.Listener(1) as listener, kez.Connection.open(1) as client, \
            listener.accept(timeout=5) as served:
        assert send_wait(served) == send_wait(client) == struct.pack("ll", int(kez.ipc.SEND_TIMEOUT), 0)


def test_open_puts_the_settings_back():
    with kez.Listener(1, protocol=kez.PROTO_TCP, port=0) as listener:
        kez.Connection.open(1, protocol=kez.PROTO_TCP, port=listener.port, suffix="other").close()
    with kez.Listener(1) as listener:
        assert listener.path == "/var/run/kezs_client_listener_id"
        exchange(listener, lambda: kez.Connection.open(1))


def test_path_rules_are_the_headers():
    """The package's tables are the pair tables of the installed kez.h."""
    header = (SOURCE / "include" / "kez.h").read_text()
    rows = lambda name: re.findall(r"^ *X\((.*)\) *\\?$", macro(header, name), re.M)
    type_rows = [r.split(", ", 3) for r in rows("KEZ_IPC_TYPE_MAP")]
    types = {int(v): pair for _, v, pair, _ in type_rows}
    tags = dict(r.split(", ")[:2] for r in rows("KEZ_IPC_TCP_PAIR_MAP"))
    pairs = {p: (tags.get(p), prefix.strip('"'), form)
             for p, _, _, prefix, form in (r.split(", ") for r in rows("KEZ_IPC_PAIR_MAP"))}
    assert types == kez.ipc._TYPE_PAIRS
    assert pairs == kez.ipc._PAIRS
    for name, value, _, text in type_rows:
        assert kez.IpcType[name] == int(value) and kez.IpcType[name].description == text.strip('"')


def macro(header, name):
    start = header.index(f"#define {name}(X)")
    end = header.index("\n\n", start)
    return header[start:end]


def test_receive_times_out_then_sees_the_peer_go():
    with kez.Listener(1, suffix="t") as listener:
        client = kez.Connection.open(1, suffix="t")
        served = listener.accept(timeout=5)
        start = time.monotonic()
        with pytest.raises(kez.Timeout) as e:
            served.receive(timeout=0.3)
        assert 0.3 <= time.monotonic() - start < 2
        assert isinstance(e.value, TimeoutError) and e.value.name == "KEZ_ERROR_IPC_TIMEOUT"
        client.close()
        with pytest.raises(kez.Closed) as e:
            served.receive(timeout=5)
        assert isinstance(e.value, ConnectionError)
        with pytest.raises(kez.Error) as e:
            for _ in range(50):  # the first sends may still fit the socket's buffer
                served.send(kez.Builder().put_uint32(1, 1))
        assert e.value.name == "KEZ_ERROR_PLATFORM_FAILURE"
        served.close()
        served.close()


def test_queued_messages_come_in_order_without_waiting():
    with kez.Listener(1, suffix="q") as listener, kez.Connection.open(1, suffix="q") as client:
        with listener.accept(timeout=5) as served:
            for n in range(3):
                served.send(kez.Builder().put_uint32(1, n))
            time.sleep(0.1)
            got = [client.receive(timeout=5).reader().uint32()[1] for _ in range(3)]
            assert got == [0, 1, 2]
            with pytest.raises(kez.Timeout):
                client.receive(timeout=0)


def test_accept_times_out():
    with kez.Listener(3) as listener:
        start = time.monotonic()
        with pytest.raises(kez.Timeout):
            listener.accept(timeout=0.2)
        assert time.monotonic() - start < 2


def test_a_stale_socket_file_is_replaced_a_live_one_refused():
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind("/var/run/kezs_mgmt_listener_id")
    stale.close()
    with kez.Listener(3) as listener:
        with pytest.raises(kez.Error, match="Address already in use"):
            kez.Listener(3)
        # The probe that found the listener alive is a connection that says nothing.
        with listener.accept(timeout=5) as probe, pytest.raises(kez.Closed):
            probe.receive(timeout=5)
        exchange(listener, lambda: kez.Connection.open(3))


def test_refused_tcp_connect_is_no_resources_at_once():
    start = time.monotonic()
    with pytest.raises(kez.NoResources):
        kez.Connection.open(1, protocol=kez.PROTO_TCP, port=7999)
    assert time.monotonic() - start < 2


@pytest.mark.parametrize("call", [
    lambda: kez.Connection.open(0),
    lambda: kez.Connection.open(max(kez.IpcType) + 1),
    lambda: kez.Connection.open(7, "a/b"),
    lambda: kez.Connection.open(7, "a\0b"),
    lambda: kez.Connection.open(5, "dev\0"),
    lambda: kez.Connection.open(1, suffix="i\0d"),
    lambda: kez.Listener(7, "a\0b"),
    lambda: kez.local_path(7, "a\0b"),
    lambda: kez.Connection.open(7, port=7000),
    lambda: kez.Connection.open(1, port=70000),
    lambda: kez.Connection.open(1, suffix="s" * 20),
    lambda: kez.Connection.open(1, address="no.such"),
    lambda: kez.Connection.open(1, protocol=kez.PROTO_TCP, address=2**32),
    lambda: kez.Connection.open(1, protocol=0),
    lambda: kez.Listener(5),
    lambda: kez.Listener(7, "c" * 70),
    lambda: kez.Listener(1, protocol=0),
], ids=["type 0", "type 8", "slash", "NUL", "device NUL", "suffix NUL", "listener NUL", "path NUL", "type 7 port", "port", "suffix", "address", "address 2**32", "protocol 0", "no device",
        "long name", "no protocol"])
def test_bad_arguments_are_invalid_argument(call):
    with pytest.raises(kez.InvalidArgument):
        call()


def test_send_and_receive_bounds_are_the_librarys():
    with kez.Listener(1, suffix="b") as listener, kez.Connection.open(1, suffix="b") as client:
        with listener.accept(timeout=5) as served:
            for payload in (b"", b"abcd", bytes(0x100501)):
                with pytest.raises(kez.InvalidArgument):
                    client.send(payload)
            for timeout in (-1, kez.MAX_TIMEOUT + 1):
                with pytest.raises(kez.InvalidArgument):
                    served.receive(timeout)
            sender = threading.Thread(target=client.send, args=(bytes(0x100500),))
            sender.start()
            with served.receive(timeout=10) as big:
                assert len(big) == 0x100500
            sender.join()


WATCHED = r"""
import ctypes, json, sys, time
watch = ctypes.CDLL(sys.argv[1])
watch.free_watch_state.argtypes = [ctypes.c_void_p]
watch.free_watch_add.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
import kez

states = {}
def watched(address, size):
    watch.free_watch_add(address, size)
    return address
def state(name, address):
    states[name] = watch.free_watch_state(address)

with kez.Listener(1, suffix="w") as listener, kez.Connection.open(1, suffix="w") as client:
    served = listener.accept(timeout=5)
    for n in range(4):
        served.send(kez.Builder().put_str(1, "secret %d" % n))
    time.sleep(0.1)
    released = client.receive(timeout=5)
    at = watched(released.address, len(released))
    released.release()
    state("released", at)
    with client.receive(timeout=5) as in_with:
        at = watched(in_with.address, len(in_with))
        list(in_with)
    state("with", at)
    dropped = client.receive(timeout=5)
    at = watched(dropped.address, len(dropped))
    del dropped
    state("collected", at)
    builder = kez.Builder().put_bytes(1, b"k" * 300)
    at = watched(ctypes.cast(builder._buf, ctypes.c_void_p).value, builder.capacity)
    del builder
    state("builder", at)
    queued = client.receive(timeout=5)
    at = watched(queued.address, len(queued))
    reader = queued.reader()
    del queued
    state("kept by its reader", at)
    del reader
    state("reader gone", at)
print(json.dumps(states))
"""


def test_every_block_is_released_wiped():
    """Messages released, left by a with block or collected, and builders, are
    wiped before they are freed (watched by a preloaded free())."""
    watch = program("free-watch.so")
    child = env()
    child["LD_PRELOAD"] = str(watch)
    out = subprocess.run([sys.executable, "-c", WATCHED, str(watch)], capture_output=True,
                         text=True, timeout=60, env=child)
    assert out.returncode == 0, out.stderr
    states = json.loads(out.stdout.splitlines()[-1])
    assert states == {"released": 1, "with": 1, "collected": 1, "builder": 1,
                      "kept by its reader": -1, "reader gone": 1}


def test_a_reader_of_a_released_message_reads_no_freed_memory():
    """A Reader made before the release, and iterating after it, raise
    Released; a 1 MB message read after its release is the case that read
    freed heap back."""
    with kez.Listener(1, suffix="r") as listener, kez.Connection.open(1, suffix="r") as client, \
            listener.accept(timeout=5) as served:
        served.send(kez.Builder().put_bytes(1, b"x" * 1_000_000).put_uint32(2, 7))
        served.send(kez.Builder().put_uint32(3, 9))
        message = client.receive(timeout=10)
        reader = message.reader()
        assert reader.data() == (1, b"x" * 1_000_000)
        message.release()
        for use in (reader.uint32, reader.next, lambda: list(reader), lambda: list(message), lambda: bytes(message),
                    lambda: message.reader()):
            with pytest.raises(kez.Released):
                use()
        assert len(message) == 0 and message.address == 0
        with client.receive(timeout=5) as later:  # the connection goes on
            assert later.reader().uint32() == (3, 9)


def test_close_leaves_a_socket_file_another_listener_took():
    first = kez.Listener(3, suffix="taken")
    os.unlink(first.path)  # gone from under it (an administrator, a restart) ...
    with kez.Listener(3, suffix="taken") as second:  # ... and taken by another
        first.close()
        assert os.path.exists(second.path)
        exchange(second, lambda: kez.Connection.open(3, suffix="taken"))
    assert not os.path.exists(second.path)
