// What every fuzz target shares: its set-up (the private namespaces it must
// run in, and a small log queue created before the sink first opens it), the
// harness's checks and the reading of the input as a script.
#pragma once

#include <fcntl.h>
#include <mqueue.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isolation.h"
#include "log_queue.h"
#include "seam.h"
#include "wire.h"

// A harness check: on failure, names the place and aborts, which libFuzzer
// reports as a crash with the input that caused it.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace kez::fuzz {

// The big-endian number of |width| bytes at |p|, decoded by the harness itself.
inline uint64_t be(const uint8_t *p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

using kez::test::checksum;

// The set-up of LLVMFuzzerInitialize. The sink opens "/kezdbgQ" on every
// call while it is closed; the full-size queue cannot be created here, so a
// small one of |messages| is made first. Only inside tests/ns-run's private
// IPC namespace: the host's queue is never touched. Returns a non-blocking
// descriptor to read the queue with; exits on failure.
inline mqd_t prepare_log_queue(long messages = 8) {
    if (!kez::test::isolated()) {
        std::fprintf(stderr, "run the fuzz target through tests/ns-run (fuzz/run-all)\n");
        std::exit(2);
    }
    mqd_t q = kez::test::make_log_queue(messages);
    if (q == static_cast<mqd_t>(-1)) {
        std::perror("creating /kezdbgQ");
        std::exit(2);
    }
    return q;
}

// How a target's time runs: the transport's targets take the seam's virtual
// clock, so that none of their bounds is waited out in real time.
enum class Clock { real, virtual_time };

// What a target's LLVMFuzzerInitialize sets up: the small log queue of
// |messages| (made, then closed again: the sink opens it itself) and the
// clock. KEZ_FUZZ_SET_UP(...) defines the whole function for the targets
// that need no more.
inline int set_up(long messages = 8, Clock time = Clock::real) {
    mq_close(prepare_log_queue(messages));
    if (time == Clock::virtual_time) kez::seam::use_virtual_clock(true);
    return 0;
}

// A log tap for the targets of the transport: every call of the log sink is
// formatted for it, whatever the process's flags, and every record's text
// must be a whole line. With the flags left at 0 nothing is posted, so the
// formats of every record are exercised without the queue's cost (the sink
// itself has a target of its own).
inline void check_record(uint32_t, const char *text) {
    const size_t n = std::strlen(text);
    CHECK(n > 0 && n < 1024 && text[n - 1] == '\n');
}

// Consumes the input from the front, a few bytes at a time, giving zeros
// when it runs out, so every input is a valid script.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    size_t left() const { return left_; }
    const uint8_t *rest() const { return p_; }
    uint8_t byte() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    uint64_t u64() { return uint64_t{u32()} << 32 | u32(); }
    // Up to |max| bytes from the input: returns how many were taken.
    size_t take(size_t max, const uint8_t **bytes) {
        size_t n = max < left_ ? max : left_;
        *bytes = p_;
        p_ += n;
        left_ -= n;
        return n;
    }

private:
    const uint8_t *p_;
    size_t left_;
};

}  // namespace kez::fuzz

// The LLVMFuzzerInitialize of a target whose set-up is kez::fuzz::set_up's
// alone, with its arguments.
#define KEZ_FUZZ_SET_UP(...) \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) { return kez::fuzz::set_up(__VA_ARGS__); }
