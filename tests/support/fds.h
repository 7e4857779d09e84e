// The descriptors this process holds open, counted so that a test sees an
// operation give back every one it took.
#pragma once

#include <dirent.h>
#include <unistd.h>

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

}  // namespace kez::test
