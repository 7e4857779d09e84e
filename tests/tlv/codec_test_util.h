// Helpers for the codec tests: a builder buffer made the way callers make
// one, byte strings for comparisons, and a watch on the blocks the library
// releases.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "host/host.h"
#include "kez.h"
#include "seam.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const uint8_t *from, const uint8_t *to) { return Bytes(from, to); }

// Records every block that the library releases, and for the blocks it was
// told about, their first bytes as they stood just before the release.
class ReleaseWatch {
public:
    struct Released {
        const void *block;
        Bytes bytes;  // empty unless the block was watched
    };

    ReleaseWatch() {
        std::lock_guard lock(mutex());
        state() = {};
        kez::seam::on_release(&observe);
    }
    ~ReleaseWatch() { kez::seam::on_release(nullptr); }
    ReleaseWatch(const ReleaseWatch &) = delete;
    ReleaseWatch &operator=(const ReleaseWatch &) = delete;

    // Snapshot the first |size| bytes of |block| when it is released.
    void watch(const void *block, size_t size) {
        std::lock_guard lock(mutex());
        state().sizes[block] = size;
    }

    std::vector<Released> released() const {
        std::lock_guard lock(mutex());
        return state().released;
    }

private:
    struct State {
        std::map<const void *, size_t> sizes;
        std::vector<Released> released;
    };
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static State &state() {
        static State s;
        return s;
    }
    static void observe(void *block) {
        std::lock_guard lock(mutex());
        Released r{block, {}};
        if (auto it = state().sizes.find(block); it != state().sizes.end()) {
            auto *p = static_cast<const uint8_t *>(block);
            r.bytes.assign(p, p + it->second);
        }
        state().released.push_back(std::move(r));
    }
};

// A builder buffer as a caller makes it: a zero-filled heap block of |size|
// bytes, |header| in its capacity header, the cursor |used| bytes in.
struct Builder {
    uint8_t *buf = nullptr;
    uint8_t *cur = nullptr;

    explicit Builder(uint32_t size) : Builder(size, size, 4) {}
    Builder(uint32_t size, uint32_t header, uint32_t used) {
        buf = static_cast<uint8_t *>(std::calloc(1, size));
        uint8_t *p = buf;
        put4bytes(&p, header);
        cur = buf + used;
    }
    ~Builder() { std::free(buf); }
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    uint32_t used() const { return static_cast<uint32_t>(cur - buf); }
    uint32_t capacity() const {
        uint8_t *p = buf;
        return get4bytes(&p);
    }
    // The elements appended so far (everything behind the header).
    Bytes elements() const { return bytes(buf + 4, cur); }
};

}  // namespace codec_test
