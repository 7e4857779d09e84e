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
import math
import os
import select
import socket
import stat
import struct
import time
import zlib
from ctypes import POINTER, byref, c_int32, c_uint32
from enum import IntEnum
from typing import Iterator, NoReturn, Optional, Union

from . import _lib, frame
from ._lib import IpcCtx, Owned, facts, free_z, ipc_vec, lib, libc, u8p
from .status import STATUS_CODES, Closed, Error, InvalidArgument, NoResources, Refused, Released, Timeout, check
from .tlv import Builder, Element, Reader

#: The longest time-out receive takes, in seconds: the library's unsigned
#: 32-bit count of milliseconds.
MAX_TIMEOUT = 0xFFFFFFFF / 1000
#: An accepted socket's write gives up after this long without room, as an
#: opened one does (KEZ_IPC_SEND_WAIT_MS), in seconds.
SEND_TIMEOUT: float = frame.SEND_WAIT
#: The protocol bits of a pair's setting (KEZ_IPC_PROTO_LOCAL, KEZ_IPC_PROTO_TCP).
PROTO_LOCAL: int = facts.KEZ_IPC_PROTO_LOCAL
PROTO_TCP: int = facts.KEZ_IPC_PROTO_TCP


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
# the device name, "_" and the suffix, or the name; kez.h's lists, read by
# the build (KEZ_IPC_TYPE_MAP, KEZ_IPC_PAIR_MAP, KEZ_IPC_TCP_PAIR_MAP). The
# suite checks them against the library's open, and IpcType against them.
_TYPE_PAIRS = {value: pair for _, value, pair, _ in facts.IPC_TYPE_ROWS}
_PAIRS = {pair: (facts.IPC_TCP_TAGS.get(pair), prefix, form) for pair, prefix, form in facts.IPC_PAIR_ROWS}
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
    listener name (type 7); neither may hold "/" or a NUL byte. The path
    is at most 99 bytes; a longer one raises InvalidArgument.
    """
    _, prefix, form = _pair(_ipc_type(ipc_type))
    _check_name(name)
    if suffix is not None and "\0" in suffix:
        raise InvalidArgument(what=f"the suffix {suffix!r} holds a NUL byte")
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
            if len(suffix.encode()) > 19 or "\0" in suffix:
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
    """One received message: the sender's elements, in a block of the C heap.

    ``bytes(message)`` copies them; iterating, or :meth:`reader`, reads them
    in place. :meth:`release` (or ``with``, or collection) wipes and frees
    the block through kez_free_z; every later read, by the message or by a
    Reader made from it, raises :class:`Released`.
    """

    _held = "_address"

    def __init__(self, block: "Union[int, ctypes._Pointer[ctypes.c_uint8]]", length: int) -> None:
        # The block by its address: a c_void_p that kez_free_z nulls.
        self._ptr = ctypes.c_void_p(block) if isinstance(block, int) else ctypes.cast(block, ctypes.c_void_p)
        self._address: int = self._ptr.value or 0
        self._length = length

    @property
    def address(self) -> int:
        """The block's address (0 once released)."""
        return self._address

    def _block(self) -> tuple[int, int]:
        if not self._address:
            raise Released(what="the message was released")
        return self._address, self._length

    def __len__(self) -> int:
        """The number of element bytes (0 once released)."""
        return self._length

    def __bytes__(self) -> bytes:
        """A copy of the elements; Released once the message was released."""
        if not self._address:
            raise Released(what="the message was released")
        return ctypes.string_at(self._address, self._length)

    def reader(self) -> Reader:
        """A Reader over the message, in place; it raises Released once the
        message is released."""
        return Reader(self)

    def __iter__(self) -> Iterator[Element]:
        return iter(self.reader())

    def release(self) -> None:
        """Wipes the block and frees it (kez_free_z); later reads raise Released."""
        if self._address:
            count = c_uint32(self._length)
            free_z(byref(self._ptr), byref(count))
            self._address = self._length = 0

    _end = release


def _timeout_ms(timeout: float) -> int:
    if not 0 <= timeout <= MAX_TIMEOUT:
        raise InvalidArgument(what=f"a time-out of {timeout} s (0 to {MAX_TIMEOUT} s)")
    return int(timeout * 1000)


# ---- Records, as the library's transport writes them -------------------------

_debug_word = c_uint32.in_dll(lib, "kez_debug_flags")
_COMP = facts.KEZ_DBG_COMP_MASK
_ERR, _INFO, _ALL = facts.KEZ_DBG_BIT_ERR, facts.KEZ_DBG_BIT_INFO, facts.KEZ_DBG_BIT_ALL
_FORMAT = ctypes.c_char_p(b"%s\n")


def _post(bit: int, text: str) -> None:
    """Posts |text| through kez_platform_debug with the process's component
    field and |bit|. A tracing record is posted only where the sink would
    pass it (the word has a component and the all bit), so that the common
    case makes no call."""
    word = _debug_word.value
    if bit == _ALL and not (word & _COMP and word & _ALL):
        return
    lib.kez_platform_debug(c_uint32((word & _COMP) | bit), _FORMAT, ctypes.c_char_p(text.encode()))


def _nothing_received(status: str) -> None:
    _post(_INFO, f"Didn't receive anything. : {status}. finding messages from queue ..")
    _post(_ERR, "IPC message dequeue error:KEZ_ERROR_NO_RESOURCES")


def _pointer_text(address: int) -> str:
    return f"0x{address:x}" if address else "(nil)"


_POLL_IN = select.POLLIN
_PHASE_FIELD, _PHASE_BODY, _PHASE_SKIP = 0, 1, 2
_FRAME_FAILURE = STATUS_CODES["KEZ_ERROR_PLATFORM_FAILURE"]
_WANT_READ: tuple[type[BaseException], ...] = (BlockingIOError, InterruptedError)
_WANT_WRITE: tuple[type[BaseException], ...] = (BlockingIOError, InterruptedError)
try:
    import ssl as _ssl

    _WANT_READ += (_ssl.SSLWantReadError,)
    _WANT_WRITE += (_ssl.SSLWantWriteError,)
except ImportError:  # pragma: no cover - a Python built without ssl
    _ssl = None  # type: ignore[assignment]


# The slots of the IPC vector, in its order.
_SLOTS = ("init", "cleanup", "open", "close", "send", "receive")


def _vector_slots() -> dict:
    """The operations of the process's IPC vector by slot (empty when none
    is registered)."""
    ops = ipc_vec.value
    if not ops:
        return {}
    return dict(zip(_SLOTS, (ctypes.c_void_p * 6).from_address(ops)))


def _linux_slot(slots: dict, name: str) -> bool:
    return slots.get(name) == _lib._addr(f"kez_linux_ipc_{name}")


def _linux_vector() -> bool:
    """True when the process's IPC vector is the library's Linux transport
    in every slot a connection uses (open, close, send, receive): only then
    is what open hands out the Linux context with its socket, which no
    operation of another vector expects the package to read or write. Any
    other vector is the process's own to speak through: its connections go
    through the C interface, their contexts opaque handles."""
    slots = _vector_slots()
    return all(_linux_slot(slots, name) for name in ("open", "close", "send", "receive"))


class Connection(Owned):
    """A connection context of the library, from open (or accept) to close.

    By default the package reads and writes the connection's frames itself,
    on a Python socket, by the rules of the library's transport and with its
    records and statuses, but without the 1 ms pause that the C reader
    makes before each read: a payload of 5 to MAX_PAYLOAD bytes; a length
    field of 0 to 4 read past and refused (Closed, the connection stays in
    step and usable); a wrong checksum refused the same way; a longer
    length field, or a frame cut by the peer's close or by the frame bound,
    cuts the connection (both directions shut; every later receive raises
    Closed). A receive that times out while a frame is under way keeps its
    bytes, and the next receive goes on with the same frame.

    With ``c_interface=True`` (at open or accept) every send and receive
    goes through the C interface instead, exactly as a C peer's do, pauses
    and queue included: an opened connection through the registered IPC
    vector (kez_ipc_send, kez_ipc_receive, kez_ipc_close), an accepted one
    through the library's Linux operations, whose context it is
    (kez_linux_ipc_send, ...). A connection opened while the process has
    another IPC vector registered (any of its open, close, send and receive
    not the library's Linux operation) goes through that vector the same
    way, whatever c_interface says: its context is the vector's, opaque to
    the package (fileno() raises InvalidArgument), and TLS, which needs the
    package's own frames on the socket, is refused (InvalidArgument, before
    anything is opened).

    Bounds: receive waits at most its time-out for a frame to begin or to
    go on; a frame is given up when kez.frame.STALL (10 s) pass with no byte
    of it moving, or after STALL plus its size at kez.frame.MIN_RATE (32 KiB
    a second) in all; send waits by the same bound for room for its frame.
    Use one connection from one thread at a time. ``with`` closes it.
    """

    _held = "_ctx"

    def __init__(self, ctx: "ctypes._Pointer[IpcCtx]", ipc_type: IpcType,
                 sock: Optional[socket.socket] = None, *, direct: bool = False, opaque: bool = False) -> None:
        self._ctx = ctx
        self.type = ipc_type
        # An accepted context is the Linux transport's: sent, received and
        # closed by its operations, never another vector's.
        self._direct = direct
        self._opaque = opaque  # another vector's handle, never read here
        self._c_send = lib.kez_linux_ipc_send if direct else lib.kez_ipc_send
        self._c_receive = lib.kez_linux_ipc_receive if direct else lib.kez_ipc_receive
        self._sock = sock
        self._tls = sock is not None and _ssl is not None and isinstance(sock, _ssl.SSLSocket)
        if sock is not None:
            self._start_frames(sock)

    def _start_frames(self, sock: socket.socket) -> None:
        # A plain socket stays blocking: reads and writes that must not wait
        # say so (MSG_DONTWAIT), and the first read of a receive waits in the
        # system under the socket's receive time-out (SO_RCVTIMEO), with no
        # poll before it. A TLS socket cannot take those flags: it is made
        # non-blocking, and every wait is a poll.
        sock.setblocking(self._tls is False)
        self._dontwait = 0 if self._tls else socket.MSG_DONTWAIT
        self._rcvtimeo = 0  # the receive time-out set on the socket, ms
        for option in (socket.SO_SNDBUF, socket.SO_RCVBUF):
            try:
                sock.setsockopt(socket.SOL_SOCKET, option, _SOCKET_BUFFER)
            except OSError:
                pass
        self._poll_in = select.poll()
        self._poll_in.register(sock.fileno(), _POLL_IN)
        self._poll_out = select.poll()
        self._poll_out.register(sock.fileno(), select.POLLOUT)
        self._field = bytearray(frame.LENGTH_FIELD)
        self._field_view = memoryview(self._field)
        # The start of a frame is read with as much after it as has come, so
        # that a small frame takes one read; what follows the frame waits
        # here for the next receive.
        scratch = bytearray(_BUFFER)
        self._scratch_view = memoryview(scratch)
        self._scratch_address = ctypes.addressof((ctypes.c_char * _BUFFER).from_buffer(scratch))
        self._pending = self._pending_at = self._scratch_used = 0
        self._stall = frame.STALL
        self._max_payload = frame.MAX_PAYLOAD
        self._reset()

    def _reset(self) -> None:
        self._phase = _PHASE_FIELD
        self._view = self._field_view
        self._got = 0
        self._block = 0  # the payload's block, by its address
        self._payload = 0
        self._bound: Optional[frame.Bound] = None

    @classmethod
    def open(cls, ipc_type: int, name: Optional[str] = None, *, protocol: Optional[int] = None,
             address: Union[str, int, None] = None, port: Optional[int] = None,
             suffix: Optional[str] = None, c_interface: bool = False,
             tls: "Optional[_ssl.SSLContext]" = None, server_hostname: Optional[str] = None) -> "Connection":
        """Connects to the peer of |ipc_type| through kez_ipc_open.

        |name| is the device name (types 5, 6) or the listener name (type
        7): no "/" and no NUL byte. The keyword arguments are the endpoint
        settings of the type's pair: |protocol| (PROTO_LOCAL or PROTO_TCP),
        |address| (dotted or an integer in host order), |port|, and the
        socket-name |suffix|. The library keeps them process-wide; open
        sets those given for its own connect and puts the earlier values
        back, so set-up from one thread at a time. |c_interface|: see the
        class.

        |tls|: an ssl.SSLContext for a TCP connection (kez.tls.client_context
        makes one as the C++ layer does): the TLS handshake follows the
        connect (|server_hostname| is the name the service's certificate
        must show, checked where the context says so) and frames go inside
        TLS. A refused handshake raises Closed. A context that writes
        session keys the caller did not ask for by kez.tls.set_key_log
        (ssl.create_default_context's keylog_filename from SSLKEYLOGFILE)
        raises InvalidArgument, as does TLS while another IPC vector is
        registered.

        Bound: the open lasts at most kez.frame.OPEN_WAIT (10 s): a local
        socket with no listener is tried 10 times a second apart, then
        Closed is raised; a refused TCP connect raises NoResources at once;
        a TLS handshake takes at most what is left of OPEN_WAIT.
        """
        kind = _ipc_type(ipc_type)
        _check_name(name)
        _lib.register()
        if tls is not None:
            if c_interface:
                raise InvalidArgument(what="TLS goes with the package's own frames, not c_interface")
            from .tls import check_context

            check_context(tls)
            if not _linux_vector():
                raise InvalidArgument(what="TLS needs the library's own transport, and the process has "
                                      "another IPC vector registered")
        ctx = POINTER(IpcCtx)()
        raw_name = None if name is None else name.encode()
        started = time.monotonic()
        with _Settings(kind, protocol, address, port, suffix):
            if tls is not None and not _uses_tcp(kind, protocol):
                raise InvalidArgument(what="TLS needs a TCP connection (protocol=PROTO_TCP)")
            st = lib.kez_ipc_open(int(kind), raw_name, byref(ctx))
        check(st, f"opening {kind.description}")
        if not ctx:
            raise Error(_FRAME_FAILURE, f"opening {kind.description}: the IPC vector's open gave no context")
        linux = _linux_vector()
        if not linux and tls is not None:  # the vector changed under the open
            lib.kez_ipc_close(byref(ctx))
            raise InvalidArgument(what="TLS needs the library's own transport, and the process has "
                                  "another IPC vector registered")
        if c_interface or not linux:
            return cls(ctx, kind, opaque=not _linux_slot(_vector_slots(), "open"))
        sock = socket.socket(fileno=ctx.contents.fd)
        if tls is not None:
            try:
                sock = _handshake(sock, tls, server_hostname, started + frame.OPEN_WAIT)
            except Error:
                lib.kez_ipc_close(byref(ctx))
                raise
        return cls(ctx, kind, sock)

    def _live(self) -> "ctypes._Pointer[IpcCtx]":
        if not self._ctx:
            raise Released(what="the connection is closed")
        return self._ctx

    def set_frame_stall(self, seconds: float) -> None:
        """Sets the wait without progress of the frame bound on this
        connection (kez.frame.STALL until set; at least 0.001 s): a frame is
        then given up after |seconds| with no byte moving, or after |seconds|
        plus its size at kez.frame.MIN_RATE in all. For a program that would
        rather give up a slow peer sooner. Only where the package reads and
        writes the frames (InvalidArgument with c_interface)."""
        if self._sock is None:
            raise InvalidArgument(what="the C interface keeps the library's frame bound")
        if not seconds > 0:
            raise InvalidArgument(what=f"a frame stall of {seconds} s")
        self._stall = max(0.001, float(seconds))

    @property
    def reads_itself(self) -> bool:
        """True when the package reads and writes the frames (not c_interface)."""
        return self._sock is not None

    def fileno(self) -> int:
        """The connection's socket; InvalidArgument for a connection of
        another IPC vector, whose context the package cannot read."""
        ctx = self._live()
        if self._opaque:
            raise InvalidArgument(what="the connection is another IPC vector's: its context is opaque")
        return int(ctx.contents.fd)

    def send(self, message: Union[Builder, bytes, bytearray, memoryview]) -> None:
        """Sends a message as one frame.

        |message| is a Builder, or the elements' bytes. A payload of 5 to
        1,049,856 bytes (kez.frame.MIN_PAYLOAD to MAX_PAYLOAD) is sent;
        others raise InvalidArgument. A peer that has gone, or that leaves
        no room for the frame within the frame bound, raises Error
        (KEZ_ERROR_PLATFORM_FAILURE); after a part of the frame was written
        the sending direction is shut, so that no later frame follows a cut
        one. Bound: kez.frame.STALL (10 s) without a byte moving, or STALL
        plus the frame's size at MIN_RATE in all.
        """
        ctx = self._live()
        if self._sock is not None:
            return self._write_frame(ctx, message)
        if isinstance(message, Builder):
            buffer, used = message.buffer()
            check(self._c_send(ctx, buffer, used), "send")
            return None
        data = bytes(memoryview(message))
        size = len(data) + 4
        block = libc.calloc(1, size)
        if not block:
            raise NoResources(what="send")
        ctypes.memmove(block + 4, data, len(data))
        frame_block = ctypes.cast(block, u8p)
        count = c_uint32(size)
        try:
            check(self._c_send(ctx, frame_block, size), "send")
        finally:
            lib.kez_free_z(byref(frame_block), byref(count))
        return None

    def _write_frame(self, ctx: "ctypes._Pointer[IpcCtx]", message: Union[Builder, bytes, bytearray, memoryview]) -> None:
        parts, length = self._frame_parts(ctx, message)
        done, err = self._send_some(parts, 0)
        if done == length:
            return
        bound = frame.Bound(time.monotonic(), self._stall)
        bound.size = length
        while not err and done < length:
            left = bound.deadline() - time.monotonic()
            if left <= 0:
                err = errno.EAGAIN
            elif self._poll_out.poll(_poll_ms(left)):
                moved, err = self._send_some(parts, done)
                if moved > done:
                    done = moved
                    bound.moved(time.monotonic())
        if done != length:
            self._send_failed(done, err, length)

    def _frame_parts(self, ctx: "ctypes._Pointer[IpcCtx]",
                     message: Union[Builder, bytes, bytearray, memoryview]) -> tuple[list, int]:
        """The pieces of |message|'s frame (length field, payload in place,
        checksum) and its length; InvalidArgument for a payload that no
        receiver accepts."""
        if isinstance(message, bytes):
            payload: Union[bytes, memoryview] = message
        elif isinstance(message, Builder):
            payload = message.view()
        else:
            payload = memoryview(message).cast("B")
        size = len(payload)
        if not frame.accepted(size):
            _post(_ERR, f"Invalid KEZ IPC message length to send:{size} (5 to {frame.MAX_PAYLOAD})")
            raise InvalidArgument(what=f"a message of {size} bytes (5 to {frame.MAX_PAYLOAD})")
        if _tracing():
            _post(_ALL, f"Sending {size} bytes on ipc_ctx {_pointer_text(ctypes.addressof(ctx.contents))}")
        if self._tls or size <= _JOINED:
            return [_LENGTH.pack(size) + payload + _BYTE[frame.checksum(payload)]], size + frame.OVERHEAD
        return [_LENGTH.pack(size), payload, _BYTE[frame.checksum(payload)]], size + frame.OVERHEAD

    def _send_some(self, parts: list, done: int) -> tuple[int, int]:
        """Writes what the socket takes now of |parts| past |done|, without
        waiting: the count written in all, and the errno that stopped it (0
        when the socket only had no room)."""
        sock = self._sock
        assert sock is not None
        rest = _skip(parts, done) if done else parts
        try:
            if self._tls:
                n = sock.send(rest[0])
            elif len(rest) == 1:
                n = sock.send(rest[0], _SEND_NOW)
            else:
                n = sock.sendmsg(rest, (), _SEND_NOW)
        except _WANT_WRITE:
            return done, 0
        except OSError as e:
            return done, e.errno or errno.EIO
        return done + n, 0

    def _send_failed(self, done: int, err: int, length: int) -> NoReturn:
        """A frame not written whole: the library's records, the sending
        direction shut after a part of it, Error."""
        sock = self._sock
        assert sock is not None
        err = err or errno.EAGAIN
        fd = sock.fileno()
        text = os.strerror(err)
        if done == 0:
            _post(_ERR, f"Errno {err} ({text}) writing socket {fd}. ipc_msg_len={length}")
        else:
            _post(_ERR, f"Partial write Errno {err} ({text}) writing socket {fd}. ipc_msg_len={length} written={done}")
            # A cut frame stands in the peer's stream: no later frame follows it.
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        raise Error(_FRAME_FAILURE, f"send: {text}")

    def receive(self, timeout: float) -> Message:
        """The next message, waiting up to |timeout| seconds.

        Raises Timeout when nothing came in time (a frame under way is kept
        for the next receive), Closed when the peer went away or sent a
        frame that was refused (see the class: after a refused length of 0
        to 4 or a wrong checksum the connection stays usable), Error for a
        wait that failed (KEZ_ERROR_PLATFORM_FAILURE) or any other status
        without a message.

        Bound: at most |timeout| (0 to MAX_TIMEOUT seconds), and at most the
        frame bound once a frame has begun. (The first wait of a receive is
        the socket's own, under its receive time-out: a Python signal
        handler of the program that runs, and returns, more often than that
        time-out for all of it makes the interpreter read again with the
        whole time-out each time, and so stretches that wait; nothing a peer
        sends does.) With ``c_interface``, as
        kez_ipc_receive: the wait lasts at most |timeout| (none while a
        message is queued), then reading the frame pauses 1 ms before each
        read, within the frame bound.
        """
        ctx = self._live()
        ms = _timeout_ms(timeout)
        if self._sock is not None:
            return self._read_frame(ms)
        block, length = u8p(), c_int32(0)
        st = self._c_receive(ctx, ms, byref(block), byref(length))
        if length.value > 0:
            return Message(block, length.value)
        raise Error.of(st if st != 1 else STATUS_CODES["KEZ_ERROR_NO_RESOURCES"], "receive")

    # ---- The package's own frame reader ----

    def _read_frame(self, ms: int) -> Message:
        end = time.monotonic() + ms / 1000
        ready = ms == 0 or self._bound is not None or self._pending > 0
        if not ready and self._dontwait and self._set_rcvtimeo(ms):
            # The first read waits for the frame's first bytes itself.
            sock = self._sock
            assert sock is not None
            try:
                n: Optional[int] = sock.recv_into(self._scratch_view)
            except _WANT_READ:  # the receive time-out: poll waits what is left
                n = None
            except OSError as e:
                self._read_failed(e)
            if n is not None:
                if n == 0:
                    self._ended()
                self._buffered(n)
                if n >= frame.OVERHEAD:
                    message = self._whole_in_buffer()
                    if message is not None:
                        return message
                ready = True
        while True:
            if ready:
                message = self._read_some(True)
                if message is not None:
                    return message
            ready = self._wait_in(self._until(end))
            if not ready:
                return self._not_in_time(ms)

    def _until(self, end: float) -> float:
        """The end of a wait for input: the receive's |end|, or the frame's
        bound if it comes first."""
        return end if self._bound is None else min(end, self._bound.deadline())

    def _not_in_time(self, ms: int) -> NoReturn:
        """A wait that ended without input: the frame under way is cut when
        its bound is up; otherwise a time-out, the frame kept."""
        if self._bound is not None and self._bound.deadline() <= time.monotonic():
            self._cut(self._field_or_zero())
        self._timed_out(ms)

    def _read_some(self, after_wait: bool) -> Optional[Message]:
        """Reads what is there without waiting: a Message once a frame is
        whole, None when more must come first; Closed as the class says.

        A byte sent out of band (MSG_OOB) shows as input that no read takes:
        when a read after a wait finds nothing, it is read out of band and
        dropped, so that the next wait waits."""
        sock = self._sock
        assert sock is not None
        while True:
            if self._pending:
                message = self._from_buffer()
                if message is not None:
                    return message
            greedy = self._phase == _PHASE_FIELD and self._got == 0
            try:
                if greedy:  # a frame's start: as much as the buffer holds
                    n = sock.recv_into(self._scratch_view, 0, self._dontwait)
                else:  # its rest, straight where it goes
                    n = sock.recv_into(self._view[self._got:], 0, self._dontwait)
            except _WANT_READ:
                if after_wait and not self._tls:
                    try:
                        sock.recv(1, socket.MSG_OOB | socket.MSG_DONTWAIT)
                    except OSError:
                        pass
                return None
            except OSError as e:
                self._read_failed(e)
            after_wait = False
            if greedy and n:
                self._buffered(n)
                continue
            message = self._took(n)
            if message is not None:
                return message

    def _buffered(self, n: int) -> None:
        """|n| bytes came into the read buffer, from its start."""
        self._pending, self._pending_at, self._scratch_used = n, 0, n

    def _from_buffer(self) -> Optional[Message]:
        """Takes the buffered bytes where the frame wants them: a Message once
        one is whole (the bytes after it stay buffered for the next), None
        when all were taken. The buffer is wiped once it is empty."""
        scratch = self._scratch_view
        if self._phase == _PHASE_FIELD and self._got == 0 and self._pending >= frame.OVERHEAD:
            message = self._whole_in_buffer()
            if message is not None:
                return message
        while self._pending:
            want = len(self._view) - self._got
            k = want if want < self._pending else self._pending
            at = self._pending_at
            self._view[self._got:self._got + k] = scratch[at:at + k]
            self._pending_at, self._pending = at + k, self._pending - k
            if not self._pending:
                self._wipe_buffer()
            message = self._took(k)
            if message is not None:
                return message
        return None

    def _whole_in_buffer(self) -> Optional[Message]:
        """The common case, a whole accepted frame at the buffer's head: its
        payload copied once into its block, with no frame clock; None for
        anything else, which the general path takes."""
        at, scratch = self._pending_at, self._scratch_view
        payload = int.from_bytes(scratch[at:at + 4], "big")
        whole = payload + frame.OVERHEAD
        if whole > self._pending or payload < frame.MIN_PAYLOAD or payload > self._max_payload:
            return None
        body = scratch[at + 4:at + 4 + payload]
        # One Adler-32 sum is exact up to 256 bytes (see kez.frame.checksum).
        if payload <= 256:
            checksum = ~((_adler32(body) & 0xFFFF) - 1) & 0xFF
        else:
            checksum = frame.checksum(body)
        if checksum != scratch[at + 4 + payload]:
            return None  # refused by the general path, with its records
        block = libc.calloc(1, payload + 1)
        if not block:
            return None
        ctypes.memmove(block, self._scratch_address + at + 4, payload)
        self._pending_at, self._pending = at + whole, self._pending - whole
        if not self._pending:
            self._wipe_buffer()
        word = _debug_word.value
        if word & _COMP and word & _ALL:
            _post(_ALL, f"Received {whole} bytes {self.type.description}:")
        return Message(block, payload)

    def _wipe_buffer(self) -> None:
        used = self._scratch_used
        if used:
            self._scratch_view[:used] = _ZEROS[:used]
            self._scratch_used = self._pending = 0

    def _took(self, n: int) -> Optional[Message]:
        """|n| bytes came where the frame wanted them (0: the end of input)."""
        if n == 0:
            self._ended()
        now = time.monotonic()
        if self._bound is None:
            self._bound = frame.Bound(now, self._stall)
        else:
            self._bound.moved(now)
        self._got += n
        if self._got == len(self._view):
            return self._whole()
        return None

    def _read_failed(self, e: OSError) -> NoReturn:
        _post(_ERR, f"Read fd failure:{os.strerror(e.errno or errno.EIO)}")
        self._cut(None)

    def _set_rcvtimeo(self, ms: int) -> bool:
        """Gives the socket the receive time-out for a wait of |ms|, unless it
        has it already; False where the wait is too short for one (poll
        waits then). The system counts it in scheduler ticks and may end it
        a tick or two and up to an eighth late, so it is set short of the
        wait by that much (_TICK_MARGIN), and poll waits what is left."""
        timeout = ms - (ms // 8 + _TICK_MARGIN)
        if timeout <= 0:
            return False
        if timeout != self._rcvtimeo:
            assert self._sock is not None
            try:
                self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO,
                                      struct.pack("ll", timeout // 1000, timeout % 1000 * 1000))
            except OSError:
                return False
            self._rcvtimeo = timeout
        return True

    def _wait_in(self, until: float) -> bool:
        """Waits for input until |until|; True when there is some to read."""
        if self._tls and self._sock.pending():  # type: ignore[union-attr]
            return True
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return False
            if self._poll_in.poll(_poll_ms(left)):
                return True

    def _whole(self) -> Optional[Message]:
        """A part of the frame is whole: the length field, the payload, or the
        bytes of a refused short frame."""
        if self._phase == _PHASE_FIELD:
            payload = int.from_bytes(self._field, "big")
            self._payload = payload
            self._got = 0
            if frame.accepted(payload) and payload <= self._max_payload:
                block = libc.calloc(1, payload + 1)
                if not block:
                    _post(_ERR, "Unable to allocate memory for ipc read.")
                    self._cut(None, record=False)
                self._block = block
                self._view = memoryview((ctypes.c_uint8 * (payload + 1)).from_address(block)).cast("B")
                self._phase = _PHASE_BODY
                assert self._bound is not None
                self._bound.size = payload + frame.OVERHEAD
                return None
            _post(_ERR, f"Invalid KEZ_IPC_MSG_LEN_FIELD:{_int32(payload)}")
            if payload >= frame.MIN_PAYLOAD:  # too long: no end to read past
                self._cut(None, record=False)
            # A frame shorter than the smallest accepted still has a known
            # end: it is read past, so that the stream stays in step.
            self._phase = _PHASE_SKIP
            self._view = memoryview(bytearray(payload + 1))
            return None
        if self._phase == _PHASE_SKIP:
            self._reset()
            return self._refused("length below 5")
        view, payload, block = self._view, self._payload, self._block
        if frame.checksum(view[:payload]) != view[payload]:
            _post(_ERR, "Invalid KEZ Message checksum.")
            self._drop_block()
            self._reset()
            return self._refused("wrong checksum")
        if _tracing():
            _post(_ALL, f"Received {payload + frame.OVERHEAD} bytes {self.type.description}:")
        view[payload] = 0  # the checksum, which is no part of the message
        self._block = 0
        self._reset()
        return Message(block, payload)

    def _field_or_zero(self) -> Optional[int]:
        return self._got if self._phase == _PHASE_FIELD else None

    def _ended(self) -> NoReturn:
        """The end of input: between frames, the peer closed; inside one, the
        frame is cut."""
        if self._phase == _PHASE_FIELD and self._got == 0:
            self._closed_records()
            raise Closed(what="receive: the peer closed the connection")
        self._cut(self._field_or_zero())

    def _cut(self, field_got: Optional[int], *, record: bool = True) -> NoReturn:
        """Gives a frame up with the stream out of step: the connection is
        shut both ways and what is waiting is read and dropped, so that no
        byte of the cut frame is taken for the start of another."""
        if record:
            if field_got is not None:
                _post(_ERR, f"Invalid KEZ IPC message length:{field_got}")
            else:
                _post(_ERR, "Zero bytes from read")
        self._drop_block()
        self._wipe_buffer()
        self._reset()
        sock = self._sock
        assert sock is not None
        try:
            sock.shutdown(socket.SHUT_RDWR)
            while sock.recv(65536, self._dontwait):
                pass
        except OSError:
            pass
        self._closed_records()
        raise Closed(what="receive: the frame was cut")

    def _refused(self, why: str) -> NoReturn:
        self._closed_records()
        raise Refused(why)

    @staticmethod
    def _closed_records() -> None:
        _post(_ERR, "KEZS closed the socket without responding")
        _nothing_received("KEZ_ERROR_IPC_CLOSED")

    @staticmethod
    def _timed_out(ms: int) -> NoReturn:
        if ms:
            _post(_ERR, f"Timeout after {ms}ms on read from KEZS")
        _nothing_received("KEZ_ERROR_IPC_TIMEOUT")
        raise Timeout(what="receive")

    def _drop_block(self) -> None:
        if self._block:
            count = c_uint32(self._payload + 1)
            self._view = self._field_view
            free_z(byref(ctypes.c_void_p(self._block)), byref(count))
            self._block = 0

    def close(self) -> None:
        """Closes the socket and frees the context (kez_ipc_close); discards
        queued messages and a frame under way (wiped)."""
        if self._ctx:
            if self._sock is not None:
                self._drop_block()
                self._wipe_buffer()
                self._poll_in = self._poll_out = None  # type: ignore[assignment]
                self._sock.detach()
                self._sock = None
            if self._direct:
                lib.kez_linux_ipc_close(byref(self._ctx))
            else:
                lib.kez_ipc_close(byref(self._ctx))

    _end = close


_adler32 = zlib.adler32
# A frame's length field, and each checksum byte as bytes.
_LENGTH = struct.Struct(">I")
_BYTE = tuple(bytes((b,)) for b in range(256))
# The read buffer of a connection, and what wipes it.
_BUFFER = 16 << 10
_ZEROS = memoryview(bytes(_BUFFER))
# Writes that never wait; a peer gone is an error, not a signal.
_SEND_NOW = socket.MSG_NOSIGNAL | socket.MSG_DONTWAIT
# Frames up to this payload are joined into one piece for their write.
_JOINED = 1 << 16
# How much shorter than a receive's wait the socket's receive time-out is,
# beyond an eighth of the wait: two scheduler ticks of the coarsest clock
# the system may run (100 Hz), in ms.
_TICK_MARGIN = 20


def _tracing() -> bool:
    """True when the sink would pass a tracing record of this process."""
    word = _debug_word.value
    return bool(word & _COMP and word & _ALL)


# The send and receive buffers asked for on a connection's socket: a largest
# frame and room to spare, so that one comes in few pieces (the system may
# grant less: net.core.wmem_max, rmem_max).
_SOCKET_BUFFER = 2 << 20


def _poll_ms(seconds: float) -> int:
    """A wait of |seconds| as poll takes it: whole milliseconds, rounded up,
    at most what its int holds (a longer wait is made in turns)."""
    return min(max(1, math.ceil(seconds * 1000)), 0x7FFFFFFF)


def _int32(value: int) -> int:
    """|value| as the C records print an unsigned 32-bit number with %d."""
    return value - (1 << 32) if value >= 1 << 31 else value


def _skip(parts: list, done: int) -> list:
    """What is left of the gathered |parts| once |done| bytes went."""
    rest = []
    for part in parts:
        if done >= len(part):
            done -= len(part)
            continue
        rest.append(memoryview(part)[done:])
        done = 0
    return rest


def _uses_tcp(kind: IpcType, protocol: Optional[int]) -> bool:
    pair = _pair(kind)[0]
    if pair is None:
        return False
    if protocol is None:
        protocol = getattr(lib, f"get_{pair}_ipc_protocol")()
    return bool(protocol & PROTO_TCP) and not protocol & PROTO_LOCAL


def _handshake(sock: socket.socket, tls: "_ssl.SSLContext", hostname: Optional[str], until: float) -> socket.socket:
    """The client's TLS handshake on |sock|, within |until|; Closed, with a
    record that says why, when it fails. The descriptor stays the caller's
    to close either way (the library's context holds it)."""
    sock.settimeout(max(0.001, until - time.monotonic()))
    try:
        wrapped = tls.wrap_socket(sock, server_hostname=hostname, do_handshake_on_connect=False)
    except (OSError, ValueError) as e:
        sock.detach()
        _post(_ERR, f"TLS handshake refused: {e}")
        raise Closed(what=f"TLS handshake: {e}") from None
    try:
        wrapped.do_handshake()
    except (OSError, ValueError) as e:
        wrapped.detach()
        _post(_ERR, f"TLS handshake refused: {e}")
        raise Closed(what=f"TLS handshake: {e}") from None
    return wrapped


def _check_name(name: Optional[str]) -> None:
    if name is not None and ("/" in name or "\0" in name):
        raise InvalidArgument(what=f"the name {name!r} holds a '/' or a NUL byte")


class Listener(Owned):
    """Listens where the connector of an IPC type connects.

    Local: binds the type's path under /var/run/ (see local_path); TCP:
    binds the pair's address and port. |protocol|, |address|, |port| and
    |suffix| default to the library's current settings, as the connector
    reads them; port 0 picks a free port (``.port`` tells which). A socket
    file left at the path by a listener that is gone (a connect to it is
    refused) is replaced; one that a live listener holds raises Error, and
    that listener sees the probe as a connection that closes without a
    word. |mode|: the socket file's permission bits (never more open than
    that while it is made); None leaves them to the process's umask.
    Close (or ``with``) removes the path, unless another listener has
    taken it meanwhile. |backlog|: connections the system holds for
    accept.
    """

    _held = "_sock"

    def __init__(self, ipc_type: int, name: Optional[str] = None, *, protocol: Optional[int] = None,
                 address: Union[str, int, None] = None, port: Optional[int] = None,
                 suffix: Optional[str] = None, backlog: int = 8, mode: Optional[int] = None) -> None:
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
            self._sock = self._bind_local(self.path, mode)
            info = os.lstat(self.path)
            self._file_id = (info.st_dev, info.st_ino)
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
    def _bind_local(path: str, mode: Optional[int]) -> socket.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # With a mode, the file is made owner-only (the process's umask set
        # for the bind) and then given the mode, so that it is never more
        # open than asked for.
        old_mask = None if mode is None else os.umask(0o177)
        try:
            try:
                sock.bind(path)
            except OSError as e:
                if e.errno != errno.EADDRINUSE or not _stale(path):
                    sock.close()
                    raise Error(STATUS_CODES["KEZ_ERROR_PLATFORM_FAILURE"], f"listening at {path}: {e}") from None
                os.unlink(path)
                sock.bind(path)
        finally:
            if old_mask is not None:
                os.umask(old_mask)
        if mode is not None:
            os.chmod(path, mode)
        return sock

    def _detach(self) -> tuple[socket.socket, Optional[str], tuple[int, int]]:
        """Hands the listening socket, its path and the file's identity to
        the caller, who then owns them; the listener is left closed."""
        sock, path, file_id = self._sock, self.path, self._bound_id
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.close()
        self.path = None
        return sock, path, file_id

    @property
    def _bound_id(self) -> tuple[int, int]:
        return getattr(self, "_file_id", (-1, -1))

    def fileno(self) -> int:
        """The listening socket."""
        return self._sock.fileno()

    def accept(self, timeout: float, *, c_interface: bool = False) -> Connection:
        """The next connector, as a Connection of the listener's type.

        The accepted socket goes into a zero-filled context from calloc, as
        the library's close expects; the package reads and writes its frames
        (see Connection), or the C interface does with |c_interface|. Bound:
        waits at most |timeout| seconds, then raises Timeout; the
        connection's sends wait as an opened one's do (SEND_TIMEOUT, the
        frame bound).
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
        ctx.contents.ipc_type = int(self.type)
        if c_interface:
            ctx.contents.fd = sock.detach()
            return Connection(ctx, self.type, direct=True)
        ctx.contents.fd = sock.fileno()
        return Connection(ctx, self.type, sock, direct=True)

    def close(self) -> None:
        """Stops listening and removes the local path, unless another
        listener has taken the path meanwhile (its device and inode are no
        longer the ones this listener bound)."""
        if self._sock.fileno() >= 0:
            self._sock.close()
            if self.path:
                _unlink_if_ours(self.path, self._bound_id)

    _end = close


def _unlink_if_ours(path: str, file_id: tuple[int, int]) -> None:
    """Removes the socket file at |path| when it is still the one bound
    (device and inode |file_id|)."""
    try:
        info = os.lstat(path)
        if (info.st_dev, info.st_ino) == file_id:
            os.unlink(path)
    except FileNotFoundError:
        pass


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


__all__ = ["MAX_TIMEOUT", "PROTO_LOCAL", "PROTO_TCP", "SEND_TIMEOUT", "Connection", "IpcType", "Listener",
           "Message", "local_path"]
