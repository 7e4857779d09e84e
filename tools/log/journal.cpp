// The collector's journal output.
//
// The main thread reads the queue and renders each record's fields; a
// sending thread of its own sends them, so that reading the next records
// and sending the last ones overlap. The records pass between the two in
// batches, under one lock a batch: the reader wakes the sender only when it
// is idle, and the sender wakes the reader only when it waits for room.
// Records read and not yet sent are at most kJournalHeld: while the journal
// takes none, the rest stay in the queue.
#include "journal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
// Forwarded records carry their sender's fields, not the collector's source line.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "tool.h"

namespace kez::tool {
namespace {

// The reader hands records over once this many have gathered (or the queue
// is momentarily empty); the batch waiting for the sender holds at most
// kReadyMax. With the sender's own batch, at most kJournalHeld are in hand.
constexpr size_t kHandOver = 16;
constexpr size_t kReadyMax = (kJournalHeld - kHandOver) / 2;
static_assert(kReadyMax * 2 + kHandOver == kJournalHeld);

// The time limit counts ticks of half the limit while the sender sends: a
// send that two ticks interrupt has waited at least half the limit and at
// most all of it. One tick alone may fall just before the send: that send
// is tried again. Only the sending thread lets the tick's signal in.
constexpr int kTickMs = kJournalSendLimitMs / 2;
volatile std::sig_atomic_t ticks = 0;
extern "C" void on_tick(int) { ticks = ticks + 1; }

void set_ticks(int ms) {
    itimerval t{};
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    t.it_interval = t.it_value;
    ::setitimer(ITIMER_REAL, &t, nullptr);
}

sigset_t tick_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    return set;
}

// Fails when no journal listens at its socket.
void probe_journal() {
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, kJournalSocket, sizeof addr.sun_path - 1);
    int rc =
        probe < 0 ? -1 : ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    int err = errno;
    if (probe >= 0) ::close(probe);
    if (rc != 0)
        throw Failure(std::string("no system journal takes records here (") + kJournalSocket +
                      ": " + std::strerror(err) +
                      "): kez log leaves the records in the queue. Start systemd-journald, or "
                      "collect without --journal.");
}

}  // namespace

int journal_priority(const Record &r) {
    switch (level_bit(r)) {
    case kLevelErr: return 3;
    case kLevelWarn: return 4;
    case kLevelInfo: return 6;
    case kLevelNone: return 5;  // not the library's: worth a look
    default: return 7;          // ALL, HB and the library levels
    }
}

void JournalBatch::field(std::string_view name, std::string_view value) {
    bytes_.append(name);
    bytes_ += '=';
    bytes_.append(value);
    end_field();
}

void JournalBatch::number(std::string_view name, uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    field(name, std::string_view(digits, static_cast<size_t>(end - digits)));
}

void JournalBatch::number(std::string_view name, long value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    field(name, std::string_view(digits, static_cast<size_t>(end - digits)));
}

void JournalBatch::add(const Record &r) {
    bytes_.append("MESSAGE=");
    append_text(bytes_, r);
    end_field();
    number("PRIORITY", long{journal_priority(r)});
    // The name and pid are what the sender wrote, and any local user may post:
    // the journal's own fields say the record came through the collector
    // ("kez/NAME", under the collector's pid), and what it claims is kept in
    // fields of the stack's own.
    bytes_.append("SYSLOG_IDENTIFIER=kez");
    if (!r.program.empty()) {
        bytes_ += '/';
        append_printable(bytes_, r.program);
    }
    end_field();
    if (!r.program.empty()) {
        bytes_.append("KEZ_PROGRAM=");
        append_printable(bytes_, r.program);
        end_field();
    }
    if (r.pid > 0) number("KEZ_PID", r.pid);
    if (!r.level.empty()) field("KEZ_LEVEL", r.level);
    if (r.repeated != 0) number("KEZ_REPEATED", long{r.repeated});
    if (r.lost != 0) number("KEZ_LOST", r.lost);
    if (!r.timestamp.empty()) {
        bytes_.append("KEZ_SENT=");
        append_sender_time(bytes_, r);
        end_field();
    }
    if (r.partial) field("KEZ_PARTIAL", "1");
    if (!r.malformed.empty()) field("KEZ_MALFORMED", r.malformed);
    records_.push_back(static_cast<uint32_t>(ends_.size()));
}

void JournalBatch::append(const JournalBatch &other) {
    const auto bytes = static_cast<uint32_t>(bytes_.size());
    const auto fields = static_cast<uint32_t>(ends_.size());
    bytes_.append(other.bytes_);
    for (uint32_t end : other.ends_) ends_.push_back(bytes + end);
    for (uint32_t end : other.records_) records_.push_back(fields + end);
}

void JournalBatch::clear() {
    bytes_.clear();
    ends_.clear();
    records_.clear();
}

size_t JournalBatch::fields(size_t i, iovec *iov) const {
    const size_t first = i == 0 ? 0 : records_[i - 1];
    const size_t n = std::min<size_t>(records_[i] - first, kMaxFields);
    for (size_t k = 0; k < n; ++k) {
        const size_t start = first + k == 0 ? 0 : ends_[first + k - 1];
        iov[k] = {const_cast<char *>(bytes_.data()) + start, ends_[first + k] - start};
    }
    return n;
}

Journal::Journal() {
    probe_journal();
    // The time limit's signal interrupts the send (no SA_RESTART); it is kept
    // from this thread and reaches the sending thread.
    struct sigaction sa {};
    sa.sa_handler = on_tick;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    const sigset_t set = tick_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    space_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (space_fd_ < 0)
        throw Failure(std::string("cannot make an event descriptor: ") + std::strerror(errno));
}

void Journal::start(const LogQueue &queue, bool once) {
    queue_ = &queue;
    once_ = once;
    // The sending thread starts with every signal kept out, and lets in the
    // time limit's only: the collector's own signals reach the main thread.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    sender_ = std::thread([this] {
        const sigset_t set = tick_set();
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        run_sender();
    });
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void Journal::add(const Record &r) {
    fill_.add(r);
    added_.store(added_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool Journal::hand_over(bool all) {
    if (fill_.empty() || (!all && fill_.size() < kHandOver)) return true;
    if (waited_) {
        uint64_t wakes = 0;
        if (::read(space_fd_, &wakes, sizeof wakes) < 0) {
        }  // only resets it: nothing to read is no fault
        waited_ = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (gave_up()) return false;
    if (ready_.size() + fill_.size() > kReadyMax) {
        reader_waits_ = waited_ = true;
        return false;
    }
    if (ready_.empty())
        std::swap(ready_, fill_);
    else
        ready_.append(fill_);
    fill_.clear();
    if (sender_idle_) ready_cv_.notify_one();
    return true;
}

size_t Journal::finish(bool stop) {
    if (sender_.joinable()) {
        {
            // What the reader still holds goes too: it was read from the queue.
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.append(fill_);
            fill_.clear();
            finishing_ = true;
            if (stop) stopping_.store(true);
        }
        ready_cv_.notify_one();
        // A send waiting on a journal that takes none ends at once.
        if (stop && stalled_.load()) ::pthread_kill(sender_.native_handle(), SIGALRM);
        sender_.join();
    }
    if (space_fd_ >= 0) ::close(space_fd_);
    space_fd_ = -1;
    return added_.load() - sent_.load();
}

// Takes the batch ready for the sender into |mine|, waiting while there is
// none; false once the collector ends and nothing is left to send.
bool Journal::take(JournalBatch &mine) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ready_.empty() && !finishing_ && timing_) {
        lock.unlock();
        timing(false);  // an idle sender sleeps
        lock.lock();
    }
    sender_idle_ = true;
    ready_cv_.wait(lock, [this] { return !ready_.empty() || finishing_; });
    sender_idle_ = false;
    if (ready_.empty()) return false;
    std::swap(mine, ready_);
    if (reader_waits_) {
        reader_waits_ = false;
        const uint64_t one = 1;
        if (::write(space_fd_, &one, sizeof one) < 0) {
        }  // the counter is far from full: a write cannot fail
    }
    return true;
}

void Journal::run_sender() {
    JournalBatch mine;
    iovec iov[JournalBatch::kMaxFields];
    while (take(mine)) {
        if (!timing_) timing(true);
        for (size_t i = 0; i < mine.size(); ++i) {
            if (!deliver(iov, mine.fields(i, iov))) {
                timing(false);
                gave_up_.store(true, std::memory_order_release);
                const uint64_t one = 1;
                if (::write(space_fd_, &one, sizeof one) < 0) {
                }  // wakes a reader that waits for room
                return;
            }
            sent_.store(sent_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        mine.clear();
    }
    if (timing_) timing(false);
}

// Sends one record, waiting while the journal takes none; false when a
// stop (or the end of --once) comes first. After a stop it still sends
// what it holds, each send waiting at most the limit, unless the journal
// was already found taking none.
bool Journal::deliver(const iovec *iov, size_t n) {
    for (;;) {
        const std::sig_atomic_t start = ticks;
        int err = 0;
        for (;;) {
            const std::sig_atomic_t before = ticks;
            err = ::sd_journal_sendv(iov, static_cast<int>(n));
            if (err != -EINTR || ticks == before) break;
            if (stalled_.load() && stopping_.load()) break;
            if (ticks - start >= 2) {
                err = -ETIMEDOUT;
                break;
            }
        }
        if (err == 0) {
            if (stalled_.load()) say("the system journal takes records again.");
            stalled_.store(false);
            return true;
        }
        if (!stalled_.load() && !stopping_.load()) say_stalled(err);
        if (stopping_.load() || once_) return false;
        if (err != -ETIMEDOUT) {
            timespec pause{kJournalSendLimitMs / 1000, kJournalSendLimitMs % 1000 * 1000000L};
            ::nanosleep(&pause, nullptr);  // a tick or a stop cuts it short
        }
    }
}

void Journal::say_stalled(int err) {
    stalled_.store(true);
    const size_t held = added_.load(std::memory_order_relaxed) - sent_.load();
    say((err == -ETIMEDOUT
             ? std::string("the system journal took no record within ") +
                   std::to_string(kJournalSendLimitMs) + " ms"
             : std::string("cannot send to the system journal: ") + std::strerror(-err)) +
        ": kez log keeps the " + plural(held, "record", "records") + " it read in hand (at most " +
        std::to_string(kJournalHeld) + ") and leaves the others in the queue (" +
        std::to_string(std::max(queue_->queued(), 0L)) +
        " waiting) until it takes them; the senders lose what does not fit.");
}

void Journal::timing(bool on) {
    set_ticks(on ? kTickMs : 0);
    timing_ = on;
}

}  // namespace kez::tool
