// The system journal as the collector's output: each record through
// libsystemd from a sending thread of its own, with a time limit on each
// send, while the collector's main thread reads the queue.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue.h"
#include "record.h"

namespace kez::tool {

// Where libsystemd sends journal entries.
inline constexpr const char *kJournalSocket = "/run/systemd/journal/socket";
// The longest a send waits for the journal to take a record.
inline constexpr int kJournalSendLimitMs = 1000;
// The most records read from the queue and not yet in the journal: while
// the journal takes none, the collector reads no more than these.
inline constexpr size_t kJournalHeld = 128;

// Records rendered for the journal: each a run of "NAME=value" fields,
// all in one buffer that keeps its room from one batch to the next.
class JournalBatch {
public:
    // Adds |r| with its fields, each taken from the record escaped as the
    // other formats show it.
    void add(const Record &r);
    // Adds every record of |other|.
    void append(const JournalBatch &other);
    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    void clear();
    // Points |iov| (room for kMaxFields) at the fields of record |i|; how many.
    size_t fields(size_t i, iovec *iov) const;

    static constexpr size_t kMaxFields = 10;

private:
    void field(std::string_view name, std::string_view value);
    void number(std::string_view name, long value);
    void number(std::string_view name, uint64_t value);
    void end_field() { ends_.push_back(static_cast<uint32_t>(bytes_.size())); }

    std::string bytes_;
    std::vector<uint32_t> ends_;     // where each field ends in bytes_
    std::vector<uint32_t> records_;  // where each record's fields end in ends_
};

class Journal {
public:
    // Checks that a journal listens at its socket, so that no record is taken
    // from the queue that cannot be delivered; throws Failure saying why not.
    // Keeps the time limit's signal from the calling thread, so that it
    // reaches the sending thread only.
    Journal();
    ~Journal() { finish(true); }
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // Starts the sending thread. |queue| says how many records wait, for what
    // the collector says of a journal that takes none; with |once|, a send
    // that times out ends the sending.
    void start(const LogQueue &queue, bool once);

    // Adds |r| to the records to hand to the sending thread.
    void add(const Record &r);
    // Hands over what was added once a few records have gathered, or all of
    // it with |all|. False when the records in hand are at kJournalHeld (or
    // the sending ended): wait for space_fd() and try again.
    bool hand_over(bool all);
    // Readable once the sending thread took records after a false
    // hand_over, or gave up.
    int space_fd() const { return space_fd_; }
    // True once the sending thread gave up: a stop, or the end of --once,
    // came while the journal took no record.
    bool gave_up() const { return gave_up_.load(std::memory_order_acquire); }

    // Ends the sending thread once it sent what it holds, or, with |stop|,
    // as soon as the journal does not take a record. The records read from
    // the queue that were not delivered.
    size_t finish(bool stop);

private:
    void run_sender();
    bool take(JournalBatch &mine);
    bool deliver(const iovec *iov, size_t n);
    void say_stalled(int err);
    void timing(bool on);

    int space_fd_ = -1;
    const LogQueue *queue_ = nullptr;
    bool once_ = false;
    JournalBatch fill_;    // the reading thread's, not yet handed over
    bool waited_ = false;  // the reading thread's: space_fd_ may be readable
    // Shared with the sending thread, under mutex_:
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    JournalBatch ready_;
    bool sender_idle_ = false;
    bool reader_waits_ = false;
    bool finishing_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> gave_up_{false};
    // Counted by one thread each, read when the journal takes none.
    alignas(64) std::atomic<size_t> added_{0};
    alignas(64) std::atomic<size_t> sent_{0};
    // Set by the sending thread when the journal took no record in time.
    std::atomic<bool> stalled_{false};
    bool timing_ = false;  // the sending thread's
    std::thread sender_;
};

// The record's priority in the journal: syslog's err, warning, info, debug.
int journal_priority(const Record &r);

// Says |text| on standard error as the collector's ("kez log: ..."), one
// line at a time from any thread.
void say(const std::string &text);

}  // namespace kez::tool
