// The log queue "/kezdbgQ" as a collector sees it, and the lock that keeps
// one collector a host.
#pragma once

#include <mqueue.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kez/wire/record.hpp"
#include "record.h"

namespace kez::tool {

inline constexpr const char *kLogQueueName = log::format::kQueueName;
// The attributes with which the library's processes create the queue.
inline constexpr long kLogQueueMaxMsg = log::format::kQueueMaxmsg;
inline constexpr long kLogQueueMsgSize = log::format::kQueueMsgsize;

// The reading end of the log queue.
class LogQueue {
public:
    // Opens "/kezdbgQ" for reading. With |create|, creates it when it does
    // not exist: with the library's attributes, or, where the system refuses
    // a queue that large, with as many messages as it allows (|note| then
    // says so); without, its absence is a Failure. A queue that belongs to a
    // user other than root and this process's own is refused: its owner
    // reads every record. Throws Failure saying why the queue cannot be
    // opened and what to do.
    static LogQueue open(bool create = true);

    LogQueue(LogQueue &&other) noexcept;
    LogQueue &operator=(LogQueue &&) = delete;
    LogQueue(const LogQueue &) = delete;
    ~LogQueue();

    // The descriptor, pollable for input.
    int fd() const { return static_cast<int>(mq_); }
    // True when this open created the queue.
    bool created() const { return created_; }
    long max_messages() const { return maxmsg_; }
    long message_size() const { return msgsize_; }
    // What a person should know about the queue that was created, or empty.
    const std::string &note() const { return note_; }
    // What in the queue's attributes loses records or shows them to others,
    // one sentence a fault with what to do: a mode that lets users other than
    // the owner read it, one that does not let every user post to it, messages
    // shorter than a record, room for fewer messages than the library's
    // (unless |note| said so).
    const std::vector<std::string> &faults() const { return faults_; }

    // How many messages wait on the queue now; -1 when it cannot tell.
    long queued() const;

    // The next queued message without waiting, or nothing when none is queued.
    // Throws Failure when the queue refuses the read.
    std::optional<std::string> receive();
    // The same without a copy: |message| points into the queue's buffer
    // until the next call. False when none is queued.
    bool next(std::string_view &message);

private:
    LogQueue(mqd_t mq, bool created, std::string note);

    mqd_t mq_;
    bool created_;
    long maxmsg_ = 0;
    long msgsize_ = 0;
    std::string note_;
    std::vector<std::string> faults_;
    std::vector<char> buffer_;
};

// The advisory lock that a collector holds while it reads the queue: a
// message goes to one reader only, so a second collector would take records
// from the first. Only a collector takes it (CollectorLock); whoever wants
// to know whether a collector runs asks running_collector(), and whoever
// removes the queue does it through unlink_unless_collected(): no other
// code opens the lock file.
inline constexpr const char *kCollectorLockPath = "/var/run/kez_log.lock";

class CollectorLock {
public:
    // Takes the lock without waiting and writes this process's id into the
    // file. |held()| is false when another process holds it; |holder()| then
    // gives that process's id (0 when unknown: the file does not name a
    // running kez other than init). |holder()| is -1 when the lock could not
    // be tried: the file is absent and may not be created, or it is no
    // regular file (a FIFO or a device is refused without waiting on it).
    static CollectorLock take();

    CollectorLock(CollectorLock &&other) noexcept;
    CollectorLock &operator=(CollectorLock &&) = delete;
    CollectorLock(const CollectorLock &) = delete;
    ~CollectorLock();

    bool held() const { return held_; }
    long holder() const { return holder_; }
    // Why the lock could not be tried, for a person; empty when it could.
    const std::string &problem() const { return problem_; }

private:
    CollectorLock() = default;
    int fd_ = -1;
    bool held_ = false;
    long holder_ = -1;
    std::string problem_;
};

// The process id of the collector that holds the lock, 0 when it holds it
// but its id is unknown, or -1 when no collector holds it. What it says may
// be out of date at once: to remove the queue, use unlink_unless_collected.
long running_collector();

// Removes the log queue's name unless a collector holds the lock; false when
// one does, or when the lock cannot be looked at (taken as held). The lock
// is held from the look until the name is gone, so that no collector starts
// reading the queue in between.
bool unlink_unless_collected();

}  // namespace kez::tool
