"""asyncio clients and services of the transport, shaped like asyncio's streams.

    conn = await kez.aio.open_connection(kez.KEZC_TO_KEZS_SYNC)
    async with conn:
        await conn.send(kez.Builder().put_uint32(1, 42))
        reply = await conn.receive(timeout=5)

    async def handler(session, message):
        await session.send(bytes(message))          # an echo
    server = await kez.aio.start_server(handler, kez.KEZC_TO_KEZS_SYNC)
    async with server:
        await server.serve_forever()

Frames are read and written by the package's own reader and writer (see
kez.Connection), with the same rules, records, statuses and bounds, waiting
in the event loop instead of the thread. A service checks each peer before
it reads a byte of it, by the same rules and limits as the C++ layer's
kez::server: who is admitted (root and the service's own user unless said
otherwise), how many connections in all and per user, the frame bound, a
peer that stays idle; each refusal is logged at error level, at most once a
second for one peer (a user, or a TCP address).
"""

from __future__ import annotations

import asyncio
import os
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Awaitable, Callable, Dict, List, Optional, Sequence, Set, Union

from . import _lib, frame
from . import tls as _tls
from .ipc import (
    _ERR,
    MAX_TIMEOUT,
    Connection,
    IpcType,
    Listener,
    Message,
    _ipc_type,
    _linux_vector,
    _post,
    _timeout_ms,
    _unlink_if_ours,
)
from .status import Closed, Error, InvalidArgument, Refused, Released, Timeout
from .tlv import Builder

try:
    import ssl
except ImportError:  # pragma: no cover - a Python built without ssl
    ssl = None  # type: ignore[assignment]

# The library keeps the endpoint settings process-wide, and an open changes
# them for its connect: one open at a time, in a worker thread.
_OPEN_LOCK = threading.Lock()

Payload = Union[Builder, bytes, bytearray, memoryview]


class AsyncConnection:
    """A connection read and written in the event loop: send, receive, close.

    Use it from one task at a time. ``async with`` closes it. Bounds as
    kez.Connection's: receive waits at most its time-out, and a frame under
    way at most the frame bound (kez.frame.STALL without progress, STALL
    plus its size at MIN_RATE in all); send waits by the same bound for
    room for its frame.
    """

    def __init__(self, conn: Connection) -> None:
        if not conn.reads_itself:
            raise InvalidArgument(what="an asyncio connection reads its frames itself, not by the C interface")
        self._conn = conn
        self._fd = conn.fileno()

    @property
    def connection(self) -> Connection:
        """The kez.Connection underneath (its type, its socket)."""
        return self._conn

    def set_frame_stall(self, seconds: float) -> None:
        """As kez.Connection.set_frame_stall."""
        self._conn.set_frame_stall(seconds)

    async def send(self, message: Payload) -> None:
        """Sends |message| (a Builder, or the elements' bytes) as one frame;
        errors as kez.Connection.send. Bound: the frame bound (kez.frame.STALL
        without a byte moving, STALL plus the frame's size at MIN_RATE in all)."""
        conn = self._conn
        ctx = conn._live()
        parts, length = conn._frame_parts(ctx, message)
        done, err = conn._send_some(parts, 0)
        if done == length:
            return
        bound = frame.Bound(time.monotonic(), conn._stall)
        bound.size = length
        while not err and done < length:
            left = bound.deadline() - time.monotonic()
            if left <= 0:
                break
            if await _ready(self._fd, left, write=True):
                moved, err = conn._send_some(parts, done)
                if moved > done:
                    done = moved
                    bound.moved(time.monotonic())
        if done != length:
            conn._send_failed(done, err, length)

    async def receive(self, timeout: float) -> Message:
        """The next message, waiting up to |timeout| seconds (0 to
        MAX_TIMEOUT); raises as kez.Connection.receive (Timeout, Closed,
        Refused for a frame refused whole). Bound: at most |timeout|, and at
        most the frame bound once a frame has begun."""
        conn = self._conn
        conn._live()
        ms = _timeout_ms(timeout)
        end = time.monotonic() + ms / 1000
        waited = ms == 0 or conn._bound is not None or conn._pending > 0
        while True:
            if waited:
                message = conn._read_some(True)
                if message is not None:
                    return message
            if conn._tls and conn._sock.pending():  # type: ignore[union-attr]
                waited = True
                continue
            left = conn._until(end) - time.monotonic()
            waited = left > 0 and await _ready(self._fd, left)
            if not waited:
                conn._not_in_time(ms)

    async def close(self) -> None:
        """Closes the connection (a frame under way is wiped)."""
        self._conn.close()

    async def __aenter__(self) -> "AsyncConnection":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def _ready(fd: int, timeout: float, *, write: bool = False) -> bool:
    """Waits in the loop until |fd| is readable (writable) or |timeout|
    seconds have passed; True when it is."""
    loop = asyncio.get_running_loop()
    ready = loop.create_future()
    add, remove = (loop.add_writer, loop.remove_writer) if write else (loop.add_reader, loop.remove_reader)
    add(fd, _settle, ready)
    try:
        await asyncio.wait_for(ready, timeout)
        return True
    except asyncio.TimeoutError:
        return False
    finally:
        remove(fd)


def _settle(ready: "asyncio.Future[None]") -> None:
    if not ready.done():
        ready.set_result(None)


async def open_connection(ipc_type: int, name: Optional[str] = None, *, protocol: Optional[int] = None,
                          address: Union[str, int, None] = None, port: Optional[int] = None,
                          suffix: Optional[str] = None, tls: "Optional[ssl.SSLContext]" = None,
                          server_hostname: Optional[str] = None) -> AsyncConnection:
    """Connects to the peer of |ipc_type| as kez.Connection.open does (the
    arguments and the errors are its), in a worker thread so that the loop
    goes on meanwhile. Opens are made one at a time (the library's endpoint
    settings are process-wide). Bound: kez.frame.OPEN_WAIT (10 s), plus the
    wait for an open of another task ahead of it. InvalidArgument, before
    anything is opened, while the process has another IPC vector
    registered: its connections go only through the C interface."""

    _lib.register()
    if not _linux_vector():
        raise InvalidArgument(what="an asyncio connection reads its frames itself, and the process has another "
                              "IPC vector registered (see kez.Connection)")

    def opened() -> Connection:
        with _OPEN_LOCK:
            return Connection.open(ipc_type, name, protocol=protocol, address=address, port=port,
                                   suffix=suffix, tls=tls, server_hostname=server_hostname)

    conn = await asyncio.get_running_loop().run_in_executor(None, opened)
    try:
        return AsyncConnection(conn)
    except Error:
        conn.close()
        raise


# ---- Services ------------------------------------------------------------------


@dataclass(frozen=True)
class Peer:
    """Who is at the other end of a session. A local peer's credentials are
    the kernel's (SO_PEERCRED: the user, group and process that connected);
    a TCP peer has only its address and port, which say nothing of who it
    is."""

    local: bool
    uid: int = -1
    gid: int = -1
    pid: int = 0
    address: str = ""
    port: int = 0
    #: A TLS peer's certificate, as the handshake verified it
    #: (ssl.SSLSocket.getpeercert()); None for a peer without TLS.
    certificate: Optional[dict] = field(default=None, compare=False)
    #: The same certificate as the named rules read it (kez.tls.Certificate:
    #: its subject line, common name, subjectAltName entries, SHA-256); None
    #: for a peer without TLS, or where it could not be read.
    described: Optional[_tls.Certificate] = field(default=None, compare=False)

    def __str__(self) -> str:
        """"uid 1000 gid 1000 pid 4211", or "TCP 127.0.0.1:53422"."""
        if self.local:
            return f"uid {self.uid} gid {self.gid} pid {self.pid}"
        return f"TCP {self.address}:{self.port}"

    @property
    def key(self) -> Union[int, str]:
        """What limits and refusal records count by: the user, or the address."""
        return self.uid if self.local else self.address


class Admission:
    """Who may connect, checked on each connection before a byte of it is
    read. Rules by user or group admit local peers only, since a TCP peer
    has no credentials; only any() and a rule that says so admit TCP
    peers. Root is admitted by every rule but when() and the certificate
    rules. The certificate rules (certified, names, subjects, fingerprints)
    admit only a TLS peer whose certificate the service's CA signed, and
    mean what the C++ layer's kez::tls::peer_rule of the same name means."""

    def __init__(self, kind: str, uids: Sequence[int] = (), gids: Sequence[int] = (),
                 rule: Optional[Callable[[Peer], bool]] = None,
                 certificate_rule: Optional[_tls.PeerRule] = None) -> None:
        self._kind, self._uids, self._gids, self._rule = kind, frozenset(uids), frozenset(gids), rule
        self._certificate_rule = certificate_rule

    @classmethod
    def same_user(cls) -> "Admission":
        """Root and the service's own (effective) user: the default."""
        return cls("same_user")

    @classmethod
    def any(cls) -> "Admission":
        """Any peer, local or TCP."""
        return cls("any")

    @classmethod
    def root_only(cls) -> "Admission":
        """Root alone."""
        return cls("root_only")

    @classmethod
    def users(cls, uids: Sequence[int], gids: Sequence[int] = ()) -> "Admission":
        """Root, the users listed and the members of the groups listed (by
        the peer's primary group). The socket file's mode must let them in
        as well (socket_mode)."""
        return cls("listed", uids, gids)

    @classmethod
    def certified(cls) -> "Admission":
        """A peer whose TLS certificate the handshake verified against the
        service's CA (Peer.certificate): the default of a TLS service."""
        return cls("certified")

    @classmethod
    def names(cls, names: Sequence[str]) -> "Admission":
        """A TLS peer whose certificate's common name or one of whose
        subjectAltName entries (DNS names, IP addresses, e-mail addresses,
        URIs) is one of |names|, without regard to the case of ASCII
        letters (kez.tls.PeerRule.names; kez listen --tls-peer)."""
        return cls("certificate", certificate_rule=_tls.PeerRule.names(names))

    @classmethod
    def subjects(cls, subjects: Sequence[str]) -> "Admission":
        """A TLS peer whose certificate's subject line, RFC 2253 as
        kez.tls.Certificate.subject writes it ("CN=kez-client,O=Example"),
        is one of |subjects|, exactly."""
        return cls("certificate", certificate_rule=_tls.PeerRule.subjects(subjects))

    @classmethod
    def fingerprints(cls, fingerprints: Sequence[str]) -> "Admission":
        """A TLS peer whose certificate's SHA-256 fingerprint is one of
        |fingerprints| (hexadecimal, with or without colons, either case;
        a text that is no fingerprint admits nothing)."""
        return cls("certificate", certificate_rule=_tls.PeerRule.fingerprints(fingerprints))

    @classmethod
    def when(cls, rule: Callable[[Peer], bool]) -> "Admission":
        """Whatever |rule| says of the peer (TCP peers included)."""
        return cls("rule", rule=rule)

    def admits(self, peer: Peer) -> bool:
        """True when |peer| may connect."""
        if self._kind == "any":
            return True
        if self._kind == "rule":
            return bool(self._rule and self._rule(peer))
        if self._kind == "certified":
            return bool(peer.certificate)
        if self._kind == "certificate":
            return bool(peer.certificate) and peer.described is not None and \
                self._certificate_rule is not None and self._certificate_rule.admits(peer.described)
        if not peer.local:
            return False
        if peer.uid == 0:
            return True
        if self._kind == "same_user":
            return peer.uid == os.geteuid()
        if self._kind == "listed":
            return peer.uid in self._uids or peer.gid in self._gids
        return False


@dataclass
class Limits:
    """A service's limits, as kez::server's.

    connections: connections at once in all; per_user: of one user (TCP
    peers: of one address); idle: a connection on which nothing arrives for
    this many seconds is closed (None: never); frame_stall: the frame
    bound's wait without progress (kez.frame.STALL; a frame is also given up
    after frame_stall plus its size at MIN_RATE); max_payload: the largest
    payload taken (at most kez.frame.MAX_PAYLOAD); a longer length field
    cuts the connection.
    """

    connections: int = 4096
    per_user: int = 1024
    idle: Optional[float] = None
    frame_stall: float = frame.STALL
    max_payload: int = frame.MAX_PAYLOAD
    handshake: float = frame.OPEN_WAIT


class Session:
    """One admitted connection of a service: its peer, its sends.

    ``peer`` is the connecting process's credentials (Peer); ``id`` a number
    unique within the server. The session lives from its admission until
    the connection ends."""

    def __init__(self, server: "Server", conn: AsyncConnection, peer: Peer, number: int) -> None:
        self.server = server
        self.peer = peer
        self.id = number
        self._conn = conn
        self.closed = False

    @property
    def type(self) -> IpcType:
        """The IPC type the session was accepted as."""
        return self._conn.connection.type

    async def send(self, reply: Payload) -> None:
        """Sends |reply| as one frame; errors and bound as AsyncConnection.send."""
        if self.closed:
            raise Released(what="the session has ended")
        await self._conn.send(reply)

    def close(self) -> None:
        """Ends the session: the connection is closed once its handler returns."""
        self.closed = True


Handler = Callable[[Session, Message], Awaitable[None]]


class Server:
    """A service's end of many connections, made by start_server."""

    def __init__(self, handler: Handler, ipc_type: IpcType, admission: Admission, limits: Limits,
                 tls: "Optional[ssl.SSLContext]", on_close: Optional[Callable[[Session], None]] = None) -> None:
        self._handler = handler
        self._on_close = on_close
        self.type = ipc_type
        self.admission = admission
        self.limits = limits
        self._tls = tls
        self._listeners: List[socket.socket] = []
        self._files: List[tuple] = []
        self._tasks: Set["asyncio.Task[None]"] = set()
        self._sessions: Dict[int, Session] = {}
        self._per_user: Dict[Union[int, str], int] = {}
        self._said: Dict[Union[int, str], float] = {}
        self._number = 0
        self._closed: Optional["asyncio.Future[None]"] = None
        self._serving = False
        #: The TCP port listened on (None for a local socket or handed-in sockets).
        self.port: Optional[int] = None

    @property
    def paths(self) -> List[str]:
        """The local socket files listened at (made by this server)."""
        return [path for path, _ in self._files]

    @property
    def sockets(self) -> List[socket.socket]:
        """The listening sockets."""
        return list(self._listeners)

    def connections(self, key: Union[int, str, None] = None) -> int:
        """Connections open now: in all, or of one user (or TCP address)."""
        return len(self._sessions) if key is None else self._per_user.get(key, 0)

    def _start(self) -> None:
        loop = asyncio.get_running_loop()
        self._closed = loop.create_future()
        for sock in self._listeners:
            sock.setblocking(False)
            loop.add_reader(sock.fileno(), self._accept, sock)
        self._serving = True

    def _note(self, peer: Peer, what: str, text: Optional[str] = None) -> None:
        """A refusal's record ("kez server: PEER: WHAT", or |text|), at most
        once a second for one peer."""
        now = time.monotonic()
        if now - self._said.get(peer.key, -2.0) < 1.0:
            return
        if len(self._said) > 4096:
            self._said = {k: t for k, t in self._said.items() if now - t < 1.0}
        self._said[peer.key] = now
        _post(_ERR, text if text is not None else f"kez server: {peer}: {what}")

    def _accept(self, listening: socket.socket) -> None:
        for _ in range(64):  # a burst at a time
            try:
                sock, _ = listening.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                _post(_ERR, f"kez server: accept failed: {os.strerror(e.errno or 0)}")
                return
            self._admit(sock)

    def _admit(self, sock: socket.socket) -> None:
        try:
            peer = _peer_of(sock)
        except OSError as e:  # gone already, or no credentials to be had
            _post(_ERR, f"kez server: refused: no credentials ({os.strerror(e.errno or 0)})")
            sock.close()
            return
        refusal = None
        # A TLS peer is judged once its handshake has shown its certificate.
        if self._tls is None and not self.admission.admits(peer):
            refusal = "refused: not admitted" if peer.local else \
                "refused: not admitted (a TCP peer has no credentials)"
        elif len(self._tasks) >= self.limits.connections:  # handshakes under way count
            refusal = "refused: the server's connection limit is reached"
        elif self._per_user.get(peer.key, 0) >= self.limits.per_user:
            refusal = "refused: the peer's connection limit is reached"
        if refusal is not None:
            self._note(peer, refusal)
            sock.close()
            return
        self._number += 1
        self._per_user[peer.key] = self._per_user.get(peer.key, 0) + 1
        task = asyncio.get_running_loop().create_task(self._serve(sock, peer, self._number))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    async def _serve(self, sock: socket.socket, peer: Peer, number: int) -> None:
        session: Optional[Session] = None
        conn: Optional[AsyncConnection] = None
        try:
            if self._tls is not None:
                sock = await _server_handshake(sock, self._tls, self.limits.handshake)
                peer = _certified(peer, sock)
                if not self.admission.admits(peer):
                    # The C++ layer's record of a certificate its rule refuses.
                    self._note(peer, "", f"kez tls: {peer} refused: {_not_admitted(peer)}")
                    sock.close()
                    sock = None  # type: ignore[assignment]
                    return
            conn = AsyncConnection(_accepted(sock, self.type))
            sock = None  # type: ignore[assignment]
            conn.set_frame_stall(self.limits.frame_stall)
            conn.connection._max_payload = self.limits.max_payload
            session = Session(self, conn, peer, number)
            self._sessions[number] = session
            idle = MAX_TIMEOUT if self.limits.idle is None else self.limits.idle
            last_input = time.monotonic()
            while not session.closed:
                try:
                    message = await conn.receive(idle)
                except Refused as e:
                    self._note(peer, f"frame refused: {e.why}")
                    last_input = time.monotonic()
                    continue
                except Timeout:
                    # Idle is the time since the last byte: a frame that keeps
                    # moving is the frame bound's to judge.
                    bound = conn.connection._bound
                    if bound is not None:
                        last_input = max(last_input, bound.moved_at)
                    if self.limits.idle is not None and time.monotonic() - last_input >= self.limits.idle:
                        self._note(peer, "connection closed: idle too long")
                        break
                    continue
                last_input = time.monotonic()
                with message:
                    await self._handler(session, message)
        except Closed:
            pass
        except Error as e:
            self._note(peer, f"connection ended: {e}")
        except asyncio.CancelledError:
            pass
        except Exception as e:  # a handler's fault ends its connection, not the service
            _post(_ERR, f"kez server: {peer}: handler failed: {type(e).__name__}: {e}")
        finally:
            if session is not None:
                session.closed = True
                self._sessions.pop(number, None)
                if self._on_close is not None:
                    try:
                        self._on_close(session)
                    except Exception as e:
                        _post(_ERR, f"kez server: {peer}: close handler failed: {type(e).__name__}: {e}")
            if conn is not None:
                await conn.close()
            elif sock is not None:
                sock.close()
            left = self._per_user.get(peer.key, 1) - 1
            if left:
                self._per_user[peer.key] = left
            else:
                self._per_user.pop(peer.key, None)

    def is_serving(self) -> bool:
        """True until close()."""
        return self._serving

    async def serve_forever(self) -> None:
        """Serves until close() (or the task is cancelled, which closes)."""
        assert self._closed is not None
        try:
            await asyncio.shield(self._closed)
        except asyncio.CancelledError:
            self.close()
            await self.wait_closed()
            raise

    def close(self) -> None:
        """Stops accepting, ends every session, closes the listening sockets
        and removes the socket files it made (unless another listener has
        taken the path meanwhile)."""
        if not self._serving:
            return
        self._serving = False
        try:
            loop: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
        except RuntimeError:  # closed from outside the loop: its readers went with it
            loop = None
        for sock in self._listeners:
            if loop is not None:
                try:
                    loop.remove_reader(sock.fileno())
                except (ValueError, OSError):
                    pass
            sock.close()
        for path, file_id in self._files:
            _unlink_if_ours(path, file_id)
        for task in list(self._tasks):
            task.cancel()
        if self._closed is not None and not self._closed.done():
            self._closed.set_result(None)

    async def wait_closed(self) -> None:
        """Waits until every session's task has ended after close()."""
        if self._tasks:
            await asyncio.gather(*list(self._tasks), return_exceptions=True)

    async def __aenter__(self) -> "Server":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()
        await self.wait_closed()


def _certified(peer: Peer, sock: socket.socket) -> Peer:
    """|peer| with the certificate its TLS handshake verified."""
    verified = sock.getpeercert() or None  # type: ignore[attr-defined]
    der = sock.getpeercert(binary_form=True) if verified else None  # type: ignore[attr-defined]
    described = None
    if der:
        try:
            described = _tls.Certificate.from_der(der)
        except Error:  # unread: no certificate rule admits it
            described = None
    return Peer(peer.local, peer.uid, peer.gid, peer.pid, peer.address, peer.port, verified, described)


def _not_admitted(peer: Peer) -> str:
    """Why a TLS peer was refused, as the C++ layer says it."""
    c = peer.described
    if c is None:
        return "certificate not admitted: no certificate read" if peer.certificate else "no certificate"
    return f"certificate not admitted: {c.subject} SHA-256 {c.fingerprint}"


def _peer_of(sock: socket.socket) -> Peer:
    if sock.family == socket.AF_UNIX:
        pid, uid, gid = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                                           struct.calcsize("3i")))
        return Peer(True, uid, gid, pid)
    host, port = sock.getpeername()[:2]
    return Peer(False, address=host, port=port)


def _accepted(sock: socket.socket, ipc_type: IpcType) -> Connection:
    """|sock| in a context of the library, read and written by the package."""
    import ctypes

    from ._lib import IpcCtx, libc

    block = libc.calloc(1, ctypes.sizeof(IpcCtx))
    if not block:
        sock.close()
        from .status import NoResources

        raise NoResources(what="a context for an accepted connection")
    ctx = ctypes.cast(block, ctypes.POINTER(IpcCtx))
    ctx.contents.fd = sock.fileno()
    ctx.contents.ipc_type = int(ipc_type)
    return Connection(ctx, ipc_type, sock, direct=True)


async def _server_handshake(sock: socket.socket, tls: "ssl.SSLContext", bound: float) -> socket.socket:
    """The service's TLS handshake with an accepted peer, within |bound|
    seconds; Closed when it fails or does not end in time."""
    sock.setblocking(False)
    wrapped = tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
    end = time.monotonic() + bound
    while True:
        try:
            wrapped.do_handshake()
            return wrapped
        except ssl.SSLWantReadError:
            write = False
        except ssl.SSLWantWriteError:
            write = True
        except (OSError, ValueError) as e:
            wrapped.close()
            raise Error(_HANDSHAKE_FAILED, f"TLS handshake refused: {e}") from None

        left = end - time.monotonic()
        if left <= 0 or not await _ready(wrapped.fileno(), left, write=write):
            wrapped.close()
            raise Error(_HANDSHAKE_FAILED, "TLS handshake: no end in time")


from .status import STATUS_CODES  # noqa: E402

_HANDSHAKE_FAILED = STATUS_CODES["KEZ_ERROR_IPC_CLOSED"]


def _activated() -> List[socket.socket]:
    """The listening sockets the service manager handed in (socket
    activation: LISTEN_PID naming this process, LISTEN_FDS sockets from
    descriptor 3 on). The variables are removed, so that children do not
    take the sockets for theirs."""
    pid, count = os.environ.get("LISTEN_PID"), os.environ.get("LISTEN_FDS")
    for name in ("LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"):
        os.environ.pop(name, None)
    if pid is None or count is None:
        return []
    try:
        if int(pid) != os.getpid():
            return []
        n = int(count)
    except ValueError:
        return []
    if not 0 < n < 1024:
        return []
    sockets = []
    for fd in range(3, 3 + n):
        os.set_inheritable(fd, False)
        sockets.append(socket.socket(fileno=fd))
    return sockets


async def start_server(handler: Handler, ipc_type: int, name: Optional[str] = None, *,
                       admission: Optional[Admission] = None, limits: Optional[Limits] = None,
                       socket_mode: int = 0o600, protocol: Optional[int] = None,
                       address: Union[str, int, None] = None, port: Optional[int] = None,
                       suffix: Optional[str] = None, activated: bool = True, backlog: int = 128,
                       tls: "Optional[ssl.SSLContext]" = None,
                       on_close: Optional[Callable[[Session], None]] = None) -> Server:
    """Listens where the connectors of |ipc_type| connect and serves them.

    ``await handler(session, message)`` is called with each message of a
    connection in turn (``bytes(message)`` and iteration give its bytes and
    elements; the message is wiped when the handler returns, so keep a
    copy, not the message); ``session.peer`` says who it is, ``await
    session.send(reply)`` answers. A handler that raises ends its own
    connection, with a record. ``on_close(session)``, when given, is called
    as each admitted connection ends.

    Where: the sockets handed in by socket activation (LISTEN_FDS, when
    |activated| and the variables name this process), else as kez.Listener
    binds them: the type's local path (|name|, |suffix|), its socket file
    made with |socket_mode| (0600: root and this user; a service that
    admits other users gives them a mode that lets them in), or TCP
    (|protocol|, |address|, |port|; port 0 picks a free one).

    |admission| (Admission.same_user() by default) and |limits| (Limits())
    are checked on each connection before a byte of it is read; each
    refusal is logged once a second for one peer at most. |tls|: an
    ssl.SSLContext (server side) for TCP: each peer's TLS handshake within
    limits.handshake seconds (kez.frame.OPEN_WAIT, 10 s) before any frame
    is read, and the admission applied after it, to the peer and its
    certificate (Admission.certified(): a certificate the context's CA
    signs, by default; the context must then require one; or by name,
    subject or fingerprint: Admission.names, subjects, fingerprints). A
    peer the admission refuses after its handshake is closed before a
    frame is read, with the record "kez tls: TCP ADDRESS:PORT refused:
    certificate not admitted: SUBJECT SHA-256 FINGERPRINT" (once a second
    for one address at most). kez.tls.service_context makes such a
    context; one that writes session keys the caller did not ask for
    (kez.tls.check_context) raises InvalidArgument.
    """
    kind = _ipc_type(ipc_type)
    if tls is not None:
        _tls.check_context(tls)
    if not 0 <= socket_mode <= 0o777:
        raise InvalidArgument(what=f"socket mode {socket_mode:o}")
    if tls is not None and admission is None and tls.verify_mode != ssl.CERT_REQUIRED:
        raise InvalidArgument(what="a TLS service admits by client certificates: verify_mode CERT_REQUIRED "
                              "and the CA that signs them, or an admission of its own")
    default = Admission.certified() if tls is not None else Admission.same_user()
    server = Server(handler, kind, admission or default, limits or Limits(), tls, on_close)
    if limits is not None and not 0 < limits.max_payload <= frame.MAX_PAYLOAD:
        raise InvalidArgument(what=f"a largest payload of {limits.max_payload}")
    handed = _activated() if activated else []
    if handed:
        server._listeners = handed
    else:
        listener = Listener(kind, name, protocol=protocol, address=address, port=port, suffix=suffix,
                            backlog=backlog, mode=socket_mode)
        server.port = listener.port
        sock, path, file_id = listener._detach()
        if path:
            server._files.append((path, file_id))
        server._listeners = [sock]
    server._start()
    return server


__all__ = ["Admission", "AsyncConnection", "Limits", "Peer", "Server", "Session", "open_connection",
           "start_server"]
