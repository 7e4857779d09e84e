// The debug log sink.
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "kez.h"
#include "log/log.h"

extern "C" {
int cli_mq = -1;
pthread_mutex_t mutex1 = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
char last_message[320] = {};
int repeat_count = 0;
FILE *kez_log_fp = nullptr;
}

namespace kez::log {
namespace {
std::atomic<tap_fn> tap{nullptr};
}

void set_tap(tap_fn fn) noexcept { tap.store(fn, std::memory_order_release); }

}  // namespace kez::log

extern "C" int kez_platform_debug(uint32_t flags, const char *format, ...) noexcept {
    if (auto t = kez::log::tap.load(std::memory_order_acquire)) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        t(flags, text);
    }
    return 0;
}
