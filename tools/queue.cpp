// The collector's side of the log queue, and the record format.
#include "queue.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "tool.h"

namespace kez::tool {
namespace {

// A value from /proc/sys/fs/mqueue, or |fallback| when it cannot be read.
long mqueue_limit(const char *name, long fallback) {
    std::ifstream in(std::string("/proc/sys/fs/mqueue/") + name);
    long value = 0;
    if (in >> value && value > 0) return value;
    return fallback;
}

// What the kernel charges against RLIMIT_MSGQUEUE for one message slot of
// |msgsize| bytes, with room for its bookkeeping (message header and tree
// node), rounded up so that the estimate errs on the small side.
long slot_cost(long msgsize) { return msgsize + 128; }

std::string open_failure(int err) {
    std::string why = std::string("cannot open the log queue \"") + kLogQueueName +
                      "\": " + std::strerror(err) + ". ";
    switch (err) {
    case EACCES:
        return why +
               "The queue exists with permissions that do not let this user read it: run "
               "kez log as the queue's owner or as root, or remove the queue (it is "
               "/dev/mqueue/kezdbgQ where the mqueue file system is mounted) so that kez "
               "log creates it anew.";
    case ENOSPC:
        return why +
               "The system's limit on the number of message queues "
               "(/proc/sys/fs/mqueue/queues_max) is reached: remove queues that are no "
               "longer used, or raise the limit as root.";
    case EMFILE:
    case ENOMEM:
        return std::string("cannot create the log queue \"") + kLogQueueName +
               "\": not even a queue of one " + std::to_string(kLogQueueMsgSize) +
               "-byte message fits in what this user may still use of message-queue memory "
               "(RLIMIT_MSGQUEUE, see `ulimit -q`; all of the user's queues share it). "
               "Remove queues that are no longer used, or raise the limit.";
    case ENFILE:
        return why + "The system has run out of open files: close programs, then retry.";
    case ENOSYS:
        return why +
               "This kernel has no POSIX message queues (CONFIG_POSIX_MQUEUE): the "
               "library's processes cannot log on it.";
    case EINVAL:
        return why + "The system refuses a queue of " + std::to_string(kLogQueueMsgSize) +
               "-byte messages (see /proc/sys/fs/mqueue/msgsize_max): raise that limit "
               "as root.";
    default:
        return why + "Check the message-queue limits under /proc/sys/fs/mqueue.";
    }
}

// mq_open with the permission bits taken as they are, not cut by the umask:
// the library's processes of every user post to the queue.
mqd_t open_queue(int flags, long maxmsg) {
    mq_attr attr{};
    attr.mq_maxmsg = maxmsg;
    attr.mq_msgsize = kLogQueueMsgSize;
    mode_t old_mask = ::umask(0);
    mqd_t mq = ::mq_open(kLogQueueName, flags, 0777, &attr);
    int err = errno;
    ::umask(old_mask);
    errno = err;
    return mq;
}

}  // namespace

LogQueue::LogQueue(mqd_t mq, bool created, std::string note)
    : mq_(mq), created_(created), note_(std::move(note)) {
    mq_attr attr{};
    if (::mq_getattr(mq_, &attr) == 0) {
        maxmsg_ = attr.mq_maxmsg;
        msgsize_ = attr.mq_msgsize;
    }
    // Messages are received with a buffer of the queue's own message size, so
    // that a queue made elsewhere with larger messages is read whole too.
    buffer_.resize(static_cast<size_t>(std::max(msgsize_, kLogQueueMsgSize)));
}

LogQueue::LogQueue(LogQueue &&other) noexcept
    : mq_(other.mq_),
      created_(other.created_),
      maxmsg_(other.maxmsg_),
      msgsize_(other.msgsize_),
      note_(std::move(other.note_)),
      buffer_(std::move(other.buffer_)) {
    other.mq_ = static_cast<mqd_t>(-1);
}

LogQueue::~LogQueue() {
    if (mq_ != static_cast<mqd_t>(-1)) ::mq_close(mq_);
}

LogQueue LogQueue::open() {
    const int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    const int create_flags = read_flags | O_CREAT | O_EXCL;
    // The queue may be created or removed by others between the calls; a
    // few rounds settle that.
    for (int round = 0; round < 5; ++round) {
        mqd_t mq = ::mq_open(kLogQueueName, read_flags);
        if (mq != static_cast<mqd_t>(-1)) return LogQueue(mq, false, "");
        if (errno != ENOENT) throw Failure(open_failure(errno));

        mq = open_queue(create_flags, kLogQueueMaxMsg);
        if (mq != static_cast<mqd_t>(-1)) return LogQueue(mq, true, "");
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != EMFILE && errno != ENOMEM)
            throw Failure(open_failure(errno));

        // The system does not allow the full queue: as many messages as the
        // per-queue maximum and the user's budget leave room for.
        int first_err = errno;
        long msg_max = mqueue_limit("msg_max", 10);
        long msgsize_max = mqueue_limit("msgsize_max", 8192);
        if (msgsize_max < kLogQueueMsgSize) throw Failure(open_failure(EINVAL));
        rlimit budget{};
        long n = std::min(kLogQueueMaxMsg, msg_max);
        if (::getrlimit(RLIMIT_MSGQUEUE, &budget) == 0 && budget.rlim_cur != RLIM_INFINITY) {
            long fits = static_cast<long>(budget.rlim_cur / slot_cost(kLogQueueMsgSize));
            n = std::min(n, fits);
        }
        // Not even one slot in the budget: as the kernel would refuse it.
        int err = n >= 1 ? first_err : EMFILE;
        while (n >= 1) {
            mq = open_queue(create_flags, n);
            if (mq != static_cast<mqd_t>(-1)) break;
            err = errno;
            if (err == EEXIST) break;
            if (err == EMFILE || err == ENOMEM) {
                n /= 2;  // the budget is partly used by other queues
            } else if (err == EINVAL) {
                --n;
            } else {
                throw Failure(open_failure(err));
            }
        }
        if (mq == static_cast<mqd_t>(-1)) {
            if (err == EEXIST) continue;
            throw Failure(open_failure(err));
        }
        std::string note = std::string("created the log queue \"") + kLogQueueName +
                           "\" with room for " + std::to_string(n) + " messages of " +
                           std::to_string(kLogQueueMsgSize) + " bytes instead of " +
                           std::to_string(kLogQueueMaxMsg) +
                           ": this system allows no more (fs.mqueue.msg_max is " +
                           std::to_string(msg_max) + ", RLIMIT_MSGQUEUE " +
                           (budget.rlim_cur == RLIM_INFINITY
                                ? std::string("unlimited")
                                : std::to_string(budget.rlim_cur) + " bytes") +
                           "); while " + std::to_string(n) +
                           " records wait unread, further records are lost.";
        return LogQueue(mq, true, std::move(note));
    }
    throw Failure(std::string("cannot open the log queue \"") + kLogQueueName +
                  "\": it keeps being created and removed by other processes; retry.");
}

std::optional<std::string> LogQueue::receive() {
    for (;;) {
        ssize_t n = ::mq_receive(mq_, buffer_.data(), buffer_.size(), nullptr);
        if (n >= 0) return std::string(buffer_.data(), static_cast<size_t>(n));
        if (errno == EAGAIN) return std::nullopt;
        if (errno == EINTR) continue;
        throw Failure(std::string("cannot read the log queue \"") + kLogQueueName +
                      "\": " + std::strerror(errno));
    }
}

void LogQueue::unlink() { ::mq_unlink(kLogQueueName); }

// ---------------------------------------------------------------------------
// Records

namespace {

constexpr std::string_view kRepeatNotice = ".....\n\n****** Above message is repeated ";
// The notice is written at this byte of the repeated record.
constexpr size_t kRepeatNoticeAt = 60;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the timestamp at the start of |s| ("%Y-%m-%d %H:%M:%S" and
// ".<microseconds>Z"), or 0 when |s| does not start with one.
size_t timestamp_length(std::string_view s) {
    static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd.";
    if (s.size() < shape.size() + 2) return 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !is_digit(s[i]) : s[i] != shape[i]) return 0;
    }
    size_t i = shape.size();
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i]) && digits < 6) ++i, ++digits;
    if (digits == 0 || i >= s.size() || s[i] != 'Z') return 0;
    return i + 1;
}

// Fills the level line's fields from |line| ("[LEVEL] program: [pid] text").
void parse_level_line(std::string_view line, Record &r) {
    static constexpr std::string_view tags[] = {"ALL", "INFO", "WARN", "ERR", "HB"};
    for (std::string_view tag : tags) {
        if (line.size() < tag.size() + 3 || line[0] != '[' ||
            line.substr(1, tag.size()) != tag || line.substr(tag.size() + 1, 2) != "] ")
            continue;
        std::string_view rest = line.substr(tag.size() + 3);
        // The program name ends at the first ": [digits] ".
        for (size_t at = rest.find(": ["); at != std::string_view::npos;
             at = rest.find(": [", at + 1)) {
            size_t d = at + 3;
            size_t end = d;
            while (end < rest.size() && is_digit(rest[end]) && end - d < 10) ++end;
            if (end == d || end >= rest.size() || rest[end] != ']') continue;
            r.level = std::string(tag);
            r.program = std::string(rest.substr(0, at));
            r.pid = std::stol(std::string(rest.substr(d, end - d)));
            std::string_view text = rest.substr(end + 1);
            if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
            r.text = std::string(text);
            return;
        }
    }
    r.text = std::string(line);
}

}  // namespace

Record parse_record(std::string_view message) {
    Record r;
    r.raw = std::string(message);
    std::string_view body = message;
    if (body.size() > kRepeatNoticeAt &&
        body.substr(kRepeatNoticeAt, kRepeatNotice.size()) == kRepeatNotice) {
        // A repeat notice: the first 60 bytes of the repeated record (up to
        // its terminator, when it was shorter), then the count.
        std::string_view count = body.substr(kRepeatNoticeAt + kRepeatNotice.size());
        long repeated = 0;
        for (size_t i = 0; i < count.size() && is_digit(count[i]) && repeated < 1000000000; ++i)
            repeated = repeated * 10 + (count[i] - '0');
        r.repeated = static_cast<int>(std::max(repeated, 1L));
        body = body.substr(0, kRepeatNoticeAt);
        body = body.substr(0, body.find('\0'));
    }
    size_t ts = timestamp_length(body);
    r.timestamp = std::string(body.substr(0, ts));
    body.remove_prefix(ts);
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    parse_level_line(body, r);
    return r;
}

unsigned level_bit(const Record &record) {
    if (record.level == "ERR") return kLevelErr;
    if (record.level == "WARN") return kLevelWarn;
    if (record.level == "INFO") return kLevelInfo;
    if (record.level == "ALL") return kLevelAll;
    if (record.level == "HB") return kLevelHb;
    return kLevelNone;
}

bool RecordFilter::matches(const Record &record) const {
    if ((levels & level_bit(record)) == 0) return false;
    if (!program.empty() && record.program != program) return false;
    if (!pids.empty() && std::find(pids.begin(), pids.end(), record.pid) == pids.end())
        return false;
    return true;
}

unsigned parse_level(const std::string &word) {
    if (word == "err") return kLevelErr;
    if (word == "warn") return kLevelErr | kLevelWarn;
    if (word == "info") return kLevelErr | kLevelWarn | kLevelInfo;
    if (word == "all") return kLevelErr | kLevelWarn | kLevelInfo | kLevelAll;
    if (word == "hb") return kLevelHb;
    throw UsageError("unknown level '" + word + "': use err, warn, info, all or hb");
}

std::string printable(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\t') {
            out += '\t';
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A whole UTF-8 sequence passes, except the C1 controls
            // (U+0080 to U+009F); any other high byte is escaped.
            size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            bool whole = len > 0 && i + len <= s.size();
            uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
            for (size_t k = 1; whole && k < len; ++k) {
                auto cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xC0) != 0x80) whole = false;
                cp = (cp << 6) | (cc & 0x3F);
            }
            if (whole) {
                bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
                bool bad = overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
                           (cp >= 0x80 && cp <= 0x9F);
                whole = !bad;
            }
            if (whole) {
                out.append(s.substr(i, len));
                i += len;
            } else {
                escape(c);
                ++i;
            }
        }
    }
    return out;
}

std::string render_record(const Record &record) {
    if (record.repeated == 0) {
        std::string_view raw = record.raw;
        while (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
        return printable(raw);
    }
    std::string head = record.raw.substr(0, std::min(record.raw.size(), kRepeatNoticeAt));
    head = head.substr(0, head.find('\0'));
    while (!head.empty() && head.back() == '\n') head.pop_back();
    return printable(head) + "..... ****** Above message is repeated " +
           std::to_string(record.repeated) + " times ******";
}

}  // namespace kez::tool
