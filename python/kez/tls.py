"""TLS 1.3 for the package's TCP connections, as the C++ layer makes it.

    service = kez.tls.service_context("service.pem", "service.key", "ca.pem")
    server = await kez.aio.start_server(handler, 1, protocol=kez.PROTO_TCP, port=7000, tls=service,
                                        admission=kez.aio.Admission.names(["kez-client"]))

    client = kez.tls.client_context("client.pem", "client.key", "ca.pem")
    conn = kez.Connection.open(1, protocol=kez.PROTO_TCP, port=7000, tls=client,
                               server_hostname="kez-service")

The contexts are the standard ssl module's, set as kez::tls sets its own:
TLS 1.3 only, a certificate on both sides checked against the CA, no
compression, no session tickets. A service admits the clients whose
certificate the CA signed, and of those the ones its rule admits
(kez.aio.Admission.names, subjects, fingerprints), reading a certificate
exactly as the C++ layer's rules read it (Certificate).

Session keys are written to a key log only where the caller asks for one
(key_log=, set_key_log): never because of the environment. A context that
writes keys by any other way (ssl.create_default_context sets
keylog_filename from SSLKEYLOGFILE) is refused by Connection.open and
kez.aio.start_server.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import hashlib
import os
import socket
import stat
from dataclasses import dataclass
from typing import Iterable, List, Optional, Sequence, Tuple

from .status import STATUS_CODES, Error, InvalidArgument

try:
    import ssl
except ImportError:  # pragma: no cover - a Python built without ssl
    ssl = None  # type: ignore[assignment]

#: The most subjectAltName entries of a certificate that the rules read.
MAX_NAMES = 64
#: The most bytes of one text of a certificate (its subject line, a name)
#: that the rules read.
MAX_TEXT = 1024


def _printable(raw: bytes) -> str:
    """|raw| as the rules and records read it: printable ASCII as it is,
    every other byte (and the backslash) as \\xHH, at most MAX_TEXT bytes."""
    out = []
    for c in raw[:MAX_TEXT]:
        out.append(chr(c) if 0x20 <= c < 0x7F and c != 0x5C else f"\\x{c:02X}")
    return "".join(out)


@dataclass(frozen=True)
class Certificate:
    """What a peer's certificate says, as the admission rules see it (the
    C++ layer's kez::tls::certificate, read the same way).

    ``subject``: the subject in one line, RFC 2253 ("CN=kez-client,O=Example"),
    as OpenSSL writes it, then with every byte that is not printable ASCII,
    and the backslash, written as \\xHH; ``common_name``: the subject's first
    common name, written so; ``names``: the subjectAltName entries (DNS
    names, IP addresses in text, e-mail addresses and URIs, the first
    MAX_NAMES); ``sha256``: SHA-256 of the certificate's DER bytes."""

    subject: str
    common_name: str
    names: Tuple[str, ...]
    sha256: bytes

    @property
    def fingerprint(self) -> str:
        """The SHA-256 fingerprint as "AB:CD:...", 95 characters."""
        return ":".join(f"{b:02X}" for b in self.sha256)

    @classmethod
    def from_der(cls, der: bytes) -> "Certificate":
        """The certificate of |der| (ssl.SSLSocket.getpeercert(True)).
        InvalidArgument when it is no certificate, Error
        (KEZ_ERROR_SSL_CRYPTO_FAILURE) when the process has no OpenSSL to
        read it with."""
        subject, common_name, names = _crypto().describe(bytes(der))
        return cls(subject, common_name, tuple(names), hashlib.sha256(der).digest())


def _ascii_lower(text: str) -> str:
    return text.translate(_LOWER)


_LOWER = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}


def _digest(text: str) -> Optional[bytes]:
    """A fingerprint's text (hexadecimal, colons anywhere, either case) as
    its 32 bytes; None when it is no fingerprint."""
    digits = text.replace(":", "")
    if len(digits) != 64 or any(c not in "0123456789abcdefABCDEF" for c in digits):
        return None
    return bytes.fromhex(digits)


class PeerRule:
    """Which of the certificates the CA signed a service admits: the C++
    layer's kez::tls::peer_rule, with the same meaning."""

    def __init__(self, kind: str, texts: Sequence[str] = (), digests: Sequence[bytes] = ()) -> None:
        self._kind = kind
        self._texts = tuple(texts)
        self._lowered = frozenset(_ascii_lower(t) for t in texts)
        self._digests = frozenset(digests)

    @classmethod
    def any_signed(cls) -> "PeerRule":
        """Any certificate the CA signed."""
        return cls("any")

    @classmethod
    def names(cls, names: Iterable[str]) -> "PeerRule":
        """A certificate whose common name or one of whose subjectAltName
        entries is one of |names|, without regard to the case of ASCII
        letters."""
        return cls("names", list(names))

    @classmethod
    def subjects(cls, subjects: Iterable[str]) -> "PeerRule":
        """A certificate whose subject line (Certificate.subject) is one of
        |subjects|, exactly."""
        return cls("subjects", list(subjects))

    @classmethod
    def fingerprints(cls, fingerprints: Iterable[str]) -> "PeerRule":
        """A certificate whose SHA-256 fingerprint is one of |fingerprints|,
        in hexadecimal, with or without colons, in either case. A text that
        is no fingerprint admits nothing."""
        return cls("fingerprints", digests=[d for d in map(_digest, fingerprints) if d is not None])

    def admits(self, cert: Certificate) -> bool:
        """True when the rule admits |cert|."""
        if self._kind == "any":
            return True
        if self._kind == "names":
            if cert.common_name and _ascii_lower(cert.common_name) in self._lowered:
                return True
            return any(_ascii_lower(n) in self._lowered for n in cert.names)
        if self._kind == "subjects":
            return cert.subject in self._texts
        if self._kind == "fingerprints":
            return cert.sha256 in self._digests
        return False


# ---- Reading certificates ------------------------------------------------------


class _GeneralName(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("d", ctypes.c_void_p)]


_GEN_EMAIL, _GEN_DNS, _GEN_URI, _GEN_IPADD = 1, 2, 6, 7
_NID_COMMON_NAME, _NID_SUBJECT_ALT_NAME = 13, 85
# XN_FLAG_RFC2253: RFC 2253 escapes and separators, the last RDN first,
# short names, unknown fields dumped.
_XN_FLAG_RFC2253 = 0x1110317
_BIO_CTRL_INFO = 3


class _Crypto:
    """OpenSSL's libcrypto, the one the ssl module runs on, for reading a
    certificate as the C++ layer reads it."""

    def __init__(self, path: str) -> None:
        c = ctypes.CDLL(path)
        vp, i, ul, lo = ctypes.c_void_p, ctypes.c_int, ctypes.c_ulong, ctypes.c_long
        for name, restype, argtypes in (
            ("d2i_X509", vp, [vp, ctypes.POINTER(vp), lo]),
            ("X509_free", None, [vp]),
            ("X509_get_subject_name", vp, [vp]),
            ("X509_NAME_print_ex", i, [vp, vp, i, ul]),
            ("X509_NAME_get_index_by_NID", i, [vp, i, i]),
            ("X509_NAME_get_entry", vp, [vp, i]),
            ("X509_NAME_ENTRY_get_data", vp, [vp]),
            ("X509_get_ext_d2i", vp, [vp, i, vp, vp]),
            ("ASN1_STRING_get0_data", vp, [vp]),
            ("ASN1_STRING_length", i, [vp]),
            ("OPENSSL_sk_num", i, [vp]),
            ("OPENSSL_sk_value", vp, [vp, i]),
            ("GENERAL_NAMES_free", None, [vp]),
            ("BIO_s_mem", vp, []),
            ("BIO_new", vp, [vp]),
            ("BIO_ctrl", lo, [vp, i, lo, vp]),
            ("BIO_free", i, [vp]),
        ):
            fn = getattr(c, name)
            fn.restype, fn.argtypes = restype, argtypes
        self._c = c

    def _text(self, asn1: Optional[int]) -> str:
        if not asn1:
            return ""
        n = self._c.ASN1_STRING_length(asn1)
        data = self._c.ASN1_STRING_get0_data(asn1)
        return _printable(ctypes.string_at(data, n)) if data and n > 0 else ""

    def describe(self, der: bytes) -> Tuple[str, str, List[str]]:
        c = self._c
        buffer = ctypes.create_string_buffer(der, len(der))
        at = ctypes.c_void_p(ctypes.addressof(buffer))
        cert = c.d2i_X509(None, ctypes.byref(at), len(der))
        if not cert:
            raise InvalidArgument(what="no certificate in the bytes given")
        try:
            name = c.X509_get_subject_name(cert)
            subject = ""
            bio = c.BIO_new(c.BIO_s_mem())
            if bio:
                try:
                    c.X509_NAME_print_ex(bio, name, 0, _XN_FLAG_RFC2253)
                    data = ctypes.c_void_p()
                    n = c.BIO_ctrl(bio, _BIO_CTRL_INFO, 0, ctypes.byref(data))
                    if n > 0 and data.value:
                        subject = _printable(ctypes.string_at(data.value, n))
                finally:
                    c.BIO_free(bio)
            common_name = ""
            index = c.X509_NAME_get_index_by_NID(name, _NID_COMMON_NAME, -1)
            if index >= 0:
                common_name = self._text(c.X509_NAME_ENTRY_get_data(c.X509_NAME_get_entry(name, index)))
            names: List[str] = []
            sans = c.X509_get_ext_d2i(cert, _NID_SUBJECT_ALT_NAME, None, None)
            if sans:
                try:
                    for k in range(min(c.OPENSSL_sk_num(sans), MAX_NAMES)):
                        g = _GeneralName.from_address(c.OPENSSL_sk_value(sans, k))
                        if g.type in (_GEN_DNS, _GEN_EMAIL, _GEN_URI):
                            names.append(self._text(g.d))
                        elif g.type == _GEN_IPADD and g.d:
                            raw = ctypes.string_at(c.ASN1_STRING_get0_data(g.d), c.ASN1_STRING_length(g.d))
                            if len(raw) in (4, 16):
                                names.append(socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6,
                                                              raw))
                finally:
                    c.GENERAL_NAMES_free(sans)
            return subject, common_name, names
        finally:
            c.X509_free(cert)


_crypto_lib: Optional[_Crypto] = None


def _crypto_path() -> Optional[str]:
    """The libcrypto this process has loaded for the ssl module, else the
    loader's."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.split()[-1] if " /" in line else ""
                if os.path.basename(path).startswith("libcrypto.so"):
                    return path
    except OSError:
        pass
    return ctypes.util.find_library("crypto")


def _crypto() -> _Crypto:
    global _crypto_lib
    if _crypto_lib is None:
        path = _crypto_path()
        try:
            if path is None:
                raise OSError("no libcrypto found")
            _crypto_lib = _Crypto(path)
        except (OSError, AttributeError) as e:
            raise Error(STATUS_CODES["KEZ_ERROR_SSL_CRYPTO_FAILURE"],
                        f"reading certificates needs OpenSSL's libcrypto: {e}") from None
    return _crypto_lib


# ---- Contexts and the key log --------------------------------------------------

# Where set_key_log notes, on the context, the key log asked for: the path
# named and the name the ssl module was given for it.
_ASKED_ATTRIBUTE = "_kez_key_log"


def _post_error(text: str) -> None:
    from .ipc import _ERR, _post

    _post(_ERR, f"kez tls: {text}")


def _refused(code: str, text: str) -> Error:
    _post_error(text)
    return Error.of(STATUS_CODES[code], text)


def set_key_log(context: "ssl.SSLContext", path: str) -> None:
    """Appends the session keys of |context|'s connections to the file
    |path|, in the format capture tools read (tshark -o
    tls.keylog_file:PATH), as the C++ layer's settings.key_log does: the
    file is made with mode 0600 when it is not there; an existing one must
    be a regular file of the process's user that no one else may read or
    write (not a symbolic link). Error KEZ_ERROR_FILE_OPEN_FAILURE when it
    cannot be opened, KEZ_ERROR_NO_PERMISSION when it is not such a file
    (then no key is written); each with a record "kez tls: ..."."""
    if ssl is None or not hasattr(context, "keylog_filename"):
        raise InvalidArgument(what="this Python's ssl module writes no key log")
    if not path:
        raise InvalidArgument(what="a key log needs a path")
    flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NOCTTY
    try:
        fd = os.open(path, flags, 0o600)
    except OSError as e:
        raise _refused("KEZ_ERROR_FILE_OPEN_FAILURE",
                       f"cannot open the key log {path}: {errno_name(e.errno)}") from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o077:
            raise _refused("KEZ_ERROR_NO_PERMISSION",
                           f"the key log {path} (mode {info.st_mode & 0o7777:04o}) is not a file of this user "
                           "that only it may read: no keys written")
        # The ssl module opens the file by its name: by the descriptor's,
        # so that it opens the very file checked here, whatever the path
        # names meanwhile.
        by_descriptor = f"/proc/self/fd/{fd}"
        context.keylog_filename = by_descriptor
        setattr(context, _ASKED_ATTRIBUTE, (path, by_descriptor))
    except OSError as e:
        raise _refused("KEZ_ERROR_FILE_OPEN_FAILURE",
                       f"cannot open the key log {path}: {errno_name(e.errno)}") from None
    finally:
        os.close(fd)


def key_log(context: "ssl.SSLContext") -> Optional[str]:
    """The key log asked for on |context| by set_key_log (or key_log=), None
    when there is none."""
    asked = getattr(context, _ASKED_ATTRIBUTE, None)
    if asked is None or getattr(context, "keylog_filename", None) != asked[1]:
        return None
    return str(asked[0])


def check_context(context: "ssl.SSLContext") -> None:
    """Refuses (InvalidArgument) a context that writes session keys to a
    file the caller did not ask for by set_key_log: keys are never written
    because of the environment (SSLKEYLOGFILE, which
    ssl.create_default_context reads). Called by Connection.open and
    kez.aio.start_server."""
    if ssl is None or not isinstance(context, ssl.SSLContext):
        raise InvalidArgument(what="tls= takes an ssl.SSLContext")
    written = getattr(context, "keylog_filename", None)
    if written and key_log(context) is None:
        raise InvalidArgument(what=f"the context writes the session keys to {written} (SSLKEYLOGFILE?), "
                              "which was not asked for: use kez.tls.set_key_log, or keylog_filename = None")


def errno_name(number: Optional[int]) -> str:
    """A system error number as the C++ records name it ("ENOENT")."""
    import errno as _errno

    return _errno.errorcode.get(number or 0, f"errno {number}")


def _context(side: int, certificate: str, key: str, ca: str, key_log: Optional[str]) -> "ssl.SSLContext":
    if ssl is None:
        raise Error(STATUS_CODES["KEZ_ERROR_UNSUPPORTED_COMMAND"], "this Python has no ssl module")
    if not certificate or not key or not ca:
        raise _refused("KEZ_ERROR_INVALID_PARM", "a certificate, its key and the peers' CA are all needed")
    for path in (certificate, key, ca):
        try:
            with open(path, "rb"):
                pass
        except OSError as e:
            raise _refused("KEZ_ERROR_FILE_OPEN_FAILURE", f"cannot read {path}: {errno_name(e.errno)}") from None
    ctx = ssl.SSLContext(side)  # not create_default_context: it reads SSLKEYLOGFILE
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    ctx.options |= ssl.OP_NO_COMPRESSION | ssl.OP_NO_TICKET | getattr(ssl, "OP_NO_RENEGOTIATION", 0)
    ctx.verify_mode = ssl.CERT_REQUIRED
    if side == ssl.PROTOCOL_TLS_CLIENT:
        ctx.check_hostname = True
        ctx.hostname_checks_common_name = False  # a DNS name of the certificate, never its subject
    else:
        ctx.num_tickets = 0  # type: ignore[attr-defined]  # (typeshed lacks it)
    try:
        # A key under a pass phrase fails to load instead of asking the terminal.
        ctx.load_cert_chain(certificate, key, password=lambda: b"")
    except (ssl.SSLError, OSError) as e:
        raise _refused("KEZ_ERROR_UNSUPPORTED_CERT",
                       f"no usable certificate and key in {certificate} and {key}: {e}") from None
    try:
        ctx.load_verify_locations(ca)
    except (ssl.SSLError, OSError) as e:
        raise _refused("KEZ_ERROR_UNSUPPORTED_CERT", f"no CA certificate in {ca}: {e}") from None
    if key_log:
        set_key_log(ctx, key_log)
    return ctx


def client_context(certificate: str, key: str, ca: str, *, key_log: Optional[str] = None) -> "ssl.SSLContext":
    """A client's context as the C++ layer makes one: TLS 1.3 only, this
    end's certificate (PEM, then any intermediates) and key, the CA that
    signs the services; the service's certificate must carry the
    server_hostname that Connection.open is given (a DNS name of its
    subjectAltName, or an IP address), never by its common name. |key_log|:
    set_key_log's file, none by default. Errors, each with a record:
    KEZ_ERROR_INVALID_PARM (a file not named), KEZ_ERROR_FILE_OPEN_FAILURE
    (a file not readable), KEZ_ERROR_UNSUPPORTED_CERT (no certificate, key
    or CA in it, or a key that is not the certificate's), and set_key_log's."""
    return _context(ssl.PROTOCOL_TLS_CLIENT, certificate, key, ca, key_log)


def service_context(certificate: str, key: str, ca: str, *, key_log: Optional[str] = None) -> "ssl.SSLContext":
    """A service's context as the C++ layer makes one: TLS 1.3 only, this
    end's certificate and key, every client asked for a certificate that
    |ca| signed (one without is refused in the handshake); no session
    tickets. Which of them are admitted is kez.aio.start_server's admission
    (Admission.certified(), names, subjects, fingerprints). |key_log| and
    errors as client_context."""
    return _context(ssl.PROTOCOL_TLS_SERVER, certificate, key, ca, key_log)


__all__ = ["MAX_NAMES", "MAX_TEXT", "Certificate", "PeerRule", "check_context", "client_context", "key_log",
           "service_context", "set_key_log"]
