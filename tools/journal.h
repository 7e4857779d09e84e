// The system journal as the collector's output: each record through
// libsystemd, with a time limit on each send.
#pragma once

#include <sys/uio.h>

#include <string>
#include <vector>

#include "record.h"

namespace kez::tool {

// Where libsystemd sends journal entries.
inline constexpr const char *kJournalSocket = "/run/systemd/journal/socket";
// The longest a send waits for the journal to take a record.
inline constexpr int kJournalSendLimitMs = 1000;

class Journal {
public:
    // Checks that a journal listens at its socket, so that no record is taken
    // from the queue that cannot be delivered; throws Failure saying why not.
    Journal();

    // Sends |r| with its fields, each taken from the record escaped as the
    // other formats show it. 0, or a negative errno: -ETIMEDOUT when the
    // journal took nothing within kJournalSendLimitMs, -EINTR when a signal
    // other than the time limit's came first.
    int send(const Record &r);

    // The time limit's clock, on while records are sent and off while the
    // collector waits for the queue, so that an idle collector sleeps.
    void timing(bool on);

private:
    std::vector<std::string> fields_;
    std::vector<iovec> iov_;
};

// The record's priority in the journal: syslog's err, warning, info, debug.
int journal_priority(const Record &r);

}  // namespace kez::tool
