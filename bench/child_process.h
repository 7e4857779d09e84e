// A service under measure in a process of its own: the benchmark program
// itself started again with other arguments, its standard input and output
// on pipes, and its memory as the kernel counts it (/proc/PID/status).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace kez::bench {

class ChildProcess {
public:
    // /proc/self/exe with |args| after its name.
    explicit ChildProcess(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::string self = "/proc/self/exe";
        std::vector<char *> argv = {self.data()};
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    // The end of its input tells it to end; it is waited for.
    ~ChildProcess() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    int input() const { return input_; }
    int output() const { return output_; }

    // |n| bytes of its output, whole; false when it ended first.
    bool read_exactly(void *to, size_t n) const {
        return read_all(output_, static_cast<uint8_t *>(to), n);
    }

    // KiB of its resident set now, and at its peak.
    long rss_kib() const { return status_kib("VmRSS:"); }
    long peak_kib() const { return status_kib("VmHWM:"); }
    // The resident set once it has stopped moving (two readings 100 ms apart
    // within 1% of each other), at most |bound| later.
    long settled_kib(std::chrono::milliseconds bound) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        long last = rss_kib();
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long now = rss_kib();
            if (std::labs(now - last) * 100 <= last) return now;
            last = now;
        }
        return last;
    }

private:
    long status_kib(const char *field) const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string word;
        while (f >> word)
            if (word == field) {
                long v = 0;
                f >> v;
                return v;
            }
        return 0;
    }

    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};

}  // namespace kez::bench
