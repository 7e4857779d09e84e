// kez::tls: TLS 1.3 over a connected TCP socket, with certificates on both
// sides, for the frames of the wire.
//
// A context holds this end's certificate and key and the CA that signs the
// peers. A client checks the service's certificate against the CA and the
// name it expects (a DNS name or an IP address in its subjectAltName); a
// service asks every client for a certificate, checks it against the CA and
// admits it by a rule (its names, its subject, its SHA-256 fingerprint, or a
// function of them). A peer without a certificate, with one the CA did not
// sign, an expired one, one the rule does not admit, one that speaks an older
// TLS, or one that speaks no TLS at all, is refused in the handshake, before
// a frame is read, with a record that says why. Inside, the wire is the
// frame as it is over plain TCP.
//
// What is offered: TLS 1.3 only; no renegotiation (none exists in 1.3), no
// compression, no session tickets or resumption, no early data. The session
// keys are written to a key log only where the settings name one, in the
// format capture tools read, to a file only its owner can read.
//
// Bounds:
//   - a handshake is done within kHandshakeTime (the open bound,
//     KEZ_IPC_OPEN_WAIT_MS) of its start, or it is refused;
//   - a peer's certificate chain is at most kMaxCertificateChain bytes and
//     kMaxChainDepth certificates below the CA;
//   - a frame is read and written by the frame bound of plain TCP
//     (kez::frame::bound: KEZ_IPC_FRAME_STALL_MS without a byte moving, and
//     the frame's size at KEZ_IPC_FRAME_MIN_RATE); a receive waits at most
//     its time-out for the frame to begin.
//   - each channel holds OpenSSL's state: some 29 KiB once established
//     (a service's end, with its peer's certificate), 40 to 48 KiB during a
//     handshake, and record buffers of about 34 KiB more while it reads or
//     writes a record, given back while it waits for the socket with no
//     record begun.
//
// Records: every refusal and failure is logged at error level through
// kez_platform_debug, "kez tls: <peer> refused: <why>" (a service about a
// client) or "kez tls: service <peer> refused: <why>" (a client about the
// service). No key, secret or message byte is ever logged.
//
// Threads: a context may be shared by channels on many threads; a channel
// belongs to one thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kez.h"
#include "kez/export.hpp"
#include "kez/message.hpp"
#include "kez/status.hpp"

namespace kez::tls {

inline constexpr std::chrono::milliseconds kHandshakeTime{KEZ_IPC_OPEN_WAIT_MS};
inline constexpr size_t kMaxCertificateChain = 64 * 1024;
inline constexpr int kMaxChainDepth = 4;

// What a peer's certificate says, as the rules see it.
struct KEZXX_EXPORT certificate {
    // The subject in one line, RFC 2253 ("CN=kez-client,O=Example"), with
    // control and non-ASCII bytes escaped.
    std::string subject;
    std::string common_name;
    // The subjectAltName entries: DNS names, IP addresses in text, e-mail
    // addresses and URIs.
    std::vector<std::string> names;
    // SHA-256 of the certificate's DER bytes.
    std::array<uint8_t, 32> sha256{};

    // The fingerprint as "AB:CD:...", 95 characters.
    std::string fingerprint() const;
};

// Which of the certificates that the CA signed a service admits.
class KEZXX_EXPORT peer_rule {
public:
    // Any certificate the CA signed.
    peer_rule() = default;
    static peer_rule any_signed() { return {}; }
    // A certificate whose common name or one of whose subjectAltName entries
    // is one of |names| (DNS names without regard to case).
    static peer_rule names(std::vector<std::string> names);
    // A certificate whose subject line (as certificate::subject) is one of
    // |subjects|.
    static peer_rule subjects(std::vector<std::string> subjects);
    // A certificate whose SHA-256 fingerprint is one of |fingerprints|, in
    // hexadecimal, with or without colons, in either case. A text that is no
    // fingerprint admits nothing.
    static peer_rule fingerprints(const std::vector<std::string> &fingerprints);
    // Whatever |rule| says of the certificate.
    static peer_rule when(std::function<bool(const certificate &)> rule);

    bool admits(const certificate &c) const;

private:
    enum class kind : uint8_t { any, names, subjects, fingerprints, function };
    kind kind_ = kind::any;
    std::vector<std::string> texts_;
    std::vector<std::array<uint8_t, 32>> digests_;
    std::function<bool(const certificate &)> rule_;
};

enum class role : uint8_t { client, service };

struct settings {
    // PEM files: this end's certificate (then any intermediate certificates),
    // its private key (a file only its owner may change and no other user
    // may read: 0600, or 0640 for a group that shares it), and the CA
    // certificates that sign the peers.
    std::string certificate;
    std::string key;
    std::string ca;
    // A client: the DNS name or IP address that the service's certificate
    // must carry; required.
    std::string peer_name;
    // A service: which client certificates are admitted.
    peer_rule admit;
    // A file to which the session keys are appended, for reading a capture;
    // empty (the default): none are written. Created with mode 0600; an
    // existing one must be a regular file of the process's user that no one
    // else may read or write.
    std::string key_log;
    // How long a handshake may take in all, at most kHandshakeTime.
    std::chrono::milliseconds handshake_time = kHandshakeTime;
};

// The settings of one end, loaded and checked: the certificate and key read
// and matched, the CA loaded. Copies share one state.
class KEZXX_EXPORT context {
public:
    context() noexcept = default;
    // Fails with KEZ_ERROR_FILE_OPEN_FAILURE (a file cannot be read, or the
    // key log cannot be opened), KEZ_ERROR_UNSUPPORTED_CERT (a file holds no
    // certificate or key, or the key is not the certificate's),
    // KEZ_ERROR_NO_PERMISSION (the key file is one that other users may
    // read or anyone but its owner may change, by its mode bits 0037: 0600
    // and 0640 are taken; or the key log is readable by others or not the
    // user's), KEZ_ERROR_INVALID_PARM (a client without a peer name) or
    // KEZ_ERROR_SSL_CRYPTO_FAILURE; each with a record, whose text is also
    // stored at |why| when it is given.
    static result<context> make(role which, const settings &s, std::string *why = nullptr) noexcept;

    explicit operator bool() const noexcept { return state_ != nullptr; }
    role which() const noexcept;
    std::chrono::milliseconds handshake_time() const noexcept;

    struct state;
    const std::shared_ptr<state> &shared() const noexcept { return state_; }

private:
    static result<context> make_context(role which, const settings &s) noexcept;
    std::shared_ptr<state> state_;
};

// One TLS session on a connected stream socket, which it does not own (the
// caller closes it after the channel is gone). Every operation is made with
// reads and writes that never wait (MSG_DONTWAIT, MSG_NOSIGNAL), whatever
// the socket's own mode: the blocking forms wait with poll, by their bounds.
class KEZXX_EXPORT channel {
public:
    // How a step that never waits went.
    enum class progress : uint8_t {
        done,        // the handshake is over, or the bytes moved
        want_read,   // call again once the socket is readable
        want_write,  // call again once the socket is writable
        closed,      // the peer ended the session (close_notify or the end
                     // of input between records)
        failed,      // refused or broken: see why(); the record is written
    };

    channel() noexcept;
    ~channel();
    channel(channel &&) noexcept;
    channel &operator=(channel &&) noexcept;
    channel(const channel &) = delete;
    channel &operator=(const channel &) = delete;

    // A session of |ctx| on |fd|, its handshake not begun. |peer| names the
    // other end in the records ("127.0.0.1:40022"). KEZ_ERROR_NO_RESOURCES
    // when OpenSSL has no memory for it.
    static result<channel> start(const context &ctx, int fd, std::string peer) noexcept;

    // The handshake, a step that never waits. Once it is failed, why()
    // says why and the record is written; the service's rule has been
    // applied when it is done.
    progress handshake_step() noexcept;
    // The whole handshake, waiting at most the context's handshake time from
    // the channel's start: KEZ_ERROR_IPC_TIMEOUT when it runs out,
    // KEZ_ERROR_NO_PERMISSION when a certificate was refused,
    // KEZ_ERROR_SSL_CRYPTO_FAILURE for anything else TLS refused,
    // KEZ_ERROR_IPC_CLOSED when the peer closed first.
    result<void> handshake() noexcept;
    // When the handshake must be over (the channel's start plus the
    // context's handshake time).
    std::chrono::steady_clock::time_point handshake_deadline() const noexcept;
    bool established() const noexcept;

    // Reads up to |count| plaintext bytes, never waiting: the count read
    // (with progress::done), or want_read / want_write (nothing read yet),
    // closed, or failed.
    progress read(uint8_t *at, size_t count, size_t &got) noexcept;
    // Writes up to |count| bytes, never waiting; a write that wanted to wait
    // is made again with the same bytes (at least as many).
    progress write(const uint8_t *at, size_t count, size_t &put) noexcept;
    // True when plaintext already decrypted (or records already received)
    // waits inside the channel, which a poll of the socket does not show;
    // false after a read that found only part of a record, whose rest the
    // socket must bring (a poll shows it), so that a loop that reads while
    // this is true never spins on a peer that stopped inside a record.
    bool pending() const noexcept;
    // True when the last read found the socket without the bytes it wanted
    // (want_read): a loop that reads on while this is false drains what the
    // socket holds without waiting for another readiness event.
    bool starved() const noexcept;
    // True when the last read found the socket without the rest of a record
    // that had begun (bytes of it came, the record is not whole): the peer
    // owes the rest, which a service bounds in time as it bounds a frame.
    bool inside_record() const noexcept;

    // Sends |payload| as one frame, waiting by the frame bound for room.
    // KEZ_ERROR_INVALID_PARM for a payload outside 5 to the largest,
    // KEZ_ERROR_PLATFORM_FAILURE when the peer has gone or the bound ran out
    // (the session is then shut: no later frame follows a cut one).
    result<void> send_frame(std::span<const uint8_t> payload) noexcept;
    // The next frame's payload, waiting at most |timeout| for it to begin and
    // by the frame bound for the rest: KEZ_ERROR_IPC_TIMEOUT when none began,
    // KEZ_ERROR_IPC_BAD_MSG for a frame refused whole (a length of 0 to 4, a
    // wrong checksum; the stream stays in step), KEZ_ERROR_IPC_CLOSED when
    // the peer has gone or the stream is out of step (a length above the
    // largest, a cut frame).
    result<message> receive_frame(std::chrono::milliseconds timeout) noexcept;

    // Ends the session: a close_notify if the socket takes it at once.
    void close() noexcept;

    // The peer's certificate, once the handshake is done.
    const certificate &peer_certificate() const noexcept;
    const std::string &peer() const noexcept;
    // Why the handshake or the session failed, for a record or a message.
    const std::string &why() const noexcept;
    // The socket.
    int fd() const noexcept;

    struct state;

private:
    std::unique_ptr<state> state_;
};

// A read or a write of a service's connection, inside |ch|'s session when
// it has one, or on the socket |fd| itself, with the results of recv and
// send that never wait: the count moved, 0 at the end of input, or -1 with
// errno EAGAIN (try again once the socket is ready) or EPROTO (the session
// failed; its record is written).
inline ssize_t receive_some(channel *ch, int fd, uint8_t *at, size_t count) noexcept {
    if (ch == nullptr) return ::recv(fd, at, count, MSG_DONTWAIT);
    size_t got = 0;
    switch (ch->read(at, count, got)) {
    case channel::progress::done: return static_cast<ssize_t>(got);
    case channel::progress::closed: return 0;
    case channel::progress::want_read:
    case channel::progress::want_write: errno = EAGAIN; return -1;
    case channel::progress::failed: break;
    }
    errno = EPROTO;
    return -1;
}
inline ssize_t send_some(channel *ch, int fd, const uint8_t *at, size_t count) noexcept {
    if (ch == nullptr) return ::send(fd, at, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    size_t put = 0;
    switch (ch->write(at, count, put)) {
    case channel::progress::done: return static_cast<ssize_t>(put);
    case channel::progress::want_read:
    case channel::progress::want_write: errno = EAGAIN; return -1;
    case channel::progress::closed:
    case channel::progress::failed: break;
    }
    errno = EPIPE;
    return -1;
}

}  // namespace kez::tls
