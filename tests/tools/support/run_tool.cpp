/*
 * Starts programs with fork and execv and collects their output through pipes. run_program handles
 * the child's input and both outputs in one poll loop, then reaps it and returns the whole result.
 * RunningTool leaves the child running and hands out lines, buffering what it read beyond them,
 * until stop() ends the child and returns the rest. A failed pipe or fork throws, while a failed
 * execv shows as exit status 127.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kez::test {
namespace {

// The entries point into the strings of program and args, so both must outlive the array.
std::vector<char *> argv_of(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

void must(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// The field that does not apply keeps its default: exit 3 gives exit_status 3 and signal 0, death
// by SIGTERM gives -1 and 15.
void fill(ToolResult &r, int status) {
    if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

std::string temp_path(const std::string &name) {
    return ::testing::TempDir() + name + "." + std::to_string(::getpid());
}

ToolResult run_tool(const std::vector<std::string> &args, const std::string &input,
                    const std::function<void()> &in_child) {
    return run_program(KEZ_TOOL_PATH, args, input, in_child);
}

ToolResult run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &input, const std::function<void()> &in_child) {
    int in[2], out[2], err[2];
    // Close-on-exec drops these descriptors in the new program, while the dup2 copies on 0, 1 and
    // 2 stay open. Without it the child would hold the write end of its own input and never see
    // its end.
    must(
        ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0,
        "pipe");
    std::vector<char *> argv = argv_of(program, args);
    pid_t pid = ::fork();
    must(pid >= 0, "fork");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // After the redirection, so its output is captured too, and before execv, so environment
        // changes reach the program.
        if (in_child) in_child();
        ::execv(argv[0], argv.data());
        std::perror("execv");
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::signal(SIGPIPE, SIG_IGN);

    ToolResult r;
    size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    // An output ends only once all its write ends are closed, hence the parent's closing of its
    // own copies above.
    int open_outputs = 2;
    while (open_outputs > 0 || in_fd >= 0) {
        // poll ignores a negative descriptor, so a stream that ended keeps its slot as -1.
        pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        int n = ::poll(p, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        must(n > 0, "poll");
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(p[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (in_fd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in_fd, input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            // A failed write, such as EPIPE from a child that no longer reads, just ends the
            // input, as SIGPIPE is ignored above.
            if (put < 0 || written == input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fill(r, status);
    return r;
}

RunningTool::RunningTool(const std::vector<std::string> &args) : RunningTool(KEZ_TOOL_PATH, args) {}

RunningTool::RunningTool(const std::string &program, const std::vector<std::string> &args) {
    int out[2], err[2];
    must(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
    std::vector<char *> argv = argv_of(program, args);
    pid_ = ::fork();
    must(pid_ >= 0, "fork");
    if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

RunningTool::~RunningTool() {
    // stop() sets pid_ to -1, so a process already reaped is not signalled again.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

namespace {

// Reads only when no whole line is buffered: if one read brings ab, a newline and cd, it returns
// ab and keeps cd for the next call.
std::string next_line(int fd, std::string &pending) {
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return line;
        }
        char buf[4096];
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::string();
        pending.append(buf, static_cast<size_t>(got));
    }
}

}  // namespace

std::string RunningTool::read_line() { return next_line(out_, pending_); }

std::string RunningTool::read_err_line() { return next_line(err_, pending_err_); }

ToolResult RunningTool::stop(int sig) {
    ToolResult r;
    ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    fill(r, status);
    // Starts with text read but not yet handed out, such as an unfinished last line; lines already
    // returned are not repeated.
    r.out = pending_;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(out_, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(got));
    r.err = pending_err_;
    while ((got = ::read(err_, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(got));
    return r;
}

}  // namespace kez::test
