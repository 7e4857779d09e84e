// The log queue as the tests, benchmarks and fuzz targets make it. No
// process here can create "/kezdbgQ" at the sink's own size, and an
// existing queue of any size opens with the sink's arguments, so each
// creates a small one first (inside its private IPC namespace).
#pragma once

#include <fcntl.h>
#include <mqueue.h>
#include <time.h>

#include <cerrno>

#include "kez/wire/record.hpp"

namespace kez::test {

// The message-queue byte budget (RLIMIT_MSGQUEUE) is the user's across
// every IPC namespace, so another run of the suite, or any other process of
// the same user, may hold it for a moment: a create that fails with EMFILE
// or ENOMEM is tried again every kQueueRetryStepMs for up to
// kQueueRetryBudgetMs before it counts as failed.
inline constexpr long kQueueRetryBudgetMs = 10'000;
inline constexpr long kQueueRetryStepMs = 20;

// Creates "/kezdbgQ" anew for |messages| messages of |size| bytes (the
// sink's size unless told) and opens it non-blocking with |access|
// (O_RDONLY, O_WRONLY or O_RDWR); -1 on failure, with errno set.
inline mqd_t make_log_queue(long messages = 10, int access = O_RDONLY,
                            long size = log::format::kQueueMsgsize) {
    ::mq_unlink(log::format::kQueueName);
    mq_attr attr{};
    attr.mq_maxmsg = messages;
    attr.mq_msgsize = size;
    for (long waited = 0;; waited += kQueueRetryStepMs) {
        const mqd_t q =
            ::mq_open(log::format::kQueueName, access | O_CREAT | O_NONBLOCK, 0600, &attr);
        if (q != static_cast<mqd_t>(-1) || (errno != EMFILE && errno != ENOMEM) ||
            waited >= kQueueRetryBudgetMs)
            return q;
        const timespec step{0, kQueueRetryStepMs * 1'000'000L};
        ::nanosleep(&step, nullptr);
    }
}

// Closes |q| (unless it is -1) and removes the queue.
inline void drop_log_queue(mqd_t q) {
    if (q != static_cast<mqd_t>(-1)) ::mq_close(q);
    ::mq_unlink(log::format::kQueueName);
}

}  // namespace kez::test
