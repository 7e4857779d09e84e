// The frame of the wire, in one place: a 4-byte big-endian payload length,
// the payload, and one checksum byte (the one's complement of the payload's
// byte sum). Its limits, its checksum, its bound in time (kez::frame::bound),
// the reading of one frame by the rules every receiver of the library keeps,
// as a state machine that is fed bytes (kez::frame::parser) and as a
// blocking read over a descriptor that is a template over how it waits
// (kez::frame::read), and the writing of one frame whole with the sender's
// records, as a state for writers whose writes never wait
// (kez::frame::writer) and as a write that is a template over how it waits
// for room (kez::frame::write, kez::frame::send). The library's C reader and
// sender, kez::connection, kez::server, the kez tool and the benchmarks all
// take the frame from here. Header-only and inline: it adds no symbol to any
// program.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kez.h"
#include "kez/cxx20.hpp"
#include "kez/wire/bytes.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kez::frame {

// ---- Format ------------------------------------------------------------------

// Bytes of the length field before the payload, and of the checksum after it.
inline constexpr uint32_t kLengthField = KEZ_IPC_MSG_LEN_FIELD;
inline constexpr uint32_t kChecksum = 1;
// What a frame adds to its payload.
inline constexpr uint32_t kOverhead = kLengthField + kChecksum;
// The payloads a receiver accepts; a sender sends no other.
inline constexpr uint32_t kMinPayload = KEZ_IPC_MSG_MIN_PAYLOAD;
inline constexpr uint32_t kMaxPayload = KEZ_IPC_MSG_MAX_PAYLOAD;
inline constexpr size_t kMaxFrame = size_t{kMaxPayload} + kOverhead;

// True for a payload length that a receiver accepts: one unsigned comparison.
constexpr bool accepted(uint32_t payload) noexcept {
    return payload - kMinPayload <= kMaxPayload - kMinPayload;
}

// ---- Time ---------------------------------------------------------------------

// The frame bound, one rule for reading and writing a frame everywhere: a
// frame is given up when |stall| passes with no byte of it moving, or when it
// has taken longer than |stall| plus its size at kMinRate bytes a second.
// kez.h states both numbers (KEZ_IPC_FRAME_STALL_MS, KEZ_IPC_FRAME_MIN_RATE).
inline constexpr std::chrono::milliseconds kStall{KEZ_IPC_FRAME_STALL_MS};
inline constexpr uint64_t kMinRate = KEZ_IPC_FRAME_MIN_RATE;

// The longest one frame of |frame_bytes| bytes (length field and checksum
// included) may take in all, with |stall| as the wait without progress.
constexpr std::chrono::milliseconds total_bound(size_t frame_bytes,
                                                std::chrono::milliseconds stall = kStall) noexcept {
    return stall + std::chrono::milliseconds(uint64_t{frame_bytes} * 1000 / kMinRate);
}

// The clock of one frame: started at its first byte, told of each byte that
// moves and of the frame's size once the length field is known (until then
// the field's own 4 bytes), it says when the frame is up.
class bound {
public:
    using clock = std::chrono::steady_clock;

    explicit bound(clock::time_point start, std::chrono::milliseconds stall = kStall) noexcept
        : start_(start), moved_(start), stall_(stall) {}

    // The frame is |frame_bytes| long in all.
    void sized(size_t frame_bytes) noexcept { bytes_ = frame_bytes; }
    // A byte of the frame moved at |now|.
    void moved(clock::time_point now) noexcept { moved_ = now; }
    // When the frame is given up, if nothing moves before.
    clock::time_point deadline() const noexcept {
        const clock::time_point idle = moved_ + stall_;
        const clock::time_point whole = start_ + total_bound(bytes_, stall_);
        return idle < whole ? idle : whole;
    }
    bool expired(clock::time_point now) const noexcept { return now >= deadline(); }

private:
    clock::time_point start_;
    clock::time_point moved_;
    std::chrono::milliseconds stall_;
    size_t bytes_ = kLengthField;
};

// ---- Checksum ----------------------------------------------------------------

// The checksum of |count| payload bytes, a byte at a time: the reference for
// the vectorised form. 0xFF for no bytes (also for a null |data|).
inline uint8_t checksum_portable(const uint8_t *data, size_t count) noexcept {
    if (data == nullptr || count == 0) return 0xFF;
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += data[i];
    return static_cast<uint8_t>(~sum);
}

// The same checksum; with SSE2, psadbw against zero adds each 8-byte half of
// a 16-byte block into a 64-bit lane (only the low 8 bits of the total
// matter), four accumulators keeping the adds independent of one another.
inline uint8_t checksum(const uint8_t *data, size_t count) noexcept {
#if defined(__SSE2__)
    if (data == nullptr || count == 0) return 0xFF;
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    size_t i = 0;
    auto block = [&](size_t at) {
        return _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at)), zero);
    };
    for (; i + 64 <= count; i += 64) {
        acc0 = _mm_add_epi64(acc0, block(i));
        acc1 = _mm_add_epi64(acc1, block(i + 16));
        acc2 = _mm_add_epi64(acc2, block(i + 32));
        acc3 = _mm_add_epi64(acc3, block(i + 48));
    }
    for (; i + 16 <= count; i += 16) acc0 = _mm_add_epi64(acc0, block(i));
    acc0 = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
    acc0 = _mm_add_epi64(acc0, _mm_unpackhi_epi64(acc0, acc0));
    auto sum = static_cast<uint32_t>(_mm_cvtsi128_si32(acc0));
    for (; i < count; ++i) sum += data[i];
    return static_cast<uint8_t>(~sum);
#else
    return checksum_portable(data, count);
#endif
}

// ---- Parser ------------------------------------------------------------------

// What a parser reports after taking bytes.
enum class event : uint8_t {
    more,            // it wants more bytes (want() says where)
    length_refused,  // the length field is outside 5 to kMaxPayload; below 5 the
                     // rest of the frame is still read (more follow), above it
                     // the frame is over and the stream out of step
    short_refused,   // the rest of a frame with a length below 5 has been read:
                     // the frame is refused whole, the stream in step
    no_memory,       // no block for the payload: the stream is out of step
    bad_checksum,    // read whole, but the checksum differs: refused, in step
    frame,           // a whole frame with the right checksum
};

// The state of one frame being read, fed the bytes as they come: want() says
// where the next bytes go (into the length field, then straight into the
// payload block), advance() takes the count that went there. Used as it is
// by a reader that waits for its socket in its own way (a service's poll
// loop), and by kez::frame::read below.
//
// |Store| places the payload: `uint8_t *take(uint32_t payload,
// const uint8_t (&field)[4])` returns room for |payload| + 1 bytes (the
// payload and the checksum), or null when there is no memory;
// `void drop()` wipes and releases it when the frame is refused. What it
// took stays with it: after event::frame the payload is the store's.
template <typename Store>
class parser {
public:
    explicit parser(Store &store) noexcept : store_(store) {}
    // Takes over the frame that |from| was reading, whose store's block
    // |store| now holds: a reader that keeps a frame under way past the call
    // that began it moves it here. |from| is left over, with nothing to drop.
    parser(Store &store, parser &from) noexcept
        : store_(store),
          phase_(from.phase_),
          got_(from.got_),
          payload_(from.payload_),
          body_(from.body_) {
        for (size_t i = 0; i < kLengthField; ++i) field_[i] = from.field_[i];
        for (size_t i = 0; i < kMinPayload; ++i) short_[i] = from.short_[i];
        if (phase_ == phase::skip) body_ = nullptr;
        from.body_ = nullptr;
        from.phase_ = phase::done;
        from.wipe_short();
    }
    parser(const parser &) = delete;
    parser &operator=(const parser &) = delete;
    ~parser() {
        if (body_ != nullptr && phase_ != phase::done) store_.drop();
        wipe_short();
    }

    // Where the next bytes go; empty once the frame is over.
    std::span<uint8_t> want() noexcept {
        switch (phase_) {
        case phase::field: return {field_ + got_, kLengthField - got_};
        case phase::body: return {body_ + got_, size_t{payload_} + kChecksum - got_};
        case phase::skip: return {short_ + got_, size_t{payload_} + kChecksum - got_};
        case phase::done: break;
        }
        return {};
    }

    // Takes |count| bytes, 1 to want().size(), just written where want() said.
    event advance(size_t count) noexcept {
        got_ += count;
        if (phase_ == phase::field) return got_ == kLengthField ? field_whole() : event::more;
        if (got_ != size_t{payload_} + kChecksum) return event::more;
        if (phase_ == phase::skip) {
            phase_ = phase::done;
            wipe_short();
            return event::short_refused;
        }
        if (checksum(body_, payload_) != body_[payload_]) {
            store_.drop();
            phase_ = phase::done;
            return event::bad_checksum;
        }
        phase_ = phase::done;
        return event::frame;
    }

    // True once a byte of the frame has been taken.
    bool started() const noexcept { return phase_ != phase::field || got_ != 0; }
    // True once the frame is over (whole, refused or without memory).
    bool over() const noexcept { return phase_ == phase::done; }
    // True while the length field is being read.
    bool in_field() const noexcept { return phase_ == phase::field; }
    // Bytes taken so far of the part being read (the field, or the rest).
    size_t got() const noexcept { return got_; }
    // The payload length, once the field is whole.
    uint32_t payload() const noexcept { return payload_; }

private:
    enum class phase : uint8_t { field, body, skip, done };

    event field_whole() noexcept {
        payload_ = bytes::load_be<uint32_t>(field_);
        got_ = 0;
        if (accepted(payload_)) {
            body_ = store_.take(payload_, field_);
            if (body_ == nullptr) {
                phase_ = phase::done;
                return event::no_memory;
            }
            phase_ = phase::body;
            return event::more;
        }
        // A frame shorter than the smallest accepted still has a known end:
        // it is read past, so that the stream stays in step. A longer one
        // cannot be.
        phase_ = payload_ < kMinPayload ? phase::skip : phase::done;
        return event::length_refused;
    }
    void wipe_short() noexcept {
        volatile uint8_t *p = short_;
        for (size_t i = 0; i < sizeof short_; ++i) p[i] = 0;
    }

    Store &store_;
    phase phase_ = phase::field;
    size_t got_ = 0;
    uint32_t payload_ = 0;
    uint8_t *body_ = nullptr;
    uint8_t field_[kLengthField] = {};
    uint8_t short_[kMinPayload] = {};
};

// ---- Blocking read -----------------------------------------------------------

// How the reading of one frame ended.
enum class outcome : uint8_t {
    frame,         // a whole frame, checksum verified; in step
    nothing,       // no byte was taken (the end of input came first); in step
    not_ready,     // no byte was there yet, for a source whose reads never
                   // wait (see read); in step
    cut_field,     // the length field did not come whole
    bad_length,    // a length outside 5 to kMaxPayload
    no_memory,     // no block for the payload
    stalled,       // the frame's time ran out before its last byte
    ended,         // the end of input came inside the frame
    read_failed,   // a read failed (not EAGAIN)
    bad_checksum,  // read whole, the checksum differs
};

struct read_result {
    outcome what = outcome::nothing;
    // False when part of a frame was taken and the rest cannot be: the
    // stream is out of step, and the caller shuts the connection down.
    bool in_step = true;
};

// The component field of the process's debug flag word, which every record
// of a reader or a writer carries joined with its level bit. An operation
// reads it once, at its start, and passes it on.
inline uint32_t component() noexcept { return kez_get_debug_level() & KEZ_DBG_COMP_MASK; }
// The flags of an error record, as kez_platform_debug takes them.
inline uint32_t error_flags() noexcept { return component() | KEZ_DBG_BIT_ERR; }
// The text of |err|, from whichever strerror_r the C library has: the GNU
// one returns its text, the XSI one fills the buffer.
inline const char *strerror_text(const char *gnu, const char *) noexcept { return gnu; }
inline const char *strerror_text(int, const char *buffer) noexcept { return buffer; }
inline const char *errno_name(int err) noexcept {
    static thread_local char text[128];
    text[0] = '\0';
    return strerror_text(::strerror_r(err, text, sizeof text), text);
}

// What an event means for the reading of a frame, with the reader's record
// for it (at error level, with |component|): true, with |out| set, when the
// frame is over; false when more bytes are wanted.
template <typename Store>
bool judge(event e, const parser<Store> &p, uint32_t component, read_result &out) noexcept {
    switch (e) {
    case event::frame: out = {outcome::frame, true}; return true;
    case event::bad_checksum:
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ Message checksum.\n");
        out = {outcome::bad_checksum, true};
        return true;
    case event::no_memory:
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "Unable to allocate memory for ipc read.\n");
        out = {outcome::no_memory, false};
        return true;
    case event::short_refused: out = {outcome::bad_length, true}; return true;
    case event::length_refused:
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ_IPC_MSG_LEN_FIELD:%d\n",
                           static_cast<int>(p.payload()));
        // Below the smallest, the rest is read past; above the largest the
        // frame is over, the stream out of step.
        if (!p.over()) return false;
        out = {outcome::bad_length, false};
        return true;
    case event::more: break;
    }
    return false;
}

// A frame under way given up for |why| (stalled, ended or read_failed; the
// failed read's own record already written): the reader's record, and the
// stream out of step.
template <typename Store>
read_result give_up(const parser<Store> &p, outcome why, uint32_t component) noexcept {
    if (p.in_field()) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ IPC message length:%d\n",
                           static_cast<int>(p.got()));
        return {outcome::cut_field, false};
    }
    if (why != outcome::read_failed)
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Zero bytes from read\n");
    return {why, false};
}

// Reads one frame from |fd|, which the caller found readable, into the block
// that |store| places, by the receivers' rules: the length field whole, a
// payload of 5 to kMaxPayload, the checksum; a frame with a length below 5
// is read past and refused, so that the stream stays in step. Every record
// that the library's reader writes is written here, with the same texts,
// through kez_platform_debug, its flags |component| joined with the level.
//
// |Source| is how the bytes come: `ssize_t read(uint8_t *at, size_t count)`
// reads once (-1 with errno on failure), `bool wait()` waits for more of the
// frame and is false once the frame's time is up, and `bool log_eagain()`
// says whether an EAGAIN from read is worth a record (a reader whose reads
// block: yes; a reader whose reads never wait: no, EAGAIN is its signal to
// wait). The first read is made without waiting; for a source whose reads
// never wait, an EAGAIN there is outcome::not_ready.
template <typename Source, typename Store>
read_result read(Source &source, Store &store, uint32_t component) noexcept {
    parser<Store> p(store);
    std::span<uint8_t> at = p.want();
    const ssize_t first = source.read(at.data(), at.size());
    if (first == 0) return {outcome::nothing, true};
    if (first < 0 && !source.log_eagain()) {
        // A source whose reads never wait: nothing there yet, or nothing to
        // be had (the caller tells a failed descriptor from the end).
        return {errno == EAGAIN || errno == EWOULDBLOCK ? outcome::not_ready : outcome::nothing,
                true};
    }
    if (first < 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Invalid KEZ IPC message length:%d\n", -1);
        return {outcome::cut_field, true};
    }
    event e = p.advance(static_cast<size_t>(first));
    read_result out;
    while (!judge(e, p, component, out)) {
        // The next piece, after a wait for it.
        outcome stop = outcome::frame;
        ssize_t n = -1;
        while (stop == outcome::frame) {
            if (!source.wait()) {
                stop = outcome::stalled;
                break;
            }
            at = p.want();
            n = source.read(at.data(), at.size());
            if (n > 0) break;
            if (n == 0) {
                stop = outcome::ended;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (source.log_eagain())
                    kez_platform_debug(component | KEZ_DBG_BIT_ERR, "EAGAIN:%s\n",
                                       errno_name(errno));
            } else {
                kez_platform_debug(component | KEZ_DBG_BIT_ERR, "Read fd failure:%s\n",
                                   errno_name(errno));
                stop = outcome::read_failed;
            }
        }
        if (stop != outcome::frame) return give_up(p, stop, component);
        e = p.advance(static_cast<size_t>(n));
    }
    return out;
}

// The same, with the component of the debug flag word as it stands now.
template <typename Source, typename Store>
read_result read(Source &source, Store &store) noexcept {
    return read(source, store, component());
}

// ---- Writer ------------------------------------------------------------------

// One frame on its way out: its bytes, how many of them went, and its clock
// (the frame bound). The frame is either a payload that the writer frames
// itself (the length field and the checksum kept here, the payload the
// caller's until the frame is over) or a frame the caller laid out whole.
//
// A writer whose writes never wait (a service's loop) asks rest() for what
// is left, tells wrote() what its socket took, and gives the frame up once
// expired() says so, with report_short(); kez::frame::write below does all
// of it for a writer that waits for room.
class writer {
public:
    using clock = bound::clock;
    // Tells the laid-out form apart.
    struct laid_out_t {};
    static constexpr laid_out_t kLaidOut{};

    // A frame of |payload|, which must be accepted(); started at |start|.
    writer(std::span<const uint8_t> payload, clock::time_point start,
           std::chrono::milliseconds stall = kStall) noexcept
        : body_(payload), clock_(start, stall) {
        bytes::store_be(field_, static_cast<uint32_t>(payload.size()));
        sum_ = checksum(payload.data(), payload.size());
        length_ = payload.size() + kOverhead;
        clock_.sized(length_);
    }
    // The frame |frame|, its length field, payload and checksum in place.
    writer(laid_out_t, std::span<const uint8_t> frame, clock::time_point start,
           std::chrono::milliseconds stall = kStall) noexcept
        : body_(frame), whole_(true), length_(frame.size()), clock_(start, stall) {
        clock_.sized(length_);
    }

    // The bytes still to go, in up to three pieces; their count (0 once the
    // frame is whole). The pieces stay valid while the writer and the
    // payload do.
    int rest(iovec (&parts)[3]) const noexcept {
        std::span<const uint8_t> pieces[3] = {{field_, kLengthField}, body_, {&sum_, kChecksum}};
        int first = 0, count = 3;
        if (whole_) {
            pieces[0] = body_;
            count = 1;
        }
        size_t skip = done_;
        while (first < count && skip >= pieces[first].size()) skip -= pieces[first++].size();
        int n = 0;
        for (int i = first; i < count; ++i) {
            const std::span<const uint8_t> piece = pieces[i].subspan(i == first ? skip : 0);
            if (piece.empty()) continue;
            parts[n++] = {const_cast<uint8_t *>(piece.data()), piece.size()};
        }
        return n;
    }
    // |count| more bytes went at |now|.
    void wrote(size_t count, clock::time_point now) noexcept {
        done_ += count;
        clock_.moved(now);
    }

    bool done() const noexcept { return done_ == length_; }
    size_t written() const noexcept { return done_; }
    size_t length() const noexcept { return length_; }
    // When the frame is given up if no byte of it moves before.
    clock::time_point deadline() const noexcept { return clock_.deadline(); }
    bool expired(clock::time_point now) const noexcept { return clock_.expired(now); }

private:
    std::span<const uint8_t> body_;  // the payload, or the whole frame
    bool whole_ = false;
    uint8_t field_[kLengthField] = {};
    uint8_t sum_ = 0;
    size_t length_ = 0;
    size_t done_ = 0;
    bound clock_;
};

// True for a payload that may be sent; for any other, the sender's record
// (at error level, with |component|) and false: a frame that every receiver
// refuses is never sent, since it would throw the peer's stream out of step
// and cost the message behind it too.
inline bool sendable(size_t payload, uint32_t component) noexcept {
    if (payload <= kMaxPayload && accepted(static_cast<uint32_t>(payload))) return true;
    kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                       "Invalid KEZ IPC message length to send:%u (5 to %u)\n",
                       static_cast<unsigned>(payload > UINT32_MAX ? UINT32_MAX : payload),
                       static_cast<unsigned>(kMaxPayload));
    return false;
}

// The sender's trace record of one frame of |payload| bytes on |ctx|.
inline void log_sending(size_t payload, const void *ctx, uint32_t component) noexcept {
    kez_platform_debug(component | KEZ_DBG_BIT_ALL, "Sending %d bytes on ipc_ctx %p\n",
                       static_cast<int>(payload), ctx);
}

// A frame that did not go whole on |fd|: the sender's record, with |err|
// (an EINTR or a wait that ran out counts as EAGAIN). When part of it went,
// the peer's stream holds a cut frame: the sending direction is shut, so
// that no later frame follows it and later sends fail.
inline void report_short(const writer &w, int fd, int err, uint32_t component) noexcept {
    if (err == 0 || err == EINTR || err == EWOULDBLOCK) err = EAGAIN;
    if (w.written() == 0) {
        kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                           "Errno %d (%s) writing socket %d. ipc_msg_len=%d\n", err,
                           errno_name(err), fd, static_cast<int>(w.length()));
        return;
    }
    kez_platform_debug(component | KEZ_DBG_BIT_ERR,
                       "Partial write Errno %d (%s) writing socket %d. ipc_msg_len=%d "
                       "written=%d\n",
                       err, errno_name(err), fd, static_cast<int>(w.length()),
                       static_cast<int>(w.written()));
    ::shutdown(fd, SHUT_WR);
}

// The longest a writer waits for room before it tries a write again. A
// socket reports room only once much of its buffer has drained (a local one
// at three quarters), so a reader that takes a little at a time would look
// stalled; a write tried now and then takes what room there is, and the
// bytes the reader took meanwhile count as the frame moving.
inline constexpr std::chrono::milliseconds kWriteRetry{50};

// Writes the frame of |w| whole: goes on after a signal and after a write
// that took part of it, waiting for room between writes, until the frame is
// whole or the frame bound gives it up (no byte moved for the stall, or the
// frame's whole time is over). KEZ_SUCCESS, or KEZ_ERROR_PLATFORM_FAILURE
// with the sender's record (report_short).
//
// |Sink| is how the bytes go: `ssize_t write(const iovec *parts, int count)`
// writes once and never waits for room (it may take fewer bytes than
// offered; -1 with errno on failure, EAGAIN when there is no room),
// `int wait(clock::time_point until)` waits for room until |until| (>0
// room, 0 time up, <0 failure with errno), `clock::time_point now()` is the
// clock of the frame, and `int fd()` names the socket in records.
template <typename Sink>
kez_status_t write(Sink &sink, writer &w, uint32_t component) noexcept {
    int err = 0;
    while (!w.done()) {
        iovec parts[3];
        const int count = w.rest(parts);
        const ssize_t n = sink.write(parts, count);
        if (n > 0) {
            w.wrote(static_cast<size_t>(n), sink.now());
            continue;
        }
        err = n < 0 ? errno : EIO;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) break;
        const bound::clock::time_point now = sink.now();
        if (w.expired(now)) break;
        const int ready = sink.wait(std::min(w.deadline(), now + kWriteRetry));
        if (ready < 0) {
            err = errno;
            break;
        }
    }
    if (w.done()) return KEZ_SUCCESS;
    report_short(w, sink.fd(), err, component);
    return KEZ_ERROR_PLATFORM_FAILURE;
}

// Sends |payload| as one frame on |ctx|'s socket through |sink|, with the
// sender's records: KEZ_ERROR_INVALID_PARM for a payload no receiver takes
// (nothing written), else as write() above.
template <typename Sink>
kez_status_t send(Sink &sink, std::span<const uint8_t> payload, const void *ctx, uint32_t component,
                  std::chrono::milliseconds stall = kStall) noexcept {
    if (!sendable(payload.size(), component)) return KEZ_ERROR_INVALID_PARM;
    log_sending(payload.size(), ctx, component);
    writer w(payload, sink.now(), stall);
    return write(sink, w, component);
}

// Shuts down a connection whose stream is out of step: both directions are
// shut and the bytes already waiting are read and wiped, so that every later
// read finds the end of input and no byte of the cut frame is ever taken for
// the start of another. The descriptor stays open, its owner's to close.
inline void cut_off(int fd) noexcept {
    ::shutdown(fd, SHUT_RDWR);
    uint8_t discard[4096];
    while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    volatile uint8_t *p = discard;
    for (size_t i = 0; i < sizeof discard; ++i) p[i] = 0;
}

}  // namespace kez::frame
