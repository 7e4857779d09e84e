// The collector's journal output.
#include "journal.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
// Forwarded records carry their sender's fields, not the collector's source line.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tool.h"

namespace kez::tool {
namespace {

// The time limit counts ticks of half the limit while the collector
// drains: a send that two ticks interrupt has waited at least half the
// limit and at most all of it. One tick alone may fall just before the
// send: that send is tried again.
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

void add(std::vector<std::string> &fields, size_t &n, std::string_view name,
         std::string_view value) {
    if (fields.size() <= n) fields.emplace_back();
    std::string &f = fields[n++];
    f.assign(name);
    f += '=';
    f.append(value);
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

Journal::Journal() {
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
    // The time limit's signal interrupts the send (no SA_RESTART).
    struct sigaction sa {};
    sa.sa_handler = on_tick;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
}

int Journal::send(const Record &r) {
    size_t n = 0;
    std::string value;
    append_text(value, r);
    add(fields_, n, "MESSAGE", value);
    add(fields_, n, "PRIORITY", std::to_string(journal_priority(r)));
    if (!r.program.empty()) add(fields_, n, "SYSLOG_IDENTIFIER", printable(r.program));
    if (r.pid > 0) add(fields_, n, "SYSLOG_PID", std::to_string(r.pid));
    if (!r.level.empty()) add(fields_, n, "KEZ_LEVEL", r.level);
    if (r.repeated != 0) add(fields_, n, "KEZ_REPEATED", std::to_string(r.repeated));
    if (r.lost != 0) add(fields_, n, "KEZ_LOST", std::to_string(r.lost));
    if (!r.timestamp.empty()) add(fields_, n, "KEZ_SENT", sender_time(r));
    if (r.partial) add(fields_, n, "KEZ_PARTIAL", "1");
    if (!r.malformed.empty()) add(fields_, n, "KEZ_MALFORMED", r.malformed);
    iov_.resize(n);
    for (size_t i = 0; i < n; ++i) iov_[i] = {fields_[i].data(), fields_[i].size()};
    const std::sig_atomic_t start = ticks;
    for (;;) {
        std::sig_atomic_t before = ticks;
        int err = ::sd_journal_sendv(iov_.data(), static_cast<int>(n));
        if (err != -EINTR || ticks == before) return err;  // sent, failed, or another signal
        if (ticks - start >= 2) return -ETIMEDOUT;
    }
}

void Journal::timing(bool on) { set_ticks(on ? kTickMs : 0); }

}  // namespace kez::tool
