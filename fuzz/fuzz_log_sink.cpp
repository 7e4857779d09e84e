// The log sink driven by a random script against the real message queue,
// created small (8 messages) so that it fills: random flag words for the
// process and for each call, texts of any length with or without their
// newline, partial lines, repeats, calls while the calling thread holds the
// sink's lock, and a collector that drains the queue now and then. Checks
// the result of every call against the filter rule and every message that
// reaches the queue for its size and form.
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kez.h"

namespace {

mqd_t collector = static_cast<mqd_t>(-1);

// Whether a call with |flags| yields a record while the process word is |word|.
bool passes(uint32_t flags, uint32_t word) {
    if ((flags & word & KEZ_DBG_COMP_MASK) == 0) return false;
    if ((flags & word & KEZ_DBG_LEVEL_MASK) == 0) return false;
    return !(flags & KEZ_DBG_BIT_ALL) || (word & KEZ_DBG_BIT_ALL);
}

// Takes every message off the queue: each is at most 319 bytes and begins
// with the level line's bracket or with a whole timestamp.
void drain() {
    char msg[400];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = mq_receive(collector, msg, sizeof msg, nullptr);
        if (n < 0) {
            CHECK(errno == EAGAIN);
            return;
        }
        CHECK(n <= 319);
        if (n == 0 || msg[0] == '[') continue;  // a record without a timestamp
        // Otherwise it begins with "YYYY-MM-DD HH:MM:SS.<microseconds>Z".
        CHECK(n >= 22 && msg[4] == '-' && msg[7] == '-' && msg[10] == ' ' && msg[13] == ':');
        {
            CHECK(msg[19] == '.');
            int i2 = 20;
            while (i2 < n && msg[i2] >= '0' && msg[i2] <= '9') ++i2;
            CHECK(i2 > 20 && i2 <= 26 && (i2 == n || msg[i2] == 'Z'));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    collector = kez::fuzz::prepare_log_queue(8);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kez::fuzz::Input in(data, size);
    static const uint32_t components[] = {0, KEZ_DBG_COMP_KEZD, KEZ_DBG_COMP_KEZS,
                                          KEZ_DBG_COMP_KEZM, KEZ_DBG_COMP_KEZC};
    std::string text;
    int steps = 0;
    while (in.left() > 0 && steps++ < 64) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 0: {  // the process's word: a component and levels, or any word
            uint32_t word = (op & 8) ? in.u32()
                                     : components[in.byte() % 5] | (in.byte() & 0x1F) |
                                           (uint32_t{in.byte()} << 12 & KEZ_DBG_LIB_MASK);
            kez_debug_flags = word;
            break;
        }
        case 1: drain(); break;
        case 2: {  // a call while this thread holds the lock: refused at once
            CHECK(pthread_mutex_lock(&mutex1) == 0);
            CHECK(kez_platform_debug(KEZD_DBG_ALL, "held\n") == 0);
            CHECK(pthread_mutex_unlock(&mutex1) == 0);
            break;
        }
        default: {  // one call, its flags and text from the input
            uint32_t flags =
                (op & 8) ? in.u32() : components[in.byte() % 5] | (uint32_t{1} << (in.byte() % 5));
            if (op & 16) flags |= KEZ_DBG_CONT;
            // Texts up to 2 KiB: the input gives the start, a repeated
            // letter the rest, so long lines cost few input bytes.
            size_t length = in.byte();
            if (op & 32) length = length * 8;
            const uint8_t *bytes = nullptr;
            size_t got = in.take(length < 64 ? length : 64, &bytes);
            text.assign(reinterpret_cast<const char *>(bytes), got);
            text.resize(length, static_cast<char>('a' + op % 26));
            if (op & 64) text.push_back('\n');
            if (op & 128) text.push_back('\n');
            const uint32_t word = kez_debug_flags;
            int r = (op & 4) ? kez_platform_debug(flags, "%s", text.c_str())
                             : kez_platform_debug(flags, "%.*s|%d\n", static_cast<int>(got),
                                                  text.c_str(), static_cast<int>(length));
            CHECK(r == (passes(flags, word) ? 1 : 0));
            break;
        }
        }
    }
    drain();
    kez_debug_flags = 0;
    return 0;
}
