"""kez.aio: asyncio clients and services against the C and C++ peers, many
clients at once, admission and limits against peers of other users (a child
that switches user, as root may in the suite's namespaces), socket
activation."""
import asyncio
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

import kez
import kez.aio
from conftest import SOURCE, env, program

EXAMPLES = SOURCE / "examples"
PATH = "/var/run/kezs_client_listener_id"
NOBODY = 65534


def raw_frame(payload: bytes, checksum_offset: int = 0) -> bytes:
    return struct.pack(">I", len(payload)) + payload + bytes([(~sum(payload) + checksum_offset) & 0xFF])


def read_raw(sock: socket.socket) -> bytes:
    """One frame's payload; b"" when the connection ends first."""
    data = b""
    while len(data) < 4 or len(data) < 5 + struct.unpack(">I", data[:4])[0]:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:  # closed with our bytes unread
            return b""
        if not chunk:
            return b""
        data += chunk
    size = struct.unpack(">I", data[:4])[0]
    assert (~sum(data[4:4 + size])) & 0xFF == data[4 + size]
    return data[4:4 + size]


def raw_client(path=PATH):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(path)
    return sock


async def echo(session, message):
    await session.send(bytes(message))


def in_thread(loop, fn, *args):
    return loop.run_in_executor(None, fn, *args)


REQUEST = bytes(kez.Builder().put_uint32(1, 42).put_bytes(2, b"hello"))


@pytest.mark.parametrize("transport", ["local", "tcp"])
def test_c_client_against_the_asyncio_service(transport, running):
    port = 7120
    service = running([sys.executable, EXAMPLES / "aio_service.py", "--count", "3"]
                      + (["--tcp", port] if transport == "tcp" else []), "service")
    for _ in range(3):
        client = subprocess.run([program("example-client")] + ([str(port)] if transport == "tcp" else []),
                                capture_output=True, text=True, timeout=30)
        assert client.returncode == 0, client.stderr
        assert client.stdout.splitlines() == ["tag 257: 1", "tag 258: 2"]
    out = service.wait().splitlines()
    assert out.count("client done") == 3 and out.count("reply: queued") == 3
    assert "  tag 1: 42" in out and "  tag 2: 5 bytes" in out
    if transport == "local":
        assert "request of 25 bytes from uid 0 gid 0 pid" in "\n".join(out)
    assert not os.path.exists(PATH)


@pytest.mark.parametrize("peer", ["kez listen --echo", "examples/server.cpp"])
def test_asyncio_client_against_the_cxx_peers(peer, running, kez_tool):
    argv = [kez_tool, "listen", "1", "--echo"] if peer.startswith("kez") else [program("example-server")]
    running(argv, "peer")

    async def exchange():
        async with await kez.aio.open_connection(kez.KEZC_TO_KEZS_SYNC) as conn:
            for _ in range(3):
                await conn.send(REQUEST)
                with await conn.receive(timeout=5) as reply:
                    yield [(e.tag, e.value) for e in reply]

    async def collect():
        return [r async for r in exchange()]

    replies = asyncio.run(collect())
    if peer.startswith("kez"):
        assert replies == [[(1, struct.pack(">I", 42)), (2, b"hello")]] * 3
    else:
        assert replies == [[(0x101, struct.pack(">I", 1)), (0x102, struct.pack(">I", 2))]] * 3


def test_many_clients_at_once_asyncio_and_c():
    async def scenario():
        server = await kez.aio.start_server(echo, kez.KEZC_TO_KEZS_SYNC)
        async with server:
            async def client(i):
                async with await kez.aio.open_connection(1) as conn:
                    for n in range(10):
                        await conn.send(kez.Builder().put_uint32(1, i * 1000 + n))
                        with await conn.receive(timeout=10) as m:
                            assert m.reader().uint32() == (1, i * 1000 + n)

            c_clients = [await asyncio.create_subprocess_exec(
                str(program("example-client")), stdout=subprocess.PIPE) for _ in range(10)]
            await asyncio.gather(*(client(i) for i in range(60)))
            for c in c_clients:
                out, _ = await c.communicate()
                assert c.returncode == 0 and out.decode().splitlines() == ["tag 1: 42", "tag 2: 5 bytes"]

    asyncio.run(scenario())


def as_user(uid, code):
    """Runs |code| (Python, no kez) in a child switched to user and group |uid|."""
    def switch():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return subprocess.run([sys.executable, "-c", code], preexec_fn=switch, capture_output=True,
                          text=True, timeout=30)


KNOCK = r"""
import socket, struct, sys
frame = bytes.fromhex(sys.argv[1])
results = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect("/var/run/kezs_client_listener_id")
    except OSError as e:
        results.append(type(e).__name__)
        continue
    try:
        s.sendall(frame)
        results.append("answered" if s.recv(65536) else "closed")
    except (ConnectionResetError, BrokenPipeError):
        results.append("closed")
    s.close()
print(" ".join(results))
"""


def knock(uid, times):
    out = as_user(uid, KNOCK.replace("sys.argv[1]", repr(raw_frame(REQUEST).hex())).replace("sys.argv[2]", str(times)))
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


def test_another_user_is_refused_and_each_refusal_logged_once_a_second(log_queue):
    kez.set_debug_level("KEZS_DBG_ERR_ALL")

    async def scenario(**kwargs):
        server = await kez.aio.start_server(echo, 1, **kwargs)
        async with server:
            loop = asyncio.get_running_loop()
            return await in_thread(loop, knock, NOBODY, 5), await in_thread(loop, knock, 0, 1)

    # The socket file is 0600 unless said: another user cannot even connect.
    assert asyncio.run(scenario()) == (["PermissionError"] * 5, ["answered"])
    # Open to all, the admission refuses before a byte is read.
    assert asyncio.run(scenario(socket_mode=0o666)) == (["closed"] * 5, ["answered"])
    refusals = [r["text"] for r in log_queue() if "refused" in r["text"]]
    assert len(refusals) == 1, refusals
    assert refusals[0].startswith(f"kez server: uid {NOBODY} gid {NOBODY} pid ")
    assert refusals[0].endswith(": refused: not admitted")
    # The users said are admitted, others still not.
    admitted = kez.aio.Admission.users([NOBODY])
    assert asyncio.run(scenario(socket_mode=0o666, admission=admitted)) == (["answered"] * 5, ["answered"])
    assert asyncio.run(scenario(socket_mode=0o666, admission=kez.aio.Admission.root_only()))[0] == ["closed"] * 5


def test_admission_rules():
    local = kez.aio.Peer(True, uid=1000, gid=100, pid=1)
    root = kez.aio.Peer(True, uid=0, gid=0, pid=1)
    tcp = kez.aio.Peer(False, address="127.0.0.1", port=5000)
    me = kez.aio.Peer(True, uid=os.geteuid(), gid=0, pid=1)
    A = kez.aio.Admission
    cases = [
        (A.same_user(), [me, root], [local, tcp]),
        (A.root_only(), [root], [local, tcp]),
        (A.any(), [me, root, local, tcp], []),
        (A.users([1000]), [root, local], [tcp]),
        (A.users([], gids=[100]), [root, local], [tcp]),
        (A.when(lambda p: not p.local), [tcp], [local, root]),
    ]
    for rule, admitted, refused in cases:
        assert all(rule.admits(p) for p in admitted) and not any(rule.admits(p) for p in refused)
    assert str(local) == "uid 1000 gid 100 pid 1" and str(tcp) == "TCP 127.0.0.1:5000"


def test_connection_limits_in_all_and_per_user(log_queue):
    kez.set_debug_level("KEZS_DBG_ERR_ALL")

    async def scenario(limits):
        server = await kez.aio.start_server(echo, 1, limits=limits, admission=kez.aio.Admission.any())
        async with server:
            loop = asyncio.get_running_loop()
            held = [raw_client(), raw_client()]
            for s in held:  # both admitted and served
                s.sendall(raw_frame(REQUEST))
                assert await in_thread(loop, read_raw, s) == REQUEST
            third = raw_client()
            third.sendall(raw_frame(REQUEST))
            refused = await in_thread(loop, read_raw, third) == b""
            held[0].close()
            while server.connections() > 1:  # its end is seen
                await asyncio.sleep(0.01)
            fourth = raw_client()
            fourth.sendall(raw_frame(REQUEST))
            again = await in_thread(loop, read_raw, fourth)
            for s in held[1:] + [third, fourth]:
                s.close()
            return refused, again

    def refusals():  # read after each run: the namespace's queue holds few
        return [r["text"].split(": ", 2)[-1] for r in log_queue() if "refused" in r["text"]]

    assert asyncio.run(scenario(kez.aio.Limits(per_user=2))) == (True, REQUEST)
    assert refusals() == ["refused: the peer's connection limit is reached"]
    assert asyncio.run(scenario(kez.aio.Limits(connections=2))) == (True, REQUEST)
    assert refusals() == ["refused: the server's connection limit is reached"]


def test_refused_frames_keep_the_connection_and_bounds_end_it(log_queue):
    """Each step's records are read before the next (the namespace's queue
    holds few)."""
    kez.set_debug_level("KEZS_DBG_ERR_ALL")
    limits = kez.aio.Limits(frame_stall=0.3, idle=0.5, max_payload=1000)

    async def served(*streams):
        """What each raw client that writes its stream gets back, and when."""
        server = await kez.aio.start_server(echo, 1, limits=limits)
        async with server:
            loop = asyncio.get_running_loop()
            out = []
            for stream in streams:
                c = raw_client()
                c.sendall(stream)
                start = time.monotonic()
                out.append((await in_thread(loop, read_raw, c), time.monotonic() - start))
                c.close()
            return out

    def texts():
        return [r["text"] for r in log_queue()]

    [(kept, _)] = asyncio.run(served(raw_frame(REQUEST, 1) + raw_frame(b"") + raw_frame(REQUEST)))
    assert kept == REQUEST
    assert any(t.endswith(": frame refused: wrong checksum") for t in texts())
    [(cut, took)] = asyncio.run(served(raw_frame(REQUEST)[:10]))
    assert cut == b"" and 0.25 < took < 1.5
    assert "Zero bytes from read" in texts()
    [(ended, took)] = asyncio.run(served(b""))
    assert ended == b"" and 0.45 < took < 1.5
    assert any(t.endswith(": connection closed: idle too long") for t in texts())
    [(too_long, _)] = asyncio.run(served(struct.pack(">I", 1001)))
    assert too_long == b""
    assert "Invalid KEZ_IPC_MSG_LEN_FIELD:1001" in texts()


ACTIVATED = r"""
import asyncio, os, sys
import kez, kez.aio
async def echo(session, message):
    await session.send(bytes(message))
async def main():
    assert "LISTEN_FDS" in os.environ
    server = await kez.aio.start_server(echo, 1)
    assert "LISTEN_FDS" not in os.environ and not server.paths
    print("listening at the socket handed in", flush=True)
    async with server:
        await asyncio.sleep(30)
asyncio.run(main())
"""


def test_socket_activation(tmp_path):
    path = str(tmp_path / "activated.sock")
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listening.bind(path)
    listening.listen(8)
    child_env = env()
    child_env["LISTEN_FDS"] = "1"
    # The socket as descriptor 3 and LISTEN_PID naming the process, as a
    # service manager hands them over.
    launch = ("import os, sys; fd = int(sys.argv[1]); os.dup2(fd, 3); os.close(fd); "
              "os.environ['LISTEN_PID'] = str(os.getpid()); "
              "os.execv(sys.executable, [sys.executable, '-c', sys.argv[2]])")
    child = subprocess.Popen([sys.executable, "-c", launch, str(listening.fileno()), ACTIVATED],
                             env=child_env, stdout=subprocess.PIPE, text=True, pass_fds=(listening.fileno(),))
    try:
        assert child.stdout.readline().strip() == "listening at the socket handed in"
        s = raw_client(path)
        s.sendall(raw_frame(REQUEST))
        assert read_raw(s) == REQUEST
        s.close()
    finally:
        child.terminate()
        child.wait(10)
        child.stdout.close()
        listening.close()


def test_a_handler_that_fails_ends_its_connection_only(log_queue):
    kez.set_debug_level("KEZS_DBG_ERR_ALL")

    async def handler(session, message):
        if message.reader().uint32()[1] == 13:
            raise RuntimeError("unlucky")
        await session.send(bytes(message))

    async def scenario():
        server = await kez.aio.start_server(handler, 1)
        async with server:
            loop = asyncio.get_running_loop()
            bad, good = raw_client(), raw_client()
            bad.sendall(raw_frame(bytes(kez.Builder().put_uint32(1, 13))))
            good.sendall(raw_frame(bytes(kez.Builder().put_uint32(1, 14))))
            got = await in_thread(loop, read_raw, bad), await in_thread(loop, read_raw, good)
            bad.close()
            good.close()
            return got

    bad, good = asyncio.run(scenario())
    assert bad == b"" and good == bytes(kez.Builder().put_uint32(1, 14))
    assert any("handler failed: RuntimeError: unlucky" in r["text"] for r in log_queue())


def test_a_frame_that_keeps_moving_is_not_idle():
    """An idle limit shorter than a slow frame: the frame still comes whole."""
    async def scenario():
        server = await kez.aio.start_server(echo, 1, limits=kez.aio.Limits(idle=0.3))
        async with server:
            loop = asyncio.get_running_loop()
            c = raw_client()
            data = raw_frame(REQUEST)

            def trickle():
                for b in data:
                    c.sendall(bytes([b]))
                    time.sleep(0.05)  # 1.5 s in all, never 0.3 s without a byte
                return read_raw(c)

            got = await in_thread(loop, trickle)
            c.close()
            return got

    assert asyncio.run(scenario()) == REQUEST


def test_serve_forever_ends_at_close_and_the_socket_file_goes():
    async def scenario():
        server = await kez.aio.start_server(echo, 1)
        forever = asyncio.get_running_loop().create_task(server.serve_forever())
        async with await kez.aio.open_connection(1) as conn:
            await conn.send(REQUEST)
            with await conn.receive(timeout=5) as m:
                assert bytes(m) == REQUEST
            assert server.is_serving() and os.path.exists(PATH)
            server.close()
            await asyncio.wait_for(forever, 5)
            await server.wait_closed()
            with pytest.raises(kez.Closed):  # its session ended with it
                await conn.receive(timeout=5)
        assert not server.is_serving() and not os.path.exists(PATH)

    asyncio.run(scenario())
