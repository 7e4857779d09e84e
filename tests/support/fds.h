// The descriptors this process holds open, counted so that a test sees an
// operation give back every one it took.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_queue.h"

namespace kez::test {

// Open descriptors of the process, the log queue's left out (the sink
// closes and reopens it as posts fail, which is its documented way); -1
// when /proc/self/fd cannot be read.
inline int open_fds() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    const int own = ::dirfd(dir);
    int count = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::strcmp(target, log::format::kQueueName) == 0)
            continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}

// Lets this process open descriptor number |fd|: raises its soft limit of
// descriptors (RLIMIT_NOFILE; 1024 for a login session of a stock Debian)
// up to the hard limit where it is lower. "" when |fd| may be opened, else
// why not.
inline std::string allow_descriptor(int fd) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return std::string("getrlimit: ") + std::strerror(errno);
    const rlim_t need = static_cast<rlim_t>(fd) + 1;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need)
            return "the hard limit of descriptors (ulimit -Hn) is " + std::to_string(lim.rlim_max) +
                   ", below descriptor " + std::to_string(fd);
        lim.rlim_cur = need;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            return std::string("setrlimit: ") + std::strerror(errno);
    }
    return "";
}

}  // namespace kez::test
