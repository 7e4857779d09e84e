// The debug log sink: filters each call by the process's flag word, formats
// one record (time, level, program, process, text), drops repeats and posts
// the record to the "/kezdbgQ" queue without ever waiting for room.
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/host.h"
#include "host/safe.h"
#include "kez.h"
#include "kez/wire/record.hpp"
#include "log/log.h"
#include "seam.h"

extern "C" {
int cli_mq = -1;
pthread_mutex_t mutex1 = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
char last_message[320] = {};
int repeat_count = 0;
FILE *kez_log_fp = nullptr;
}

namespace kez::log {
namespace {
std::atomic<seam::log_tap> tap{nullptr};

using format::kNoticeAt;
using format::kNoticeFormat;
using format::kQueueName;
using format::kRecordMax;
using format::kRecordSize;
using format::kTruncationText;
static_assert(kRecordSize == sizeof last_message);

constexpr int kQueueOflag = O_WRONLY | O_CREAT | O_NONBLOCK;
constexpr size_t kTextSize = 1024;              // a text or a partial line, terminator included
constexpr size_t kStoredMax = kRecordSize - 2;  // characters kept in last_message
constexpr size_t kDateRoom = 27;

constexpr const char kNoMemoryText[] = "KEZ SVCS: Failed to allocate memory for debug output\n";

// Each failure to open the queue or to get memory is reported once, on
// standard error, until the queue opens or a block is had again: the
// caller's standard output may be its data, and a run of failures is one
// fact, not one per record.
bool open_failure_reported = false;
bool no_memory_reported = false;

// The pending partial line: its block, where the next piece goes, and the
// flags of the piece that started it.
char *cont_buf = nullptr;
char *cont_pos = nullptr;
uint32_t cont_flags = 0;

// The date text of the last second a record was stamped in: records of the
// same second share it, so the common path skips the local-time conversion.
struct {
    bool valid;
    time_t sec;
    size_t len;
    char text[kDateRoom];
} date_cache{};

// Records this process could not post since its last successful post: the
// queue full or closed, or no memory for their text. The next post is
// preceded by a notice that gives their number, so that the collector can
// tell how much is missing and from whom.
unsigned long lost_records = 0;

void note_lost() noexcept {
    if (lost_records < ULONG_MAX) ++lost_records;
}

// Sends one message on the open queue. A send that fails (the queue is full,
// or anything else) closes the queue; the next call reopens it.
bool send_message(const char *bytes, size_t length) noexcept {
    if (host::ubel_mq_send(cli_mq, bytes, length, 0) == 0) return true;
    host::ubel_mq_close(cli_mq);
    cli_mq = -1;
    return false;
}

// The loss notice: a stamped record of the sink's own at warning level.
bool post_loss_notice() noexcept {
    char notice[kRecordSize];
    size_t n = format_stamp(notice, host::gk_time_of_day());
    int line =
        std::snprintf(notice + n, kRecordSize - n, "[%s] %s: [%d] %s%lu%s\n", format::kLossLevel,
                      program_invocation_short_name, static_cast<int>(::getpid()),
                      format::kLossHead, lost_records, format::kLossTail);
    if (line > 0) n += static_cast<size_t>(line);
    return send_message(notice, n < kRecordMax ? n : kRecordMax);
}

// Posts one message of at most 319 bytes, after the loss notice when records
// were lost. A message that is not posted counts as lost.
void debug_queue_send(const char *bytes, size_t length) noexcept {
    if (cli_mq != -1 && lost_records != 0 && post_loss_notice()) lost_records = 0;
    if (cli_mq == -1 || !send_message(bytes, length > kRecordMax ? kRecordMax : length))
        note_lost();
}

// Formats one record from a finished |text|, drops it when it repeats the
// last one, and otherwise posts what is due: the repeated record and its
// notice first when repeats were dropped, then the record.
void debug_emit_record(uint32_t flags, const char *text) noexcept {
    char record[kRecordSize];
    size_t n = 0;
    if (!(flags & KEZ_DBG_CONT)) {
        n = format_stamp(record, host::gk_time_of_day());
    }
    int line =
        std::snprintf(record + n, kRecordSize - n, "[%s] %s: [%d] %s\n", format::level_tag(flags),
                      program_invocation_short_name, static_cast<int>(::getpid()), text);
    if (line < 0)
        record[n] = '\0';
    else
        n += static_cast<size_t>(line);  // what the line asked for; cut when posted

    if (std::strncmp(record, last_message, kRecordSize) == 0) {
        if (repeat_count < INT_MAX) ++repeat_count;
        return;
    }
    if (repeat_count != 0) {
        size_t stored = host::strnlen_s(last_message, kRecordSize);
        debug_queue_send(last_message, stored);
        // The notice follows the record's own text when it is short, or its
        // first 60 characters.
        size_t at = stored < kNoticeAt ? stored : kNoticeAt;
        int notice =
            std::snprintf(last_message + at, kRecordSize - at, kNoticeFormat, repeat_count);
        if (notice > 0) {
            size_t len = at + static_cast<size_t>(notice);
            debug_queue_send(last_message, len < kRecordSize ? len : kRecordMax);
        }
        repeat_count = 0;
    }
    debug_queue_send(record, n);
    host::strncpy_s(last_message, kRecordSize - 1, record, kStoredMax);
}

// Ends the pending partial line: posts it as one record and frees its block.
void flush_partial_line() noexcept {
    debug_emit_record(cont_flags, cont_buf);
    cont_pos = nullptr;
    cont_flags = 0;
    host::release(cont_buf);
    cont_buf = nullptr;
}

// Opens the queue, creating it when it does not exist. A queue the sink has
// just created is given its mode whatever the process's umask, so that the
// processes of every user can post to it and only its owner reads it. An
// existing queue is opened without O_CREAT: should it go between the two
// opens, the exclusive create is made again, so that the sink never creates
// it under the umask.
bool open_queue() noexcept {
    mq_attr attr{};
    attr.mq_flags = O_NONBLOCK;
    attr.mq_maxmsg = format::kQueueMaxmsg;
    attr.mq_msgsize = format::kQueueMsgsize;
    for (int round = 0; round < 3; ++round) {
        cli_mq = host::ubel_mq_open(kQueueName, kQueueOflag | O_EXCL, format::kQueueMode, &attr);
        if (cli_mq != -1) {
            ::fchmod(cli_mq, format::kQueueMode);
            break;
        }
        if (errno != EEXIST) break;
        cli_mq = host::ubel_mq_open(kQueueName, kQueueOflag & ~O_CREAT, format::kQueueMode, &attr);
        if (cli_mq != -1 || errno != ENOENT) break;
    }
    if (cli_mq != -1) {
        open_failure_reported = false;
        return true;
    }
    if (!open_failure_reported) {
        open_failure_reported = true;
        std::fprintf(stderr, "Unable to open message queue: %s. Err: %s\n", kQueueName,
                     host::ErrnoText(errno).c_str());
    }
    return false;
}

// A heap block of the sink's, with the report of its failure.
char *take_text_block() noexcept {
    auto *block = static_cast<char *>(host::zalloc(kTextSize));
    if (block != nullptr) {
        no_memory_reported = false;
        return block;
    }
    note_lost();
    if (!no_memory_reported) {
        no_memory_reported = true;
        std::fputs(kNoMemoryText, stderr);
    }
    return nullptr;
}

// Puts the sink's state back as it is at load, mutex1 aside.
void forget_state() noexcept {
    host::release(cont_buf);
    cont_buf = nullptr;
    cont_pos = nullptr;
    cont_flags = 0;
    if (cli_mq != -1) host::ubel_mq_close(cli_mq);
    cli_mq = -1;
    std::memset(last_message, 0, sizeof last_message);
    repeat_count = 0;
    date_cache.valid = false;
    lost_records = 0;
    open_failure_reported = false;
    no_memory_reported = false;
}

// Fork handling for mutex1: taken before a fork, so that no other thread
// holds it while the process is copied, and released in the parent. The
// child gets the lock anew, free, and starts from the state of a fresh
// process: no pending partial line of its parent's, no last record, and a
// queue that its first record opens.
void before_fork() { pthread_mutex_lock(&mutex1); }
void after_fork_parent() { pthread_mutex_unlock(&mutex1); }
void after_fork_child() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex1, &attr);
    pthread_mutexattr_destroy(&attr);
    forget_state();
}
pthread_once_t fork_handling = PTHREAD_ONCE_INIT;
void set_fork_handling() { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); }

// A whole line: formats it into a heap block, drops one trailing newline and
// records it.
void whole_line(uint32_t flags, const char *format, va_list args) noexcept {
    if (cont_buf != nullptr) flush_partial_line();
    char *text = take_text_block();
    if (text == nullptr) return;
    int len = std::vsnprintf(text, kTextSize, format, args);
    size_t held = len < 0 ? 0 : static_cast<size_t>(len);
    if (held > kTextSize - 1) held = kTextSize - 1;
    if (len < 0) text[0] = '\0';
    if (held != 0 && text[held - 1] == '\n') text[held - 1] = '\0';
    debug_emit_record(flags, text);
    host::release(text);
}

// One piece of a partial line: joins it to the pending line, which ends with
// a piece that ends in a newline or when its block is full.
void partial_piece(uint32_t flags, const char *format, va_list args) noexcept {
    if (cont_buf == nullptr) {
        cont_buf = take_text_block();
        if (cont_buf == nullptr) return;
        cont_pos = cont_buf;
        cont_flags = flags;
    }
    size_t room = kTextSize - static_cast<size_t>(cont_pos - cont_buf);
    int len = std::vsnprintf(cont_pos, room, format, args);
    size_t wrote = len < 0 ? 0 : static_cast<size_t>(len);
    if (wrote > room - 1) wrote = room - 1;  // what vsnprintf cut off is lost
    if (len < 0) *cont_pos = '\0';
    if (wrote != 0 && cont_pos[wrote - 1] == '\n') {
        cont_pos[wrote - 1] = '\0';
        flush_partial_line();
        return;
    }
    cont_pos += wrote;
    if (static_cast<size_t>(cont_pos - cont_buf) == kTextSize - 1) {
        debug_emit_record(cont_flags, cont_buf);
        debug_emit_record(cont_flags, kTruncationText);
        host::release(cont_buf);
        cont_buf = nullptr;
        cont_pos = nullptr;
        cont_flags = 0;
    }
}

}  // namespace

size_t format_stamp(char *out, const timeval &tv) noexcept {
    if (!date_cache.valid || date_cache.sec != tv.tv_sec) {
        tm local{};
        time_t sec = tv.tv_sec;
        size_t len = 0;
        if (::localtime_r(&sec, &local) != nullptr)
            len = std::strftime(date_cache.text, kDateRoom, "%Y-%m-%d %H:%M:%S", &local);
        date_cache.text[len] = '\0';
        date_cache.len = len;
        date_cache.sec = sec;
        date_cache.valid = true;
    }
    std::memcpy(out, date_cache.text, date_cache.len);
    size_t n = date_cache.len;
    out[n++] = '.';
    // ".%dZ": the microseconds as a plain decimal number, no padding.
    auto usec = static_cast<int>(tv.tv_usec);
    auto v = static_cast<unsigned>(usec);
    if (usec < 0) {
        out[n++] = '-';
        v = 0u - v;
    }
    char digits[10];
    size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (d != 0) out[n++] = digits[--d];
    out[n++] = 'Z';
    out[n] = '\0';
    return n;
}

}  // namespace kez::log

namespace kez::seam {

void set_log_tap(log_tap fn) noexcept { kez::log::tap.store(fn, std::memory_order_release); }

void reset_log() noexcept {
    pthread_mutex_lock(&mutex1);
    kez::log::forget_state();
    pthread_mutex_unlock(&mutex1);
}

}  // namespace kez::seam

extern "C" int kez_platform_debug(uint32_t flags, const char *format, ...) noexcept {
    if (format == nullptr) return 0;  // nothing to record
    pthread_once(&kez::log::fork_handling, &kez::log::set_fork_handling);
    if (auto t = kez::log::tap.load(std::memory_order_acquire)) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        t(flags, text);
    }

    int rc = pthread_mutex_trylock(&mutex1);
    if (rc == EBUSY) {
        kez::host::wex_set_mutex_block(&mutex1, "kez_platform_debug", __LINE__);
        rc = pthread_mutex_lock(&mutex1);
        kez::host::wex_unset_mutex_block();
    }
    if (rc != 0) return 0;

    using namespace kez::log;
    const uint32_t process =
        std::atomic_ref<uint32_t>(kez_debug_flags).load(std::memory_order_relaxed);
    const bool passes = (flags & process & KEZ_DBG_COMP_MASK) != 0 &&
                        (flags & process & KEZ_DBG_LEVEL_MASK) != 0 &&
                        (!(flags & KEZ_DBG_BIT_ALL) || (process & KEZ_DBG_BIT_ALL));
    // A call that the filter drops never opens the queue. With the queue
    // open it ends a pending partial line, which goes out; with the queue
    // closed the line stays pending for the next call that passes.
    if (!passes) {
        if (cont_buf != nullptr && cli_mq != -1) flush_partial_line();
        pthread_mutex_unlock(&mutex1);
        return 0;
    }
    if (cli_mq == -1 && !open_queue()) {
        note_lost();
        pthread_mutex_unlock(&mutex1);
        return 0;
    }

    va_list args;
    va_start(args, format);
    if (flags & KEZ_DBG_CONT)
        partial_piece(flags, format, args);
    else
        whole_line(flags, format, args);
    va_end(args);
    pthread_mutex_unlock(&mutex1);
    return 1;
}
