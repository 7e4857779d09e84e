"""TLS: kez.Connection.open(tls=...) against openssl s_server, and the
asyncio service's tls= against openssl s_client, with certificates made
here by openssl req and x509 (a CA, a service, a client, one of another
CA)."""
import asyncio
import os
import re
import select
import shutil
import socket
import ssl
import stat
import struct
import subprocess
import time

import pytest
from conftest import program

import kez
import kez.aio
import kez.tls

pytestmark = pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed")
REQUEST = bytes(kez.Builder().put_uint32(1, 42).put_bytes(2, b"hello"))


def raw_frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload + bytes([(~sum(payload)) & 0xFF])


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


# The certificates whose subject and names are not the plain /CN=kez-NAME
# and DNS:kez-NAME: another client of the CA, and one whose subject holds
# bytes that RFC 2253 escapes (a comma, UTF-8) and whose names are of every
# kind the rules read.
SUBJECTS = {"other": "/O=Example/CN=kez-other", "odd": "/O=Ex, Inc./OU=caf\u00e9/CN=Kez-Odd"}
NAMES = {"other": "DNS:Other.Example,IP:127.0.0.2",
         "odd": "DNS:odd.example,IP:::1,email:odd@example.org,URI:https://odd.example/kez"}


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """ca, other-ca, service (kez-service, by ca), client, other and odd (by
    ca), stranger (by other-ca): NAME.pem and NAME.key in one folder."""
    d = tmp_path_factory.mktemp("certs")
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", f"{ca}.key", "-out", f"{ca}.pem", "-days", "2", "-subj", f"/CN={ca}", cwd=d)
    for name, ca in (("service", "ca"), ("client", "ca"), ("stranger", "other-ca"), ("other", "ca"),
                     ("odd", "ca")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                f"{name}.key", "-out", f"{name}.csr", "-utf8", "-subj", SUBJECTS.get(name, f"/CN=kez-{name}"),
                cwd=d)
        (d / f"{name}.ext").write_text(f"subjectAltName={NAMES.get(name, f'DNS:kez-{name}')}\n")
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


# ---- Admission by certificate rules, as the C++ layer's -------------------------

CLIENTS = ("client", "other", "odd", "stranger")


def der(certs, name):
    return ssl.PEM_cert_to_DER_cert((certs / f"{name}.pem").read_text())


def openssl_says(certs, name):
    """The subject line and the SHA-256 fingerprint as openssl x509 prints them."""
    out = subprocess.run(["openssl", "x509", "-in", f"{name}.pem", "-noout", "-nameopt", "RFC2253", "-subject",
                          "-fingerprint", "-sha256"], cwd=certs, check=True, capture_output=True, text=True,
                         timeout=60).stdout.splitlines()
    return out[0].removeprefix("subject="), out[1].split("=", 1)[1]


def fingerprint(certs, name):
    return kez.tls.Certificate.from_der(der(certs, name)).fingerprint


def test_a_certificate_reads_as_openssl_writes_it(certs):
    for name in ("client", "other", "odd"):
        c = kez.tls.Certificate.from_der(der(certs, name))
        subject, sha256 = openssl_says(certs, name)
        # Every byte outside printable ASCII, and the backslash of an
        # RFC 2253 escape, written \xHH: no hidden byte in a rule's text.
        assert c.subject == subject.replace("\\", "\\x5C"), name
        assert c.fingerprint == sha256 and len(c.fingerprint) == 95
    odd = kez.tls.Certificate.from_der(der(certs, "odd"))
    assert odd.subject == "CN=Kez-Odd,OU=caf\\x5CC3\\x5CA9,O=Ex\\x5C, Inc."
    assert odd.common_name == "Kez-Odd"
    assert odd.names == ("odd.example", "::1", "odd@example.org", "https://odd.example/kez")
    assert kez.tls.Certificate.from_der(der(certs, "other")).names == ("Other.Example", "127.0.0.2")
    with pytest.raises(kez.InvalidArgument):
        kez.tls.Certificate.from_der(b"\x30\x03\x02\x01\x00")


def verdicts(certs, admission, clients=CLIENTS):
    """Which of |clients| the asyncio service admits under |admission|: each
    connects with its certificate by kez.tls.client_context and is admitted
    when its frame comes back."""

    async def echo(session, message):
        await session.send(bytes(message))

    async def scenario():
        server = await kez.aio.start_server(echo, 1, protocol=kez.PROTO_TCP, address="127.0.0.1", port=0,
                                            admission=admission, tls=kez.tls.service_context(
                                                str(certs / "service.pem"), str(certs / "service.key"),
                                                str(certs / "ca.pem")))
        async with server:
            seen = {}
            for name in clients:
                ctx = kez.tls.client_context(str(certs / f"{name}.pem"), str(certs / f"{name}.key"),
                                             str(certs / "ca.pem"))
                try:
                    conn = await kez.aio.open_connection(1, protocol=kez.PROTO_TCP, port=server.port, tls=ctx,
                                                         server_hostname="kez-service")
                except kez.Closed:  # refused in the handshake
                    seen[name] = False
                    continue
                async with conn:
                    try:
                        await conn.send(REQUEST)
                        with await conn.receive(timeout=5) as m:
                            seen[name] = bytes(m) == REQUEST
                    except kez.Error:  # closed after the handshake
                        seen[name] = False
            return seen

    return asyncio.run(scenario())


RULES = [
    # (rule, its texts, admitted of client, other, odd; stranger's CA signs none)
    ("certified", None, (True, True, True)),
    ("names", ["kez-client"], (True, False, False)),
    ("names", ["KEZ-OTHER"], (False, True, False)),           # the common name, without regard to case
    ("names", ["other.example"], (False, True, False)),       # a DNS name of the subjectAltName
    ("names", ["127.0.0.2", "::1"], (False, True, True)),     # IP addresses in text
    ("names", ["odd@example.org"], (False, False, True)),     # an e-mail address
    ("names", ["kez-clien", "kez-client.", "*"], (False, False, False)),
    ("subjects", ["CN=kez-other,O=Example"], (False, True, False)),
    ("subjects", ["CN=kez-client ", "cn=kez-client", "kez-client"], (False, False, False)),  # exactly
    ("subjects", ["CN=Kez-Odd,OU=caf\\x5CC3\\x5CA9,O=Ex\\x5C, Inc."], (False, False, True)),
    ("fingerprints", ["client:lower-plain", "other"], (True, True, False)),
    ("fingerprints", ["client:short", "client:long", "client:not-hex"], (False, False, False)),
]


def rule_texts(certs, kind, texts):
    """|texts| with each fingerprint named by its certificate made, as
    written (colons) or in another form (NAME:lower-plain, NAME:short, ...)."""
    if kind != "fingerprints":
        return texts
    out = []
    for t in texts:
        name, _, form = t.partition(":")
        fp = fingerprint(certs, name)
        out.append({"": fp, "lower-plain": fp.replace(":", "").lower(), "short": fp[:-1],
                    "long": fp + "0", "not-hex": fp[:-1] + "G"}[form])
    return out


def admission_of(kind, texts):
    return kez.aio.Admission.certified() if kind == "certified" else getattr(kez.aio.Admission, kind)(texts)


@pytest.mark.parametrize("kind, texts, admitted", RULES, ids=[f"{k} {t}" for k, t, _ in RULES])
def test_the_asyncio_service_admits_by_certificate_rules(certs, kind, texts, admitted):
    texts = rule_texts(certs, kind, texts)
    assert verdicts(certs, admission_of(kind, texts)) == dict(zip(CLIENTS, admitted + (False,)))


def test_a_certificate_the_rule_refuses_is_said_as_the_cxx_layer_says_it(certs, log_queue):
    kez.set_debug_level("KEZS_DBG_ERR_ALL")
    assert verdicts(certs, kez.aio.Admission.names(["kez-client"]), ["other", "client"]) == \
        {"other": False, "client": True}
    texts = [r["text"] for r in log_queue()]
    said = [t for t in texts if t.startswith("kez tls: ")]
    assert len(said) == 1, texts
    assert re.fullmatch(r"kez tls: TCP 127\.0\.0\.1:\d+ refused: certificate not admitted: "
                        r"CN=kez-other,O=Example SHA-256 " + re.escape(fingerprint(certs, "other")), said[0])


def tls_rule(certs, count, kind, texts):
    """The C++ layer's service under the same rule (tests/python/tls_rule.cpp)."""
    proc = subprocess.Popen([str(program("tls-rule")), str(count), "service.pem", "service.key", "ca.pem", kind,
                             *(texts or [])], cwd=certs, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if line.startswith("unsupported"):
        proc.wait(10)
        proc.stdout.close()
        pytest.skip("this build of the C++ layer has no TLS")
    assert line.startswith("listening at "), line
    return proc, int(line.split()[-1])


@pytest.mark.parametrize("kind, texts, admitted", RULES, ids=[f"{k} {t}" for k, t, _ in RULES])
def test_the_cxx_layer_admits_and_reads_as_python_does(certs, kind, texts, admitted):
    texts = rule_texts(certs, kind, texts)
    proc, port = tls_rule(certs, len(CLIENTS), "any" if kind == "certified" else kind, texts)
    try:
        seen = {}
        for name in CLIENTS:
            ctx = kez.tls.client_context(str(certs / f"{name}.pem"), str(certs / f"{name}.key"),
                                         str(certs / "ca.pem"))
            try:
                kez.Connection.open(1, protocol=kez.PROTO_TCP, port=port, tls=ctx,
                                    server_hostname="kez-service").close()
            except kez.Closed:
                pass
            verdict, subject, common_name, names, sha256, why = proc.stdout.readline().rstrip("\n").split("\t")
            seen[name] = verdict == "admitted"
            if name == "stranger":
                assert why.startswith("certificate refused: "), why
                continue
            # The same certificate, read by both.
            c = kez.tls.Certificate.from_der(der(certs, name))
            assert (subject, common_name, names, sha256) == (c.subject, c.common_name, "|".join(c.names),
                                                               c.fingerprint)
            if not seen[name]:
                assert why == f"certificate not admitted: {c.subject} SHA-256 {c.fingerprint}"
    finally:
        proc.wait(10)
        proc.stdout.close()
    assert seen == dict(zip(CLIENTS, admitted + (False,)))
    assert seen == verdicts(certs, admission_of(kind, texts))


def test_kez_listen_and_the_asyncio_service_admit_the_same_peers(certs, running, kez_tool):
    listen = running([kez_tool, "listen", "1", "--tcp", "0", "--echo", "--tls-peer", "kez-other",
                      "--tls-peer", "odd.EXAMPLE", "--tls-cert", certs / "service.pem", "--tls-key",
                      certs / "service.key", "--tls-ca", certs / "ca.pem"], "listen", ready="listening at TCP")
    port = int(re.search(r"listening at TCP [\d.]+:(\d+)", listen.out.read_text()).group(1))
    by_tool = {}
    for name in CLIENTS:
        ctx = kez.tls.client_context(str(certs / f"{name}.pem"), str(certs / f"{name}.key"), str(certs / "ca.pem"))
        try:
            with kez.Connection.open(1, protocol=kez.PROTO_TCP, port=port, tls=ctx,
                                     server_hostname="kez-service") as conn:
                conn.send(REQUEST)
                with conn.receive(timeout=5) as m:
                    by_tool[name] = bytes(m) == REQUEST
        except kez.Error:
            by_tool[name] = False
    assert by_tool == {"client": False, "other": True, "odd": True, "stranger": False}
    assert verdicts(certs, kez.aio.Admission.names(["kez-other", "odd.EXAMPLE"])) == by_tool


# ---- The session key log ----------------------------------------------------------


def exchange_inside_tls(certs, client_ctx, payload=REQUEST):
    """One frame there and back between the asyncio service and a client of
    |client_ctx|; the service's port."""

    async def echo(session, message):
        await session.send(bytes(message))

    async def scenario():
        service = kez.tls.service_context(str(certs / "service.pem"), str(certs / "service.key"),
                                          str(certs / "ca.pem"))
        server = await kez.aio.start_server(echo, 1, protocol=kez.PROTO_TCP, address="127.0.0.1", port=0,
                                            tls=service)
        async with server:
            async with await kez.aio.open_connection(1, protocol=kez.PROTO_TCP, port=server.port, tls=client_ctx,
                                                     server_hostname="kez-service") as conn:
                await conn.send(payload)
                with await conn.receive(timeout=5) as m:
                    assert bytes(m) == payload
        return server.port

    return asyncio.run(scenario())


def client_ctx(certs, **kw):
    return kez.tls.client_context(str(certs / "client.pem"), str(certs / "client.key"), str(certs / "ca.pem"), **kw)


def test_session_keys_are_written_only_where_asked_to_a_file_only_its_owner_reads(certs, tmp_path, monkeypatch):
    from_environment = tmp_path / "from-environment.keys"
    monkeypatch.setenv("SSLKEYLOGFILE", str(from_environment))
    old_mask = os.umask(0o022)
    try:
        # Not asked for: none, whatever the environment says.
        exchange_inside_tls(certs, client_ctx(certs))
        assert not from_environment.exists()
        # A context that took the environment's file is refused before a
        # connection is made.
        ctx = client_context(certs)
        assert ctx.keylog_filename == str(from_environment)
        with pytest.raises(kez.InvalidArgument, match="session keys"):
            kez.Connection.open(1, protocol=kez.PROTO_TCP, port=7303, tls=ctx, server_hostname="kez-service")
        with pytest.raises(kez.InvalidArgument, match="session keys"):
            asyncio.run(kez.aio.start_server(None, 1, protocol=kez.PROTO_TCP, port=0, tls=ctx))
        from_environment.unlink()
        # Asked for: written, made 0600 under any umask.
        asked = tmp_path / "asked.keys"
        ctx = client_ctx(certs, key_log=str(asked))
        assert kez.tls.key_log(ctx) == str(asked)
        exchange_inside_tls(certs, ctx)
        assert stat.S_IMODE(asked.stat().st_mode) == 0o600
        lines = asked.read_text().splitlines()
        assert any(line.startswith("CLIENT_TRAFFIC_SECRET_0 ") for line in lines), lines
        assert any(line.startswith("SERVER_HANDSHAKE_TRAFFIC_SECRET ") for line in lines), lines
        assert not from_environment.exists()
        # Another file set by hand afterwards is not the one asked for.
        ctx.keylog_filename = str(tmp_path / "by-hand.keys")
        assert kez.tls.key_log(ctx) is None
        with pytest.raises(kez.InvalidArgument):
            kez.Connection.open(1, protocol=kez.PROTO_TCP, port=7303, tls=ctx, server_hostname="kez-service")
    finally:
        os.umask(old_mask)


def test_a_key_log_that_others_may_read_or_that_is_no_plain_file_is_refused(certs, tmp_path, log_queue):
    kez.set_debug_level("KEZC_DBG_ERR_ALL")
    open_to_all = tmp_path / "open.keys"
    open_to_all.write_text("")
    open_to_all.chmod(0o644)
    target = tmp_path / "target.keys"
    target.write_text("")
    target.chmod(0o600)
    link = tmp_path / "link.keys"
    link.symlink_to(target)
    cases = []
    someone_elses = tmp_path / "someone-elses.keys"
    someone_elses.write_text("")
    someone_elses.chmod(0o600)
    try:
        os.chown(someone_elses, 65534, 65534)
        cases.append((someone_elses, "KEZ_ERROR_NO_PERMISSION", "(mode 0600) is not a file of this user"))
    except OSError:  # a namespace that maps no other user
        pass
    cases += [(open_to_all, "KEZ_ERROR_NO_PERMISSION", "(mode 0644) is not a file of this user"),
             (link, "KEZ_ERROR_FILE_OPEN_FAILURE", "ELOOP"),
             (tmp_path, "KEZ_ERROR_FILE_OPEN_FAILURE", "EISDIR"),
             (tmp_path / "absent" / "x.keys", "KEZ_ERROR_FILE_OPEN_FAILURE", "ENOENT")]
    for path, status, why in cases:
        with pytest.raises(kez.Error) as e:
            client_ctx(certs, key_log=str(path))
        assert e.value.name == status and why in str(e.value), (path, e.value)
    assert open_to_all.read_text() == "" and target.read_text() == "" and someone_elses.read_text() == ""
    texts = [r["text"] for r in log_queue()]
    assert any(t.startswith(f"kez tls: the key log {open_to_all} (mode 0644)") for t in texts), texts


def test_tshark_reads_a_capture_with_the_key_log(certs, tmp_path):
    if shutil.which("tshark") is None or shutil.which("dumpcap") is None:
        pytest.skip("tshark is not installed")
    capture, keys = tmp_path / "lo.pcapng", tmp_path / "session.keys"
    dumpcap = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "tcp", "-w", str(capture)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not capture.exists() and dumpcap.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if dumpcap.poll() is not None or not capture.exists():
            pytest.skip(f"dumpcap cannot capture on lo here: {dumpcap.stderr.read().decode(errors='replace')}")
        time.sleep(0.3)
        payload = bytes(kez.Builder().put_bytes(7, b"read-by-tshark"))
        port = exchange_inside_tls(certs, client_ctx(certs, key_log=str(keys)), payload)
        time.sleep(0.3)
    finally:
        dumpcap.terminate()
        dumpcap.wait(10)
        dumpcap.stderr.close()

    def decrypted(*options):
        return subprocess.run(["tshark", "-n", "-r", str(capture), "-d", f"tcp.port=={port},tls", "-x", *options],
                              capture_output=True, text=True, timeout=120).stdout

    def plaintext(dump):
        """The bytes of the "Decrypted TLS" blocks of tshark -x's dump."""
        out, inside = bytearray(), False
        for line in dump.splitlines():
            if line.startswith("Decrypted TLS"):
                inside = True
            elif not line.strip():
                inside = False
            elif inside and re.match(r"[0-9a-f]{4}  ", line):
                out += bytes.fromhex(line[6:53])
        return bytes(out)

    # The frame, there and back, as the wire carries it inside TLS.
    assert plaintext(decrypted("-o", f"tls.keylog_file:{keys}")).count(raw_frame(payload)) == 2
    assert plaintext(decrypted()) == b""


def test_the_contexts_are_made_and_refused_as_the_cxx_layers(certs, tmp_path):
    pem = {name: str(certs / f"{name}.pem") for name in ("client", "other", "ca")}
    key = {name: str(certs / f"{name}.key") for name in ("client", "other")}
    cases = [(("", key["client"], pem["ca"]), "KEZ_ERROR_INVALID_PARM"),
             ((str(tmp_path / "absent.pem"), key["client"], pem["ca"]), "KEZ_ERROR_FILE_OPEN_FAILURE"),
             ((key["client"], key["client"], pem["ca"]), "KEZ_ERROR_UNSUPPORTED_CERT"),   # no certificate
             ((pem["client"], key["other"], pem["ca"]), "KEZ_ERROR_UNSUPPORTED_CERT"),    # another's key
             ((pem["client"], key["client"], key["client"]), "KEZ_ERROR_UNSUPPORTED_CERT")]  # no CA
    for make in (kez.tls.client_context, kez.tls.service_context):
        for args, status in cases:
            with pytest.raises(kez.Error) as e:
                make(*args)
            assert e.value.name == status, (make.__name__, args, e.value)
    for made in (client_ctx(certs), kez.tls.service_context(str(certs / "service.pem"), str(certs / "service.key"),
                                                              pem["ca"])):
        assert made.minimum_version == made.maximum_version == ssl.TLSVersion.TLSv1_3
        assert made.verify_mode == ssl.CERT_REQUIRED and made.options & ssl.OP_NO_TICKET
        assert made.keylog_filename is None and kez.tls.key_log(made) is None
    assert client_ctx(certs).check_hostname and not client_ctx(certs).hostname_checks_common_name
