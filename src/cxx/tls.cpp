// TLS 1.3 with OpenSSL over a connected socket: the contexts, the sessions
// over a socket BIO of our own (reads and writes that never wait and never
// raise SIGPIPE), the certificate rules, and frames inside the session.
#include "kez/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kez/wire/frame.hpp"
#include "message_store.h"

namespace kez::tls {

// ---- Text ---------------------------------------------------------------------

namespace {

// Bytes from a peer's certificate as text for rules and records: printable
// ASCII as it is, every other byte (NUL among them) as \xHH, so that no name
// with a hidden byte can equal a clean one and no record holds a control
// byte. At most |limit| bytes are taken.
std::string printable(const unsigned char *p, size_t n, size_t limit = 1024) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    n = std::min(n, limit);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

uint32_t error_flags() noexcept { return frame::error_flags(); }

// The first error OpenSSL queued, as text; the queue is cleared.
std::string openssl_error() {
    const unsigned long e = ERR_peek_error();
    std::string text;
    if (e != 0) {
        const char *r = ERR_reason_error_string(e);
        text = r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
    }
    ERR_clear_error();
    return text.empty() ? "unknown failure" : text;
}

}  // namespace

// ---- Certificates -------------------------------------------------------------

namespace {

std::string text_of(const ASN1_STRING *s) {
    if (s == nullptr) return {};
    return printable(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)));
}

void describe(X509 *cert, certificate &out) {
    out = certificate{};
    const X509_NAME *name = X509_get_subject_name(cert);
    if (BIO *b = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
        char *data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        if (n > 0) out.subject = printable(reinterpret_cast<unsigned char *>(data), size_t(n));
        BIO_free(b);
    }
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0) out.common_name = text_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    auto *sans = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (sans != nullptr) {
        const int count = std::min(sk_GENERAL_NAME_num(sans), 64);
        for (int i = 0; i < count; ++i) {
            const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
            switch (g->type) {
            case GEN_DNS: out.names.push_back(text_of(g->d.dNSName)); break;
            case GEN_EMAIL: out.names.push_back(text_of(g->d.rfc822Name)); break;
            case GEN_URI: out.names.push_back(text_of(g->d.uniformResourceIdentifier)); break;
            case GEN_IPADD: {
                const ASN1_OCTET_STRING *ip = g->d.iPAddress;
                char dotted[INET6_ADDRSTRLEN] = "";
                const int len = ASN1_STRING_length(ip);
                if (len == 4 || len == 16)
                    ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), dotted,
                                sizeof dotted);
                if (dotted[0] != '\0') out.names.emplace_back(dotted);
                break;
            }
            default: break;
            }
        }
        GENERAL_NAMES_free(sans);
    }
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), out.sha256.data(), &n);
}

// ---- The socket BIO -----------------------------------------------------------

int bio_write(BIO *b, const char *data, int length) noexcept {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t n =
            ::send(fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
        return -1;
    }
}

int bio_read(BIO *b, char *data, int length) noexcept {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t n = ::recv(fd, data, static_cast<size_t>(length), MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
        return -1;
    }
}

long bio_ctrl(BIO *, int cmd, long, void *) noexcept { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO *b) noexcept {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD *socket_method() noexcept {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kez socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

int no_password(char *, int, int, void *) noexcept { return 0; }

bool readable_file(const std::string &path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Whether this OpenSSL gives a session's buffers back safely while it waits
// for the socket: before 3.0.14 (3.1.6, 3.2.2, 3.3.1) SSL_free_buffers could
// free a read buffer that held the header of a record whose body was still
// to come. Those keep their buffers while idle instead.
bool buffers_released_safely() noexcept {
    static const bool safe = [] {
        const unsigned long v = OpenSSL_version_num();
        const unsigned long major = v >> 28, minor = (v >> 20) & 0xFF, patch = (v >> 4) & 0xFF;
        if (major != 3) return major > 3;
        switch (minor) {
        case 0: return patch >= 14;
        case 1: return patch >= 6;
        case 2: return patch >= 2;
        case 3: return patch >= 1;
        default: return true;
        }
    }();
    return safe;
}

// Waits for |events| on |fd| until |end|; above 0 ready, 0 time up.
int wait_until(int fd, short events, std::chrono::steady_clock::time_point end) noexcept {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                .count();
        pollfd p{fd, events, 0};
        const int n =
            ::poll(&p, 1, left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

// ---- Contexts -----------------------------------------------------------------

struct context::state {
    SSL_CTX *ctx = nullptr;
    role which = role::client;
    std::string peer_name;
    bool peer_is_address = false;
    peer_rule admit;
    int key_log = -1;
    std::chrono::milliseconds handshake_time = kHandshakeTime;

    state() = default;
    state(const state &) = delete;
    state &operator=(const state &) = delete;
    ~state() {
        SSL_CTX_free(ctx);
        if (key_log >= 0) ::close(key_log);
    }
};

namespace {

void write_key_line(const SSL *ssl, const char *line) noexcept {
    const auto *s = static_cast<const context::state *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (s == nullptr || s->key_log < 0 || line == nullptr) return;
    char newline = '\n';
    iovec v[2] = {{const_cast<char *>(line), std::strlen(line)}, {&newline, 1}};
    // One write of the whole line, appended: lines of concurrent sessions
    // never interleave.
    (void)!::writev(s->key_log, v, 2);
}

thread_local std::string *refusal_text = nullptr;

// A file's permission bits as a record writes them: "0644".
std::string mode_text(const struct stat &info) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return mode;
}

result<context> refused_settings(kez_status_t st, const std::string &what) {
    kez_platform_debug(error_flags(), "kez tls: %s\n", what.c_str());
    if (refusal_text != nullptr) *refusal_text = what;
    return {context{}, to_error(st)};
}

}  // namespace

role context::which() const noexcept { return state_ ? state_->which : role::client; }
std::chrono::milliseconds context::handshake_time() const noexcept {
    return state_ ? state_->handshake_time : kHandshakeTime;
}

result<context> context::make(role which, const settings &s, std::string *why) noexcept {
    refusal_text = why;
    result<context> r = make_context(which, s);
    refusal_text = nullptr;
    return r;
}

namespace {

// A private key file is read only when no one but its owner and its group
// may read it or write it: 0600, or 0640 for a group of services that share
// it. The mode is the opened descriptor's, so that a link swapped in after
// a check of the path changes nothing: the bytes read are those checked.
constexpr mode_t kKeyModeRefused = S_IWGRP | S_IXGRP | S_IRWXO;
// A PEM private key is a few KiB; a larger file is no key.
constexpr size_t kMaxKeyFile = 1u << 20;

// Reads the whole of |fd| into |text|, reserved first to the file's size so
// that no copy of the key is left behind in a block given up by growth: 0,
// an errno, or EFBIG past kMaxKeyFile.
int read_key_file(int fd, off_t size, std::vector<char> &text) noexcept {
    int err = 0;
    try {
        text.reserve(std::min(static_cast<size_t>(std::max<off_t>(size, 0)), kMaxKeyFile) + 1);
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            if (n <= 0) break;
            if (text.size() + static_cast<size_t>(n) > kMaxKeyFile) {
                err = EFBIG;
                break;
            }
            text.insert(text.end(), chunk, chunk + n);
        }
        OPENSSL_cleanse(chunk, sizeof chunk);
    } catch (const std::bad_alloc &) {
        err = ENOMEM;
    }
    return err;
}

// Parses the PEM key in |text| and makes it |ctx|'s.
result<context> take_private_key(SSL_CTX *ctx, const settings &s,
                                 const std::vector<char> &text) noexcept {
    ERR_clear_error();
    BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY *pkey =
        in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, no_password, nullptr) : nullptr;
    BIO_free(in);
    if (pkey == nullptr)
        return refused_settings(KEZ_ERROR_UNSUPPORTED_CERT,
                                "no usable private key in " + s.key + ": " + openssl_error());
    const int used = SSL_CTX_use_PrivateKey(ctx, pkey);
    EVP_PKEY_free(pkey);
    if (used != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH)
            return refused_settings(KEZ_ERROR_UNSUPPORTED_CERT,
                                    "no usable private key in " + s.key + ": " + openssl_error());
        ERR_clear_error();
        return refused_settings(KEZ_ERROR_UNSUPPORTED_CERT,
                                "the key in " + s.key + " is not the key of " + s.certificate);
    }
    return {context{}, ok()};
}

// Reads the key of |s| from one descriptor, checks its mode, and makes it
// |ctx|'s; a refusal with its record otherwise. The file's bytes are wiped
// once parsed.
result<context> use_private_key(SSL_CTX *ctx, const settings &s) noexcept {
    const int fd = ::open(s.key.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return refused_settings(KEZ_ERROR_FILE_OPEN_FAILURE,
                                "cannot read " + s.key + ": " + frame::errno_name(err));
    }
    if ((info.st_mode & kKeyModeRefused) != 0) {
        ::close(fd);
        return refused_settings(KEZ_ERROR_NO_PERMISSION,
                                "the private key " + s.key + " (mode " + mode_text(info) +
                                    ") may be read or changed by other users: refused; "
                                    "make it the owner's alone (chmod 600 " +
                                    s.key + ") or its group's to read (chmod 640 " + s.key + ")");
    }
    std::vector<char> text;
    const int err = read_key_file(fd, info.st_size, text);
    ::close(fd);
    result<context> taken =
        err == EFBIG ? refused_settings(KEZ_ERROR_UNSUPPORTED_CERT,
                                        "no usable private key in " + s.key + ": over " +
                                            std::to_string(kMaxKeyFile) + " bytes")
        : err != 0   ? refused_settings(KEZ_ERROR_FILE_OPEN_FAILURE,
                                        "cannot read " + s.key + ": " + frame::errno_name(err))
                     : take_private_key(ctx, s, text);
    OPENSSL_cleanse(text.data(), text.size());
    return taken;
}

// The protocol, options and bounds of every context: TLS 1.3 alone, no
// compression, renegotiation, tickets, resumption or early data.
void set_up(SSL_CTX *ctx) noexcept {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_max_early_data(ctx, 0);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_max_cert_list(ctx, kMaxCertificateChain);
    // A read takes what the socket holds, several records at once, instead
    // of each record's header and body in two reads.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_verify_depth(ctx, kMaxChainDepth);
    // A key under a pass phrase fails to load instead of asking the terminal.
    SSL_CTX_set_default_passwd_cb(ctx, no_password);
}

// Opens the key log |path| for |st|: made 0600, or an existing regular file
// of this user that no one else may read or write (not a link).
result<context> open_key_log(context::state &st, const std::string &path) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return refused_settings(KEZ_ERROR_FILE_OPEN_FAILURE, "cannot open the key log " + path +
                                                                 ": " + frame::errno_name(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        ::close(fd);
        return refused_settings(KEZ_ERROR_NO_PERMISSION,
                                "the key log " + path + " (mode " + mode_text(info) +
                                    ") is not a file of this user that only it may read: "
                                    "no keys written");
    }
    st.key_log = fd;
    return {context{}, ok()};
}

}  // namespace

result<context> context::make_context(role which, const settings &s) noexcept {
    if (s.certificate.empty() || s.key.empty() || s.ca.empty())
        return refused_settings(KEZ_ERROR_INVALID_PARM,
                                "a certificate, its key and the peers' CA are all needed");
    if (which == role::client && s.peer_name.empty())
        return refused_settings(KEZ_ERROR_INVALID_PARM,
                                "a client needs the name the service's certificate must carry");
    for (const std::string *f : {&s.certificate, &s.key, &s.ca})
        if (!readable_file(*f))
            return refused_settings(KEZ_ERROR_FILE_OPEN_FAILURE,
                                    "cannot read " + *f + ": " + frame::errno_name(errno));

    auto st = std::make_shared<state>();
    st->which = which;
    st->peer_name = s.peer_name;
    st->admit = s.admit;
    st->handshake_time = std::clamp(s.handshake_time, std::chrono::milliseconds(1), kHandshakeTime);
    in6_addr probe{};
    st->peer_is_address = ::inet_pton(AF_INET, s.peer_name.c_str(), &probe) == 1 ||
                          ::inet_pton(AF_INET6, s.peer_name.c_str(), &probe) == 1;

    ERR_clear_error();
    st->ctx = SSL_CTX_new(which == role::client ? TLS_client_method() : TLS_server_method());
    if (st->ctx == nullptr)
        return refused_settings(KEZ_ERROR_SSL_CRYPTO_FAILURE, "no context: " + openssl_error());
    SSL_CTX *ctx = st->ctx;
    SSL_CTX_set_app_data(ctx, st.get());
    set_up(ctx);

    if (SSL_CTX_use_certificate_chain_file(ctx, s.certificate.c_str()) != 1)
        return refused_settings(KEZ_ERROR_UNSUPPORTED_CERT,
                                "no certificate in " + s.certificate + ": " + openssl_error());
    if (auto refused = use_private_key(ctx, s); refused.error) return refused;
    if (SSL_CTX_check_private_key(ctx) != 1)
        return refused_settings(KEZ_ERROR_UNSUPPORTED_CERT,
                                "the key in " + s.key + " is not the key of " + s.certificate);
    if (SSL_CTX_load_verify_file(ctx, s.ca.c_str()) != 1)
        return refused_settings(KEZ_ERROR_UNSUPPORTED_CERT,
                                "no CA certificate in " + s.ca + ": " + openssl_error());
    if (which == role::service) {
        if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(s.ca.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
        ERR_clear_error();
    }

    if (!s.key_log.empty()) {
        if (auto refused = open_key_log(*st, s.key_log); refused.error) return refused;
        SSL_CTX_set_keylog_callback(ctx, write_key_line);
    }
    context c;
    c.state_ = std::move(st);
    return {std::move(c), ok()};
}

// ---- Channels -----------------------------------------------------------------

struct channel::state {
    std::shared_ptr<context::state> ctx;
    SSL *ssl = nullptr;
    int fd = -1;
    std::string peer;
    std::string why;
    certificate cert;
    bool have_cert = false;
    bool established = false;
    bool failed = false;
    bool refused = false;        // a certificate was refused (by the CA, the name, the rule)
    bool starved = false;        // the last read wanted bytes the socket had not brought
    bool inside_record = false;  // ... and a record it had begun is not whole yet
    bool write_blocked = false;  // the last write waits for room in the socket
    kez_status_t failure = KEZ_SUCCESS;
    std::chrono::steady_clock::time_point deadline{};

    state() = default;
    state(const state &) = delete;
    state &operator=(const state &) = delete;
    ~state() { SSL_free(ssl); }

    bool service() const noexcept { return ctx->which == role::service; }

    // Gives the session's record buffers (some 34 KiB, read and write) back
    // while it waits for the socket with nothing held in them; the next read
    // or write takes them again. OpenSSL's own release (SSL_MODE_RELEASE_
    // BUFFERS) frees them after the bytes are used, but a read that finds
    // the socket empty takes the read buffer first and would keep it for
    // the whole of an idle connection, and a handshake keeps it for all of
    // its time.
    // Whether the socket is owed the rest of a record that has begun is
    // learnt on the way: bytes read ahead and not yet a record, or a
    // record's header read and its body still to come (which OpenSSL will
    // not free buffers under). A write that waits for room keeps the
    // buffers too, so that then nothing is said of a record.
    void idle() noexcept {
        inside_record = false;
        if (ssl == nullptr) return;
        if (SSL_has_pending(ssl) == 1) {
            inside_record = true;
            return;
        }
        if (!buffers_released_safely()) return;
        inside_record = SSL_free_buffers(ssl) == 0 && !write_blocked;
    }

    // Ends the channel as failed with |st| and |text| (unless a reason was
    // found earlier), and writes the record once.
    progress fail(kez_status_t st, std::string text) {
        if (failed) return progress::failed;
        failed = true;
        failure = st;
        if (why.empty()) why = std::move(text);
        if (service())
            kez_platform_debug(error_flags(), "kez tls: %s refused: %s\n", peer.c_str(),
                               why.c_str());
        else
            kez_platform_debug(error_flags(), "kez tls: service %s refused: %s\n", peer.c_str(),
                               why.c_str());
        ERR_clear_error();
        return progress::failed;
    }

    // The failure OpenSSL reports for a step that ended with |ssl_error|.
    progress fail_from_openssl(int ssl_error, int err) {
        if (refused) return fail(KEZ_ERROR_NO_PERMISSION, {});
        const unsigned long e = ERR_peek_error();
        if (e == 0) {
            if (ssl_error == SSL_ERROR_ZERO_RETURN || (ssl_error == SSL_ERROR_SYSCALL && err == 0))
                return fail(KEZ_ERROR_IPC_CLOSED, established ? "the peer closed the session"
                                                              : "the peer closed in the handshake");
            return fail(KEZ_ERROR_PLATFORM_FAILURE,
                        std::string("the socket failed: ") + frame::errno_name(err));
        }
        const int reason = ERR_GET_REASON(e);
        switch (reason) {
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
            refused = true;
            return fail(KEZ_ERROR_NO_PERMISSION, "no client certificate");
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
            return fail(KEZ_ERROR_SSL_CRYPTO_FAILURE,
                        "not TLS: the peer's bytes are no TLS record (a plain connection?)");
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
            return fail(KEZ_ERROR_SSL_CRYPTO_FAILURE, "the peer does not speak TLS 1.3");
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return fail(KEZ_ERROR_IPC_CLOSED, "the peer closed in the handshake");
        case SSL_R_CERTIFICATE_VERIFY_FAILED: {
            const long v = SSL_get_verify_result(ssl);
            refused = true;
            return fail(KEZ_ERROR_NO_PERMISSION,
                        std::string("certificate refused: ") + X509_verify_cert_error_string(v));
        }
        default: break;
        }
        if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
            // An alert from the peer: it refused us, most often our certificate.
            const int alert = reason - SSL_AD_REASON_OFFSET;
            const bool about_certificate =
                (alert >= SSL_AD_BAD_CERTIFICATE && alert <= SSL_AD_UNKNOWN_CA) ||
                alert == SSL_AD_ACCESS_DENIED || alert == SSL_AD_CERTIFICATE_REQUIRED;
            return fail(about_certificate ? KEZ_ERROR_NO_PERMISSION : KEZ_ERROR_SSL_CRYPTO_FAILURE,
                        std::string("the peer sent the alert \"") +
                            SSL_alert_desc_string_long(alert) + "\"");
        }
        return fail(KEZ_ERROR_SSL_CRYPTO_FAILURE, "TLS failure: " + openssl_error());
    }
};

namespace {

// Checks each certificate of the peer's chain as OpenSSL verifies it: the
// first fault is kept as the reason; the peer's own certificate (depth 0),
// once its chain is good, is described and, at a service, put to the rule.
int verify_peer(int preverified, X509_STORE_CTX *store) noexcept {
    auto *ssl =
        static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *ch = ssl != nullptr ? static_cast<channel::state *>(SSL_get_app_data(ssl)) : nullptr;
    if (ch == nullptr) return 0;
    const int depth = X509_STORE_CTX_get_error_depth(store);
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (preverified == 0) {
        ch->refused = true;
        if (ch->why.empty()) {
            const int err = X509_STORE_CTX_get_error(store);
            certificate c;
            if (cert != nullptr) describe(cert, c);
            ch->why = std::string("certificate refused: ") + X509_verify_cert_error_string(err);
            if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)
                ch->why +=
                    " (wanted " +
                    printable(reinterpret_cast<const unsigned char *>(ch->ctx->peer_name.data()),
                              ch->ctx->peer_name.size()) +
                    ")";
            if (!c.subject.empty())
                ch->why +=
                    " (" + c.subject + (depth != 0 ? ", depth " + std::to_string(depth) : "") + ")";
        }
        return 0;
    }
    if (depth != 0 || cert == nullptr) return 1;
    describe(cert, ch->cert);
    ch->have_cert = true;
    if (ch->service() && !ch->ctx->admit.admits(ch->cert)) {
        ch->refused = true;
        ch->why =
            "certificate not admitted: " + ch->cert.subject + " SHA-256 " + ch->cert.fingerprint();
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

}  // namespace

channel::channel() noexcept = default;
channel::~channel() = default;
channel::channel(channel &&) noexcept = default;
channel &channel::operator=(channel &&) noexcept = default;

result<channel> channel::start(const context &ctx, int fd, std::string peer) noexcept {
    if (!ctx || fd < 0) return detail::failed<channel>(KEZ_ERROR_INVALID_PARM);
    auto st = std::make_unique<state>();
    st->ctx = ctx.shared();
    st->fd = fd;
    st->peer = std::move(peer);
    st->deadline = std::chrono::steady_clock::now() + st->ctx->handshake_time;
    const BIO_METHOD *method = socket_method();
    ERR_clear_error();
    st->ssl = method != nullptr ? SSL_new(st->ctx->ctx) : nullptr;
    BIO *bio = st->ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        return detail::failed<channel>(KEZ_ERROR_NO_RESOURCES);
    }
    // A frame goes out as several records, each written as it is made: a
    // small last one must not wait for the peer's acknowledgement of the
    // others (Nagle's rule against the peer's delayed acknowledgement).
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    SSL_set_bio(st->ssl, bio, bio);
    SSL_set_app_data(st->ssl, st.get());
    if (st->service()) {
        SSL_set_verify(st->ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
        SSL_set_accept_state(st->ssl);
    } else {
        SSL_set_verify(st->ssl, SSL_VERIFY_PEER, verify_peer);
        X509_VERIFY_PARAM *param = SSL_get0_param(st->ssl);
        const std::string &name = st->ctx->peer_name;
        bool set;
        if (st->ctx->peer_is_address) {
            set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
        } else {
            // The name must be one of the certificate's DNS names; the subject's
            // common name does not count.
            SSL_set_hostflags(st->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            set = SSL_set1_host(st->ssl, name.c_str()) == 1 &&
                  SSL_set_tlsext_host_name(st->ssl, name.c_str()) == 1;
        }
        if (!set) {
            ERR_clear_error();
            return detail::failed<channel>(KEZ_ERROR_INVALID_PARM);
        }
        SSL_set_connect_state(st->ssl);
    }
    channel c;
    c.state_ = std::move(st);
    return {std::move(c), ok()};
}

channel::progress channel::handshake_step() noexcept {
    state &s = *state_;
    if (s.failed) return progress::failed;
    if (s.established) return progress::done;
    if (std::chrono::steady_clock::now() >= s.deadline)
        return s.fail(KEZ_ERROR_IPC_TIMEOUT, "the handshake was not done within " +
                                                 std::to_string(s.ctx->handshake_time.count()) +
                                                 " ms");
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(s.ssl);
    if (r == 1) {
        s.established = true;
        if (!s.have_cert) {
            // Verified, yet no certificate described: never admitted.
            s.established = false;
            return s.fail(KEZ_ERROR_NO_PERMISSION, "no certificate");
        }
        s.idle();
        return progress::done;
    }
    const int err = errno;
    const int e = SSL_get_error(s.ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
        s.idle();
        return progress::want_read;
    }
    if (e == SSL_ERROR_WANT_WRITE) return progress::want_write;
    return s.fail_from_openssl(e, err);
}

result<void> channel::handshake() noexcept {
    if (!state_) return detail::done(KEZ_ERROR_INVALID_PARM);
    for (;;) {
        const progress p = handshake_step();
        if (p == progress::done) return {};
        if (p == progress::failed || p == progress::closed)
            return detail::done(state_->failure == KEZ_SUCCESS
                                    ? kez_status_t{KEZ_ERROR_SSL_CRYPTO_FAILURE}
                                    : state_->failure);
        // The step after the deadline fails with the time-out's record.
        (void)wait_until(state_->fd, p == progress::want_read ? POLLIN : POLLOUT, state_->deadline);
    }
}

std::chrono::steady_clock::time_point channel::handshake_deadline() const noexcept {
    return state_ ? state_->deadline : std::chrono::steady_clock::time_point{};
}
bool channel::established() const noexcept {
    return state_ && state_->established && !state_->failed;
}

channel::progress channel::read(uint8_t *at, size_t count, size_t &got) noexcept {
    got = 0;
    if (!state_ || !established()) return progress::failed;
    state &s = *state_;
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int r = SSL_read_ex(s.ssl, at, count, &n);
    s.starved = false;
    s.inside_record = false;
    if (r == 1) {
        got = n;
        return progress::done;
    }
    const int err = errno;
    const int e = SSL_get_error(s.ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
        s.starved = true;
        s.idle();
        return progress::want_read;
    }
    if (e == SSL_ERROR_WANT_WRITE) return progress::want_write;
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && err == 0 && ERR_peek_error() == 0))
        return progress::closed;
    return s.fail_from_openssl(e, err);
}

channel::progress channel::write(const uint8_t *at, size_t count, size_t &put) noexcept {
    put = 0;
    if (!state_ || !established()) return progress::failed;
    state &s = *state_;
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int r = SSL_write_ex(s.ssl, at, count, &n);
    s.write_blocked = false;
    if (r == 1) {
        put = n;
        return progress::done;
    }
    const int err = errno;
    const int e = SSL_get_error(s.ssl, r);
    if (e == SSL_ERROR_WANT_READ) return progress::want_read;
    if (e == SSL_ERROR_WANT_WRITE) {
        s.write_blocked = true;
        return progress::want_write;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return progress::closed;
    return s.fail_from_openssl(e, err);
}

bool channel::starved() const noexcept { return !state_ || state_->starved; }
bool channel::inside_record() const noexcept { return state_ && state_->inside_record; }

bool channel::pending() const noexcept {
    if (!state_ || state_->ssl == nullptr) return false;
    // Plaintext of a record decrypted already, or bytes read ahead from the
    // socket, unless the last read found them a record cut short: then only
    // the socket can bring the rest.
    return SSL_pending(state_->ssl) > 0 || (SSL_has_pending(state_->ssl) == 1 && !state_->starved);
}

void channel::close() noexcept {
    if (!state_) return;
    if (state_->established && !state_->failed) {
        ERR_clear_error();
        (void)SSL_shutdown(state_->ssl);
        ERR_clear_error();
    }
    state_->established = false;
    state_->failed = true;
    if (state_->failure == KEZ_SUCCESS) state_->failure = KEZ_ERROR_IPC_CLOSED;
}

const certificate &channel::peer_certificate() const noexcept {
    static const certificate none;
    return state_ ? state_->cert : none;
}
const std::string &channel::peer() const noexcept {
    static const std::string none;
    return state_ ? state_->peer : none;
}
const std::string &channel::why() const noexcept {
    static const std::string none;
    return state_ ? state_->why : none;
}
int channel::fd() const noexcept { return state_ ? state_->fd : -1; }

// ---- Frames -------------------------------------------------------------------

namespace {

// The plaintext of one frame goes out in records of at most this many bytes,
// each staged whole: the length field, the payload and the checksum in as
// few records as the payload allows.
constexpr size_t kRecord = 16384;

// Copies bytes [from, from + n) of the frame (field, payload, checksum) to |to|.
void frame_bytes(uint8_t *to, size_t from, size_t n, const uint8_t (&field)[4],
                 std::span<const uint8_t> payload, uint8_t sum) noexcept {
    const size_t body_end = 4 + payload.size();
    while (n > 0) {
        size_t take;
        if (from < 4) {
            take = std::min(n, 4 - from);
            std::memcpy(to, field + from, take);
        } else if (from < body_end) {
            take = std::min(n, body_end - from);
            std::memcpy(to, payload.data() + (from - 4), take);
        } else {
            take = 1;
            *to = sum;
        }
        to += take;
        from += take;
        n -= take;
    }
}

}  // namespace

result<void> channel::send_frame(std::span<const uint8_t> payload) noexcept {
    if (!state_) return detail::done(KEZ_ERROR_INVALID_PARM);
    if (payload.size() > frame::kMaxPayload ||
        !frame::accepted(static_cast<uint32_t>(payload.size()))) {
        kez_platform_debug(error_flags(), "Invalid KEZ IPC message length to send:%u (5 to %u)\n",
                           static_cast<unsigned>(payload.size()),
                           static_cast<unsigned>(frame::kMaxPayload));
        return detail::done(KEZ_ERROR_INVALID_PARM);
    }
    if (!established()) return detail::done(KEZ_ERROR_PLATFORM_FAILURE);
    using clock = std::chrono::steady_clock;
    uint8_t field[4];
    bytes::store_be(field, static_cast<uint32_t>(payload.size()));
    const uint8_t sum = frame::checksum(payload.data(), payload.size());
    const size_t total = payload.size() + frame::kOverhead;
    frame::bound bound(clock::now());
    bound.sized(total);

    uint8_t stage[kRecord];
    size_t done = 0;
    std::string failure;
    while (done < total && failure.empty()) {
        const size_t chunk = std::min(kRecord, total - done);
        frame_bytes(stage, done, chunk, field, payload, sum);
        size_t in_chunk = 0;
        while (in_chunk < chunk) {
            size_t put = 0;
            const progress p = write(stage + in_chunk, chunk - in_chunk, put);
            if (p == progress::done) {
                in_chunk += put;
                bound.moved(clock::now());
                continue;
            }
            if (p == progress::want_read || p == progress::want_write) {
                if (wait_until(state_->fd, p == progress::want_read ? POLLIN : POLLOUT,
                               bound.deadline()) > 0)
                    continue;
                failure = "the peer took nothing within the frame's time";
            } else {
                failure = state_->why.empty() ? "the session is closed" : state_->why;
            }
            break;
        }
        done += in_chunk;
    }
    volatile uint8_t *wipe = stage;
    for (size_t i = 0; i < sizeof stage; ++i) wipe[i] = 0;
    if (done == total) return {};
    kez_platform_debug(error_flags(), "kez tls: %s: frame of %d bytes not sent (%d sent): %s\n",
                       state_->peer.c_str(), static_cast<int>(total), static_cast<int>(done),
                       failure.c_str());
    // No later frame may follow a cut one: the session ends.
    if (done > 0) ::shutdown(state_->fd, SHUT_WR);
    state_->failed = true;
    if (state_->failure == KEZ_SUCCESS) state_->failure = KEZ_ERROR_PLATFORM_FAILURE;
    return detail::done(KEZ_ERROR_PLATFORM_FAILURE);
}

result<message> channel::receive_frame(std::chrono::milliseconds timeout) noexcept {
    if (!state_) return detail::failed<message>(KEZ_ERROR_INVALID_PARM);
    if (!established()) return detail::failed<message>(KEZ_ERROR_IPC_CLOSED);
    using clock = std::chrono::steady_clock;
    const auto begin_by = clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    kez::detail::MessageStore store;
    frame::parser<kez::detail::MessageStore> parser(store);
    frame::bound bound(clock::now());
    auto out_of_step = [&](const char *what) {
        if (what != nullptr) kez_platform_debug(error_flags(), "%s", what);
        ::shutdown(state_->fd, SHUT_RDWR);
        state_->failed = true;
        if (state_->failure == KEZ_SUCCESS) state_->failure = KEZ_ERROR_IPC_CLOSED;
        return detail::failed<message>(KEZ_ERROR_IPC_CLOSED);
    };
    // With nothing in the session yet, the wait comes first: a read now
    // would only find the socket empty.
    if (!pending() && wait_until(state_->fd, POLLIN, begin_by) == 0)
        return detail::failed<message>(KEZ_ERROR_IPC_TIMEOUT);
    for (;;) {
        const std::span<uint8_t> at = parser.want();
        size_t got = 0;
        const progress p = read(at.data(), at.size(), got);
        if (p == progress::done) {
            const auto now = clock::now();
            if (!parser.started()) bound = frame::bound(now);
            bound.moved(now);
            const bool was_field = parser.in_field();
            const frame::event e = parser.advance(got);
            if (was_field && !parser.in_field())
                bound.sized(size_t{parser.payload()} + frame::kOverhead);
            switch (e) {
            case frame::event::more: continue;
            case frame::event::frame: return {store.hand_out(), ok()};
            case frame::event::bad_checksum:
                kez_platform_debug(error_flags(), "Invalid KEZ Message checksum.\n");
                return detail::failed<message>(KEZ_ERROR_IPC_BAD_MSG);
            case frame::event::short_refused: return detail::failed<message>(KEZ_ERROR_IPC_BAD_MSG);
            case frame::event::length_refused:
                kez_platform_debug(error_flags(), "Invalid KEZ_IPC_MSG_LEN_FIELD:%d\n",
                                   static_cast<int>(parser.payload()));
                if (!parser.want().empty()) continue;  // a short frame: read past its rest
                return out_of_step(nullptr);
            case frame::event::no_memory:
                return out_of_step("Unable to allocate memory for ipc read.\n");
            }
            continue;
        }
        if (p == progress::want_read || p == progress::want_write) {
            if (pending()) continue;
            const auto until = parser.started() ? bound.deadline() : begin_by;
            if (wait_until(state_->fd, p == progress::want_read ? POLLIN : POLLOUT, until) > 0)
                continue;
            if (!parser.started()) return detail::failed<message>(KEZ_ERROR_IPC_TIMEOUT);
            return out_of_step("Zero bytes from read\n");
        }
        if (parser.started()) return out_of_step("Zero bytes from read\n");
        return detail::failed<message>(KEZ_ERROR_IPC_CLOSED);
    }
}

}  // namespace kez::tls
