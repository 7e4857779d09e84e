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

#include "isolation.h"
#include "log_queue.h"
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
