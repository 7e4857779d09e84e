// The collector's side of the log queue, and its lock.
#include "queue.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
    case ENFILE: return why + "The system has run out of open files: close programs, then retry.";
    case ENOSYS:
        return why +
               "This kernel has no POSIX message queues (CONFIG_POSIX_MQUEUE): the "
               "library's processes cannot log on it.";
    case EINVAL:
        return why + "The system refuses a queue of " + std::to_string(kLogQueueMsgSize) +
               "-byte messages (see /proc/sys/fs/mqueue/msgsize_max): raise that limit "
               "as root.";
    default: return why + "Check the message-queue limits under /proc/sys/fs/mqueue.";
    }
}

// mq_open with the permission bits taken as they are, not cut by the umask:
// the library's processes of every user post to the queue.
mqd_t open_queue(int flags, long maxmsg) {
    mq_attr attr{};
    attr.mq_maxmsg = maxmsg;
    attr.mq_msgsize = kLogQueueMsgSize;
    mode_t old_mask = ::umask(0);
    mqd_t mq = ::mq_open(kLogQueueName, flags, log::format::kQueueMode, &attr);
    int err = errno;
    ::umask(old_mask);
    errno = err;
    return mq;
}

// Creates the queue with as many messages as the per-queue maximum and the
// user's byte budget leave room for, when the system refused the library's
// 2000 (|refused| is why). Returns -1 with errno EEXIST when another process
// created it meanwhile; throws Failure when not even one message fits.
// |note| says what was created and why it is smaller.
mqd_t create_largest_queue(int flags, int refused, std::string &note) {
    long msg_max = mqueue_limit("msg_max", 10);
    long msgsize_max = mqueue_limit("msgsize_max", 8192);
    if (msgsize_max < kLogQueueMsgSize) throw Failure(open_failure(EINVAL));
    rlimit budget{};
    long n = std::min(kLogQueueMaxMsg, msg_max);
    if (::getrlimit(RLIMIT_MSGQUEUE, &budget) == 0 && budget.rlim_cur != RLIM_INFINITY)
        n = std::min(n, static_cast<long>(budget.rlim_cur / slot_cost(kLogQueueMsgSize)));
    // Not even one slot in the budget: as the kernel would refuse it.
    int err = n >= 1 ? refused : EMFILE;
    mqd_t mq = static_cast<mqd_t>(-1);
    while (n >= 1) {
        mq = open_queue(flags, n);
        if (mq != static_cast<mqd_t>(-1)) break;
        err = errno;
        if (err == EEXIST) return mq;
        if (err == EMFILE || err == ENOMEM) {
            n /= 2;  // the budget is partly used by other queues
        } else if (err != EINVAL) {
            throw Failure(open_failure(err));
        } else {
            --n;
        }
    }
    if (mq == static_cast<mqd_t>(-1)) throw Failure(open_failure(err));
    note = std::string("created the log queue \"") + kLogQueueName + "\" with room for " +
           std::to_string(n) + " messages of " + std::to_string(kLogQueueMsgSize) +
           " bytes instead of " + std::to_string(kLogQueueMaxMsg) +
           ": this system allows no more (fs.mqueue.msg_max is " + std::to_string(msg_max) +
           ", RLIMIT_MSGQUEUE " +
           (budget.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                             : std::to_string(budget.rlim_cur) + " bytes") +
           "); while " + std::to_string(n) + " records wait unread, further records are lost.";
    return mq;
}

// What in an open queue's attributes loses records; |capacity| asks about
// the number of messages too, of which |waiting| are in it. |st| is the
// queue's file, as fstat gives it.
std::vector<std::string> attribute_faults(long maxmsg, long msgsize, bool capacity, long waiting,
                                          const struct stat *st) {
    std::vector<std::string> faults;
    const std::string queue = std::string("the log queue \"") + kLogQueueName + "\"";
    char mode[8] = {};
    if (st != nullptr)
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
    if (st != nullptr && (st->st_mode & (S_IRGRP | S_IROTH)) != 0)
        faults.push_back(queue + " has mode " + mode + ": users other than its owner (uid " +
                         std::to_string(st->st_uid) +
                         ") can read the records of every process and take them from the "
                         "collector. As its owner or root, let only the owner read it (chmod go-r "
                         "/dev/mqueue/kezdbgQ where the mqueue file system is mounted), or remove "
                         "it while no process of the library runs and start kez log first: it "
                         "creates the queue anew, with mode 0622.");
    if (st != nullptr && (st->st_mode & S_IWOTH) == 0) {
        std::string allowed = "its owner (uid " + std::to_string(st->st_uid) + ")";
        if (st->st_mode & S_IWGRP)
            allowed += " or its group (gid " + std::to_string(st->st_gid) + ")";
        faults.push_back(queue + " has mode " + mode +
                         ": the library's processes of users other than " + allowed +
                         " cannot post to it, and lose every record they log. As its owner or "
                         "root, let every user post to it (chmod a+w /dev/mqueue/kezdbgQ where the "
                         "mqueue file system is mounted), or remove it while no process of the "
                         "library runs and start kez log first: it creates the queue anew, with "
                         "mode 0622.");
    }
    if (msgsize < kLogQueueMsgSize)
        faults.push_back(queue + " takes messages of at most " + std::to_string(msgsize) +
                         " bytes, not " + std::to_string(kLogQueueMsgSize) +
                         ": the library's processes lose every record longer than that, and "
                         "each loss makes them reopen the queue. It was created so by another "
                         "program: remove it (/dev/mqueue/kezdbgQ where the mqueue file system is "
                         "mounted) while no process of the library runs, and start kez log "
                         "first: it creates the queue anew.");
    if (capacity && maxmsg < kLogQueueMaxMsg) {
        std::string fault = queue + " holds at most " + std::to_string(maxmsg) +
                            " messages, not the library's " + std::to_string(kLogQueueMaxMsg) +
                            ": while that many records wait unread, further records are lost. "
                            "fs.mqueue.msg_max and the creator's RLIMIT_MSGQUEUE bound a new "
                            "queue: raise the collector's with LimitMSGQUEUE= in its unit "
                            "(kez-log.service sets it), or `ulimit -q` in the shell that starts "
                            "it, and fs.mqueue.msg_max as root (/etc/sysctl.d/60-kez.conf).";
        // A queue made before the host's limit was raised keeps its size.
        const long allowed = std::min(kLogQueueMaxMsg, mqueue_limit("msg_max", 10));
        if (allowed > maxmsg && waiting == 0)
            fault += " This host now allows " + std::to_string(allowed) +
                     " messages a queue, and nothing waits in it: remove it and restart the "
                     "collector, which creates it anew (sudo rm /dev/mqueue/kezdbgQ && sudo "
                     "systemctl restart kez-log.service).";
        faults.push_back(fault);
    }
    return faults;
}

// The name of the user |uid|, or its number alone when it has none.
std::string user_text(uid_t uid) {
    std::string text = "uid " + std::to_string(uid);
    passwd pw{}, *found = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        text += " (" + std::string(found->pw_name) + ")";
    return text;
}

// Refuses a queue that a user other than root and this collector's own
// created: its owner may read, and take, every record of the stack, root's
// too, and can change its mode back whenever it likes. Closes |mq| then.
void check_owner(mqd_t mq) {
    struct stat st {};
    if (::fstat(static_cast<int>(mq), &st) != 0) return;  // not a file here: nothing to tell
    if (st.st_uid == 0 || st.st_uid == ::geteuid()) return;
    ::mq_close(mq);
    throw Failure(std::string("the log queue \"") + kLogQueueName + "\" belongs to " +
                  user_text(st.st_uid) + ", neither root nor the user this collector runs as (" +
                  user_text(::geteuid()) +
                  "): that user can read every record the library's processes post, and take "
                  "them, so kez log does not collect from it. As root, remove it (sudo rm "
                  "/dev/mqueue/kezdbgQ where the mqueue file system is mounted) and start the "
                  "collector's unit (sudo systemctl restart kez-log.service), which creates it "
                  "anew before the stack starts.");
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
    // A queue's descriptor is a file descriptor on Linux; its mode is the
    // queue's permission bits.
    struct stat st {};
    const bool stated = ::fstat(static_cast<int>(mq_), &st) == 0;
    faults_ =
        attribute_faults(maxmsg_, msgsize_, note_.empty(), attr.mq_curmsgs, stated ? &st : nullptr);
}

LogQueue::LogQueue(LogQueue &&other) noexcept
    : mq_(other.mq_),
      created_(other.created_),
      maxmsg_(other.maxmsg_),
      msgsize_(other.msgsize_),
      note_(std::move(other.note_)),
      faults_(std::move(other.faults_)),
      buffer_(std::move(other.buffer_)) {
    other.mq_ = static_cast<mqd_t>(-1);
}

LogQueue::~LogQueue() {
    if (mq_ != static_cast<mqd_t>(-1)) ::mq_close(mq_);
}

LogQueue LogQueue::open(bool create) {
    const int read_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // The queue may be created or removed by others between the calls; a
    // few rounds settle that.
    for (int round = 0; round < 5; ++round) {
        mqd_t mq = ::mq_open(kLogQueueName, read_flags);
        if (mq != static_cast<mqd_t>(-1)) {
            check_owner(mq);
            return LogQueue(mq, false, "");
        }
        if (errno != ENOENT) throw Failure(open_failure(errno));
        if (!create)
            throw Failure(std::string("there is no log queue \"") + kLogQueueName +
                          "\" on this host: no process of the library has logged since it "
                          "started, and no collector runs. --once creates none, so that the "
                          "queue is made by the collector (kez-log.service), at its size and "
                          "with its owner; start that, or run kez log without --once.");

        mq = open_queue(read_flags | O_CREAT | O_EXCL, kLogQueueMaxMsg);
        if (mq != static_cast<mqd_t>(-1)) return LogQueue(mq, true, "");
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != EMFILE && errno != ENOMEM)
            throw Failure(open_failure(errno));
        std::string note;
        mq = create_largest_queue(read_flags | O_CREAT | O_EXCL, errno, note);
        if (mq != static_cast<mqd_t>(-1)) return LogQueue(mq, true, std::move(note));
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

bool LogQueue::next(std::string_view &message) {
    for (;;) {
        ssize_t n = ::mq_receive(mq_, buffer_.data(), buffer_.size(), nullptr);
        if (n >= 0) {
            message = std::string_view(buffer_.data(), static_cast<size_t>(n));
            return true;
        }
        if (errno == EAGAIN) return false;
        if (errno == EINTR) continue;
        throw Failure(std::string("cannot read the log queue \"") + kLogQueueName +
                      "\": " + std::strerror(errno));
    }
}

long LogQueue::queued() const {
    mq_attr attr{};
    return ::mq_getattr(mq_, &attr) == 0 ? attr.mq_curmsgs : -1;
}

// ---------------------------------------------------------------------------
// The collector's lock

namespace {

// True when the process |pid| runs the kez tool.
bool runs_kez(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "kez";
}

// The process id written in the lock file, 0 when it names none that can
// be trusted: the number must be the whole of the file (a newline aside),
// above 1, and name this process or a running kez.
long pid_in(int fd) {
    char buf[24] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    std::string_view text(buf, static_cast<size_t>(n));
    if (text.back() == '\n') text.remove_suffix(1);
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    long pid = std::stol(std::string(text));
    if (pid <= 1 || pid > 2147483647L) return 0;
    return pid == ::getpid() || runs_kez(pid) ? pid : 0;
}

// Opens the lock file as |flags| say, without following a link and without
// waiting on a FIFO; -1 when it cannot be, or is no regular file (errno
// EINVAL then).
int open_lock_file(int flags) {
    int fd = ::open(kCollectorLockPath, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) return fd;
    ::close(fd);
    errno = EINVAL;
    return -1;
}

}  // namespace

CollectorLock CollectorLock::take() {
    CollectorLock lock;
    lock.fd_ = open_lock_file(O_RDWR | O_CREAT);
    // A collector of another user may read the queue too: it takes the lock
    // through a descriptor for reading, which flock needs no more than.
    if (lock.fd_ < 0 && errno != EINVAL) lock.fd_ = open_lock_file(O_RDONLY);
    if (lock.fd_ < 0 && errno == EINVAL)
        lock.problem_ = std::string(kCollectorLockPath) +
                        " is no regular file, so no collector can take the lock: remove it as "
                        "root; until then kez log cannot tell whether another collector runs.";
    if (lock.fd_ < 0) return lock;
    if (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
        lock.holder_ = pid_in(lock.fd_);
        return lock;
    }
    lock.held_ = true;
    lock.holder_ = ::getpid();
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock.fd_, 0) == 0) {
        ssize_t put = ::pwrite(lock.fd_, pid.data(), pid.size(), 0);
        (void)put;  // a descriptor for reading only: the id stays unknown
    }
    return lock;
}

CollectorLock::CollectorLock(CollectorLock &&other) noexcept
    : fd_(other.fd_),
      held_(other.held_),
      holder_(other.holder_),
      problem_(std::move(other.problem_)) {
    other.fd_ = -1;
}

CollectorLock::~CollectorLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The lock file, opened to look at the lock; -1 with errno when it cannot be.
int open_to_look() { return open_lock_file(O_RDONLY); }

}  // namespace

long running_collector() {
    int fd = open_to_look();
    if (fd < 0) return -1;
    long holder = -1;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
        holder = pid_in(fd);
    else
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return holder;
}

bool unlink_unless_collected() {
    int fd = open_to_look();
    if (fd < 0 && errno != ENOENT) return false;
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    ::mq_unlink(kLogQueueName);
    if (fd >= 0) ::close(fd);
    return true;
}

}  // namespace kez::tool
