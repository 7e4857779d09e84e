"""TLS: kez.Connection.open(tls=...) against openssl s_server, and the
asyncio service's tls= against openssl s_client, with certificates made
here by openssl req and x509 (a CA, a service, a client, one of another
CA)."""
import asyncio
import select
import shutil
import socket
import ssl
import struct
import subprocess
import time

import pytest

import kez
import kez.aio

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed")
REQUEST = bytes(kez.Builder().put_uint32(1, 42).put_bytes(2, b"hello"))


def raw_frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload + bytes([(~sum(payload)) & 0xFF])


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """ca, other-ca, service (kez-service, by ca), client (by ca), stranger
    (by other-ca): NAME.pem and NAME.key in one folder."""
    d = tmp_path_factory.mktemp("certs")
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN={ca}", cwd=d)
    for name, ca in (("service", "ca"), ("client", "ca"), ("stranger", "other-ca")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN=kez-{name}", cwd=d)
        (d / f"{name}.ext").write_text(f"subjectAltName=DNS:kez-{name}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext", cwd=d)
    return d


def client_context(certs, ca="ca", cert="client"):
    ctx = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=str(certs / f"{ca}.pem"))
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if cert:
        ctx.load_cert_chain(str(certs / f"{cert}.pem"), str(certs / f"{cert}.key"))
    return ctx


def server_context(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(str(certs / "service.pem"), str(certs / "service.key"))
    ctx.load_verify_locations(str(certs / "ca.pem"))
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def wait_port(port, proc):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        assert proc.poll() is None, proc.stderr.read() if proc.stderr else "exited"
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    pytest.fail("s_server did not listen")


@pytest.fixture
def s_server(certs):
    started = []

    def start(port):
        proc = subprocess.Popen(["openssl", "s_server", "-quiet", "-tls1_3", "-accept", f"127.0.0.1:{port}",
                                 "-cert", "service.pem", "-key", "service.key"],
                                cwd=certs, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        started.append(proc)
        wait_port(port, proc)
        return proc

    yield start
    for p in started:
        p.kill()
        p.wait(10)
        for f in (p.stdin, p.stdout, p.stderr):
            f.close()


def test_a_connection_inside_tls_to_openssl_s_server(certs, s_server):
    server = s_server(7301)
    with kez.Connection.open(1, protocol=kez.PROTO_TCP, port=7301, tls=client_context(certs, cert=None),
                             server_hostname="kez-service") as conn:
        conn.send(REQUEST)
        got = b""
        while len(got) < len(REQUEST) + 5:
            got += server.stdout.read1(65536)
        assert got == raw_frame(REQUEST)  # the frame, as the wire carries it, inside TLS
        server.stdin.write(raw_frame(REQUEST))
        server.stdin.flush()
        with conn.receive(timeout=5) as reply:
            assert bytes(reply) == REQUEST


@pytest.mark.parametrize("ca, name", [("other-ca", "kez-service"), ("ca", "kez-other")],
                         ids=["a CA that did not sign it", "another name"])
def test_a_service_that_shows_the_wrong_certificate_is_refused(certs, s_server, ca, name):
    s_server(7302)
    with pytest.raises(kez.Closed, match="TLS handshake"):
        kez.Connection.open(1, protocol=kez.PROTO_TCP, port=7302, tls=client_context(certs, ca, None),
                            server_hostname=name)


def test_tls_needs_tcp(certs):
    with pytest.raises(kez.InvalidArgument):
        kez.Connection.open(1, tls=client_context(certs))


def s_client(certs, port, cert, data):
    """openssl s_client writes |data|; what came back, once as many bytes
    came or the connection ended (within 5 s)."""
    args = ["openssl", "s_client", "-quiet", "-tls1_3", "-connect", f"127.0.0.1:{port}", "-CAfile", "ca.pem",
            "-verify_hostname", "kez-service", "-verify_return_error"]
    if cert:
        args += ["-cert", f"{cert}.pem", "-key", f"{cert}.key"]
    proc = subprocess.Popen(args, cwd=certs, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = b""
    try:
        proc.stdin.write(data)
        proc.stdin.flush()
        deadline = time.monotonic() + 5
        while len(out) < len(data) and time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], deadline - time.monotonic())
            chunk = proc.stdout.read1(65536) if ready else b""
            if not chunk:
                break
            out += chunk
    except BrokenPipeError:
        pass
    finally:
        proc.kill()
        proc.wait(10)
        for f in (proc.stdin, proc.stdout):
            try:
                f.close()
            except BrokenPipeError:
                pass
    return out


def recv_or_reset(sock):
    try:
        return sock.recv(100)
    except ConnectionResetError:
        return b""


def test_the_asyncio_service_inside_tls_admits_by_certificate(certs, log_queue):
    kez.set_debug_level("KEZS_DBG_ERR_ALL")

    async def echo(session, message):
        assert session.peer.certificate["subject"] == ((("commonName", "kez-client"),),)
        await session.send(bytes(message))

    async def scenario():
        server = await kez.aio.start_server(echo, 1, protocol=kez.PROTO_TCP, address="127.0.0.1", port=0,
                                            tls=server_context(certs))
        async with server:
            loop = asyncio.get_running_loop()
            frame = raw_frame(REQUEST)
            results = {}
            for cert in ("client", None, "stranger"):
                results[cert] = await loop.run_in_executor(None, s_client, certs, server.port, cert, frame)
            # A plain connection gets nothing either.
            plain = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            plain.sendall(frame)
            results["plain"] = await loop.run_in_executor(None, recv_or_reset, plain)
            plain.close()
            # kez.aio's own client, with the client certificate.
            conn = await kez.aio.open_connection(1, protocol=kez.PROTO_TCP, port=server.port,
                                                 tls=client_context(certs), server_hostname="kez-service")
            async with conn:
                await conn.send(REQUEST)
                with await conn.receive(timeout=5) as m:
                    results["aio"] = bytes(m)
            return results

    results = asyncio.run(scenario())
    assert results["client"].endswith(raw_frame(REQUEST))
    assert raw_frame(REQUEST) not in results[None] and raw_frame(REQUEST) not in results["stranger"]
    assert raw_frame(REQUEST) not in results["plain"]
    assert results["aio"] == REQUEST
    texts = [r["text"] for r in log_queue()]
    assert any("TLS handshake refused" in t for t in texts), texts


def test_a_tls_service_must_ask_for_certificates(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(certs / "service.pem"), str(certs / "service.key"))

    async def scenario():
        await kez.aio.start_server(lambda s, m: None, 1, protocol=kez.PROTO_TCP, port=0, tls=ctx)

    with pytest.raises(kez.InvalidArgument):
        asyncio.run(scenario())
