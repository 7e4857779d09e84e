"""Another IPC vector registered in the process: opened connections go
through it (the C path), its contexts stay opaque, TLS and asyncio refuse
it before anything is opened, and accepted connections keep to the
library's Linux operations, whose contexts they are."""
import asyncio
import ctypes
import socket
import ssl
import struct
from ctypes import CFUNCTYPE, POINTER, c_char_p, c_int32, c_uint32

import pytest

import kez
import kez.aio
from kez._lib import IpcCtx, lib, u8p

REQUEST = bytes(kez.Builder().put_uint32(1, 42).put_bytes(2, b"hello"))
# A status no operation of the library returns: the vector's own.
THEIRS = 0x7E57

INIT = CFUNCTYPE(c_uint32, c_uint32, c_char_p, POINTER(POINTER(IpcCtx)))
CLEANUP = CFUNCTYPE(c_uint32, POINTER(POINTER(IpcCtx)))
OPEN = CFUNCTYPE(c_uint32, c_uint32, c_char_p, POINTER(POINTER(IpcCtx)))
CLOSE = CFUNCTYPE(c_uint32, POINTER(POINTER(IpcCtx)))
SEND = CFUNCTYPE(c_uint32, POINTER(IpcCtx), u8p, c_uint32)
RECEIVE = CFUNCTYPE(c_uint32, POINTER(IpcCtx), c_uint32, POINTER(u8p), POINTER(c_int32))
TYPES = dict(init=INIT, cleanup=CLEANUP, open=OPEN, close=CLOSE, send=SEND, receive=RECEIVE)


def linux(name):
    return ctypes.cast(getattr(lib, f"kez_linux_ipc_{name}"), ctypes.c_void_p).value


@pytest.fixture
def vector():
    """register(**slots): registers a vector whose slots are the library's
    Linux operations but for those given (Python functions, called with the
    slot's C arguments); the calls made are in .calls. The library's own
    vector is registered again after the case."""

    class Vector:
        calls = []
        kept = []

        def register(self, **slots):
            addresses = []
            for name in ("init", "cleanup", "open", "close", "send", "receive"):
                if name not in slots:
                    addresses.append(linux(name))
                    continue

                def called(*args, name=name, fn=slots[name]):
                    self.calls.append(name)
                    return fn(*args)

                callback = TYPES[name](called)
                self.kept.append(callback)
                addresses.append(ctypes.cast(callback, ctypes.c_void_p).value)
            assert lib.kez_register_ipc_cb(*addresses) == 1

    v = Vector()
    kez._lib.register()
    yield v
    assert lib.kez_register_ipc_cb(*(linux(n) for n in ("init", "cleanup", "open", "close", "send",
                                                          "receive"))) == 1


def through_linux(name):
    """A slot that counts its calls and hands them to the Linux operation."""
    fn = getattr(lib, f"kez_linux_ipc_{name}")
    return lambda *args: fn(*args)


def raw_frame(payload):
    return struct.pack(">I", len(payload)) + payload + bytes([(~sum(payload)) & 0xFF])


@pytest.mark.parametrize("slots", [("open", "close", "send", "receive"), ("send",), ("receive",), ("open", "close")],
                         ids=lambda s: "its own " + ", ".join(s))
def test_a_connection_goes_through_the_registered_vector(vector, slots):
    vector.register(**{name: through_linux(name) for name in slots})
    with kez.Listener(1) as listener:
        conn = kez.Connection.open(1)
        with conn, listener.accept(timeout=5) as served:
            assert not conn.reads_itself
            conn.send(kez.Builder().put_bytes(2, b"hello"))
            conn.send(REQUEST)
            with served.receive(timeout=5) as m:
                assert bytes(m) == bytes(kez.Builder().put_bytes(2, b"hello"))
            with served.receive(timeout=5) as m:
                assert bytes(m) == REQUEST
            served.send(REQUEST)
            with conn.receive(timeout=5) as m:
                assert bytes(m) == REQUEST
            if "open" in slots:  # the vector's context: not the package's to read
                with pytest.raises(kez.InvalidArgument, match="opaque"):
                    conn.fileno()
            else:
                assert conn.fileno() >= 0
    expected = [s for s in ("open", "send", "send", "receive", "close") if s in slots]
    assert vector.calls == expected


def test_a_vector_of_its_own_is_spoken_to_with_its_own_handles(vector):
    handle = ctypes.create_string_buffer(64)  # the vector's handle, no kez_ipc_ctx
    seen = {}

    def vector_open(ipc_type, name, out):
        seen["open"] = (ipc_type, name)
        out[0] = ctypes.cast(handle, POINTER(IpcCtx))
        return 1

    def vector_send(ctx, data, size):
        seen["send"] = (ctypes.addressof(ctx.contents), ctypes.string_at(data, size)[4:])
        return THEIRS

    def vector_receive(ctx, timeout, message, length):
        return THEIRS

    def vector_close(pctx):
        seen["close"] = ctypes.addressof(pctx[0].contents)
        pctx[0] = POINTER(IpcCtx)()
        return 1

    vector.register(open=vector_open, send=vector_send, receive=vector_receive, close=vector_close)
    conn = kez.Connection.open(1, "dev")
    assert seen["open"] == (1, b"dev") and not conn.reads_itself
    with pytest.raises(kez.Error) as e:
        conn.send(REQUEST)
    assert e.value.code == THEIRS  # its status, unchanged
    assert seen["send"] == (ctypes.addressof(handle), REQUEST)
    with pytest.raises(kez.Error) as e:
        conn.receive(timeout=0.1)
    assert e.value.code == THEIRS
    with pytest.raises(kez.InvalidArgument):
        conn.fileno()
    conn.close()
    assert seen["close"] == ctypes.addressof(handle)
    assert bytes(handle) == bytes(64)  # never written by the package


def test_an_open_that_the_vector_refuses_raises_its_status(vector):
    vector.register(open=lambda ipc_type, name, out: THEIRS)
    with pytest.raises(kez.Error) as e:
        kez.Connection.open(3)
    assert e.value.code == THEIRS and vector.calls == ["open"]


def test_tls_and_asyncio_refuse_another_vector_before_opening(vector):
    vector.register(open=through_linux("open"))
    with pytest.raises(kez.InvalidArgument, match="another IPC vector"):
        kez.Connection.open(1, protocol=kez.PROTO_TCP, port=7304, tls=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT))
    with pytest.raises(kez.InvalidArgument, match="another IPC vector"):
        asyncio.run(kez.aio.open_connection(1))
    assert vector.calls == []


def test_an_accepted_connection_keeps_to_the_linux_operations(vector):
    refuse = dict.fromkeys(("open", "close", "send", "receive"), lambda *args: THEIRS)
    vector.register(**refuse)
    with kez.Listener(1) as listener:
        for c_interface in (True, False):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
                peer.connect(listener.path)
                with listener.accept(timeout=5, c_interface=c_interface) as served:
                    assert served.reads_itself is not c_interface
                    assert served.fileno() >= 0
                    peer.sendall(raw_frame(REQUEST))
                    with served.receive(timeout=5) as m:
                        assert bytes(m) == REQUEST
                    served.send(REQUEST)
                    got = b""
                    while len(got) < len(REQUEST) + 5:
                        got += peer.recv(4096)
                    assert got == raw_frame(REQUEST)
                assert peer.recv(16) == b""  # closed by the Linux close
    assert vector.calls == []
