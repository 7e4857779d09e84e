// The file test: whether a path can be opened for reading.
#include <fcntl.h>

#include <cstdint>

#include "host/host.h"
#include "kez.h"

extern "C" int32_t does_file_exist(const char *path) noexcept {
    if (path == nullptr) return 0;
    // Opened for reading as a stream would be, but without waiting: a FIFO
    // with no writer would hold a blocking open for good. Close-on-exec, so
    // the descriptor never reaches a child that another thread starts
    // meanwhile, and never the process's controlling terminal.
    const int fd = kez::host::gk_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    kez::host::gk_close(fd);
    return 1;
}
