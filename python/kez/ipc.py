"""Connections through the library's IPC vector, and listeners for them.

The library's Linux operations do the work: open connects (local socket or
TCP, by the endpoint settings), send writes one checksummed frame, receive
waits with a time-out and hands out one message. A Listener binds where a
type's connector connects and wraps each accepted socket in a library
context, so that receive and send on it are the library's own as well.
"""

from __future__ import annotations

import ctypes
import errno
import ipaddress
import os
import socket
import stat
import struct
from ctypes import POINTER, byref, c_int32, c_uint32
from enum import IntEnum
from typing import Iterator, Optional, Union

from . import _lib
from ._lib import IpcCtx, Owned, lib, libc, u8p
from .status import STATUS_CODES, Error, InvalidArgument, NoResources, Timeout, check
from .tlv import Builder, Element, Reader

# The longest time-out receive takes: the library's unsigned 32-bit ms.
MAX_TIMEOUT = 0xFFFFFFFF / 1000
# An accepted socket's send gives up after this long without room, as an
# opened one does.
SEND_TIMEOUT = 10.0
PROTO_LOCAL = 0x1
PROTO_TCP = 0x2


class IpcType(IntEnum):
    """The seven IPC types: who connects to whom, and whether it is synchronous."""

    KEZC_TO_KEZS_SYNC = 1
    KEZC_TO_KEZS_ASYNC = 2
    KEZM_TO_KEZS_SYNC = 3
    KEZM_TO_KEZS_ASYNC = 4
    KEZS_TO_KEZD_SYNC = 5
    KEZS_TO_KEZD_ASYNC = 6
    KEZS_TO_KEZC_ASYNC = 7

    @property
    def description(self) -> str:
        """The library's name for the type ("sync KEZC to KEZS")."""
        return _lib.text(lib.kez_ipc_type_string(int(self)))


# The pair of each type, and each pair's settings (None: always local) and
# the local path its listener binds: the prefix, then the suffix (sockid),
# the device name, "_" and the suffix, or the name. The suite checks these
# tables against the library's header and its open.
_TYPE_PAIRS = {1: "client", 2: "client", 3: "mgmt", 4: "mgmt", 5: "device", 6: "device", 7: "server"}
_PAIRS = {
    "client": ("kezc", "/var/run/kezs_client_listener_", "suffix"),
    "mgmt": ("kezm", "/var/run/kezs_mgmt_listener_", "suffix"),
    "device": ("kezd", "/var/run/kezd_listener_", "name_and_suffix"),
    "server": (None, "/var/run/kezc_server_listener_", "name"),
}
_MAX_PATH = 99


def _ipc_type(value: int) -> IpcType:
    try:
        return IpcType(value)
    except ValueError:
        raise InvalidArgument(what=f"{value} is no IPC type") from None


def _pair(ipc_type: IpcType) -> tuple[Optional[str], str, str]:
    return _PAIRS[_TYPE_PAIRS[ipc_type]]


def local_path(ipc_type: int, name: Optional[str] = None, suffix: Optional[str] = None) -> str:
    """The local socket path where the connector of |ipc_type| connects.

    |suffix| stands for the library's socket-name suffix (sockid; its
    current value when None); |name| is the device (types 5, 6) or the
    listener name (type 7).
    """
    _, prefix, form = _pair(_ipc_type(ipc_type))
    if suffix is None:
        suffix = _lib.text(lib.get_sock_id())
    if form != "suffix":
        if name is None:
            raise InvalidArgument(what=f"IPC type {int(ipc_type)} needs a name")
        if "/" in name:
            raise InvalidArgument(what=f"the name {name!r} holds a '/'")
    path = {
        "suffix": prefix + suffix,
        "name_and_suffix": f"{prefix}{name}_{suffix}",
        "name": f"{prefix}{name}",
    }[form]
    if len(path.encode()) > _MAX_PATH:
        raise InvalidArgument(what=f"the path {path!r} is longer than {_MAX_PATH} bytes")
    return path


def _host_address(address: Union[str, int]) -> int:
    if isinstance(address, int):
        if not 0 <= address <= 0xFFFFFFFF:
            raise InvalidArgument(what=f"address {address} is no IPv4 address")
        return address
    try:
        return int(ipaddress.IPv4Address(address))
    except ValueError as e:
        raise InvalidArgument(what=f"address {address!r}: {e}") from None


class _Settings:
    """A pair's endpoint settings, changed for one open and put back after it."""

    def __init__(self, ipc_type: IpcType, protocol: Optional[int], address: Union[str, int, None],
                 port: Optional[int], suffix: Optional[str]) -> None:
        pair = _pair(ipc_type)[0]
        self._changes: list[tuple[object, object, object]] = []
        if pair is None and (protocol, address, port) != (None, None, None):
            raise InvalidArgument(what="type 7 is always local: no protocol, address or port")
        if pair is not None:
            if protocol is not None and not 0 <= protocol <= 0xFFFFFFFF:
                raise InvalidArgument(what=f"protocol {protocol}")
            self._plan(f"set_{pair}_ipc_protocol", f"get_{pair}_ipc_protocol", protocol)
            host = None if address is None else _host_address(address)
            self._plan(f"set_kez_ipc_{pair}_addr", f"get_kez_ipc_{pair}_addr", host)
            if port is not None and not 0 < port <= 0xFFFF:
                raise InvalidArgument(what=f"port {port}")
            self._plan(f"set_kez_ipc_{pair}_port", f"get_kez_ipc_{pair}_port", port)
        if suffix is not None:
            if len(suffix.encode()) > 19:
                raise InvalidArgument(what=f"the suffix {suffix!r} is longer than 19 bytes")
            self._changes.append((lib.set_sock_id, lib.get_sock_id(), suffix.encode()))

    def _plan(self, setter: str, getter: str, value: Optional[int]) -> None:
        if value is not None:
            self._changes.append((getattr(lib, setter), getattr(lib, getter)(), value))

    def __enter__(self) -> None:
        for setter, _, value in self._changes:
            setter(value)  # type: ignore[operator]

    def __exit__(self, *exc: object) -> None:
        for setter, old, _ in self._changes:
            setter(old)  # type: ignore[operator]


class Message(Owned):
    """One received message: the sender's elements, in a block of the library.

    ``bytes(message)`` copies them; iterating, or :meth:`reader`, reads them
    in place. :meth:`release` (or ``with``, or collection) wipes and frees
    the block through kez_free_z.
    """

    _held = "_ptr"

    def __init__(self, block: ctypes._Pointer, length: int) -> None:
        self._ptr = block
        self._length = length

    @property
    def address(self) -> int:
        """The block's address (0 once released)."""
        return ctypes.cast(self._ptr, ctypes.c_void_p).value or 0

    def _block(self) -> tuple[int, int]:
        if not self._ptr:
            raise InvalidArgument(what="the message was released")
        return self.address, self._length

    def __len__(self) -> int:
        return self._length

    def __bytes__(self) -> bytes:
        address, length = self._block()
        return ctypes.string_at(address, length)

    def reader(self) -> Reader:
        """A Reader over the message, in place."""
        return Reader(self)

    def __iter__(self) -> Iterator[Element]:
        return iter(self.reader())

    def release(self) -> None:
        """Wipes the block and frees it (kez_free_z); later reads raise."""
        if self._ptr:
            count = c_uint32(self._length)
            lib.kez_free_z(byref(self._ptr), byref(count))
            self._length = 0

    _end = release


def _timeout_ms(timeout: float) -> int:
    if not 0 <= timeout <= MAX_TIMEOUT:
        raise InvalidArgument(what=f"a time-out of {timeout} s (0 to {MAX_TIMEOUT} s)")
    return int(timeout * 1000)


class Connection(Owned):
    """A connection context of the library, from open (or accept) to close.

    Use one connection from one thread at a time. ``with`` closes it.
    """

    _held = "_ctx"

    def __init__(self, ctx: "ctypes._Pointer[IpcCtx]", ipc_type: IpcType) -> None:
        self._ctx = ctx
        self.type = ipc_type

    @classmethod
    def open(cls, ipc_type: int, name: Optional[str] = None, *, protocol: Optional[int] = None,
             address: Union[str, int, None] = None, port: Optional[int] = None,
             suffix: Optional[str] = None) -> "Connection":
        """Connects to the peer of |ipc_type| through kez_ipc_open.

        |name| is the device name (types 5, 6) or the listener name (type
        7). The keyword arguments are the endpoint settings of the type's
        pair: |protocol| (PROTO_LOCAL or PROTO_TCP), |address| (dotted or
        an integer in host order), |port|, and the socket-name |suffix|.
        The library keeps them process-wide; open sets those given for its
        own connect and puts the earlier values back, so set-up from one
        thread at a time.

        Bound: a local socket with no listener is tried 10 times a second
        apart (about 9 s), then Closed is raised; a refused TCP connect
        raises NoResources at once.
        """
        kind = _ipc_type(ipc_type)
        _lib.register()
        ctx = POINTER(IpcCtx)()
        raw_name = None if name is None else name.encode()
        with _Settings(kind, protocol, address, port, suffix):
            st = lib.kez_ipc_open(int(kind), raw_name, byref(ctx))
        check(st, f"opening {kind.description}")
        return cls(ctx, kind)

    def _live(self) -> "ctypes._Pointer[IpcCtx]":
        if not self._ctx:
            raise InvalidArgument(what="the connection is closed")
        return self._ctx

    def fileno(self) -> int:
        """The connection's socket."""
        return int(self._live().contents.fd)

    def send(self, message: Union[Builder, bytes, bytearray, memoryview]) -> None:
        """Sends a message as one frame (kez_ipc_send).

        |message| is a Builder, or the elements' bytes. A payload of 5 to
        1,049,856 bytes is sent; others raise InvalidArgument. A peer that
        has gone raises Error (KEZ_ERROR_PLATFORM_FAILURE). Bound: waits at
        most 10 s for the peer to make room for the frame.
        """
        ctx = self._live()
        if isinstance(message, Builder):
            buffer, used = message.buffer()
            check(lib.kez_ipc_send(ctx, buffer, used), "send")
            return
        data = bytes(message)
        size = len(data) + 4
        block = libc.calloc(1, size)
        if not block:
            raise NoResources(what="send")
        ctypes.memmove(block + 4, data, len(data))
        frame = ctypes.cast(block, u8p)
        count = c_uint32(size)
        try:
            check(lib.kez_ipc_send(ctx, frame, size), "send")
        finally:
            lib.kez_free_z(byref(frame), byref(count))

    def receive(self, timeout: float) -> Message:
        """The next message (kez_ipc_receive), waiting up to |timeout| seconds.

        Bound: the wait lasts at most |timeout| (0 to MAX_TIMEOUT seconds;
        none while a message is queued), then reading the frame pauses 1 ms
        before each read and gives up after about 100 ms without input.
        Raises Timeout when nothing came, Closed when the peer went away or
        sent a frame that was refused (close the connection then), Error for
        any other status without a message.
        """
        ctx = self._live()
        block, length = u8p(), c_int32(0)
        st = lib.kez_ipc_receive(ctx, _timeout_ms(timeout), byref(block), byref(length))
        if length.value > 0:
            return Message(block, length.value)
        raise Error.of(st if st != 1 else STATUS_CODES["KEZ_ERROR_NO_RESOURCES"], "receive")

    def close(self) -> None:
        """Closes the socket and frees the context (kez_ipc_close); discards queued messages."""
        if self._ctx:
            lib.kez_ipc_close(byref(self._ctx))

    _end = close


class Listener(Owned):
    """Listens where the connector of an IPC type connects.

    Local: binds the type's path under /var/run/ (see local_path); TCP:
    binds the pair's address and port. |protocol|, |address|, |port| and
    |suffix| default to the library's current settings, as the connector
    reads them; port 0 picks a free port (``.port`` tells which). A socket
    file left at the path by a listener that is gone (a connect to it is
    refused) is replaced; one that a live listener holds raises Error, and
    that listener sees the probe as a connection that closes without a
    word. Close (or ``with``) removes the path.
    """

    _held = "_sock"

    def __init__(self, ipc_type: int, name: Optional[str] = None, *, protocol: Optional[int] = None,
                 address: Union[str, int, None] = None, port: Optional[int] = None,
                 suffix: Optional[str] = None, backlog: int = 8) -> None:
        self.type = _ipc_type(ipc_type)
        _lib.register()
        pair = _pair(self.type)[0]
        if pair is None and (protocol, address, port) != (None, None, None):
            raise InvalidArgument(what="type 7 is always local: no protocol, address or port")
        if pair is not None and protocol is None:
            protocol = getattr(lib, f"get_{pair}_ipc_protocol")()
        self.path: Optional[str] = None
        if pair is None or (protocol or 0) & PROTO_LOCAL:
            self.path = local_path(self.type, name, suffix)
            self._sock = self._bind_local(self.path)
        elif (protocol or 0) & PROTO_TCP:
            if address is None:
                address = getattr(lib, f"get_kez_ipc_{pair}_addr")()
            if port is None:
                port = getattr(lib, f"get_kez_ipc_{pair}_port")()
            host = str(ipaddress.IPv4Address(_host_address(address)))
            self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._sock.bind((host, port))
        else:
            raise InvalidArgument(what=f"protocol 0x{protocol:x} is neither local nor TCP")
        self._sock.listen(backlog)
        self.port: Optional[int] = None if self.path else self._sock.getsockname()[1]

    @staticmethod
    def _bind_local(path: str) -> socket.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.bind(path)
        except OSError as e:
            if e.errno != errno.EADDRINUSE or not _stale(path):
                sock.close()
                raise Error(STATUS_CODES["KEZ_ERROR_PLATFORM_FAILURE"], f"listening at {path}: {e}") from None
            os.unlink(path)
            sock.bind(path)
        return sock

    def fileno(self) -> int:
        """The listening socket."""
        return self._sock.fileno()

    def accept(self, timeout: float) -> Connection:
        """The next connector, as a Connection of the listener's type.

        The accepted socket goes into a zero-filled context from calloc, as
        the library's close expects. Bound: waits at most |timeout| seconds,
        then raises Timeout; the connection's sends wait at most 10 s.
        """
        self._sock.settimeout(timeout)
        try:
            sock, _ = self._sock.accept()
        except socket.timeout:
            raise Timeout(what=f"no connector within {timeout} s") from None
        sock.setblocking(True)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                        struct.pack("ll", int(SEND_TIMEOUT), 0))
        block = libc.calloc(1, ctypes.sizeof(IpcCtx))
        if not block:
            sock.close()
            raise NoResources(what="a context for an accepted connection")
        ctx = ctypes.cast(block, POINTER(IpcCtx))
        ctx.contents.fd = sock.detach()
        ctx.contents.ipc_type = int(self.type)
        return Connection(ctx, self.type)

    def close(self) -> None:
        """Stops listening and removes the local path."""
        if self._sock.fileno() >= 0:
            self._sock.close()
            if self.path:
                try:
                    os.unlink(self.path)
                except FileNotFoundError:
                    pass

    _end = close


def _stale(path: str) -> bool:
    """True when |path| is a socket that no listener holds any more."""
    try:
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            return False
    except FileNotFoundError:
        return True
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    finally:
        probe.close()
    return False
