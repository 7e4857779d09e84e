// What the TLS cases share: the certificates (made by make-certs beside this
// file, once per test program, in a folder of its own), and programs run as
// peers (openssl s_client and s_server) with their input and output on pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace tls_test {

using kez::test::Bytes;

// The folder of the certificates, made on first use; empty when make-certs
// failed.
inline const std::string &certs() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kez-tls-certs-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return std::string();
        const std::string d = tmpl;
        const std::string command = std::string(KEZ_MAKE_CERTS) + " " + d;
        if (std::system(command.c_str()) != 0) return std::string();
        return d;
    }();
    return dir;
}
inline std::string cert(const std::string &name) { return certs() + "/" + name + ".pem"; }
inline std::string key(const std::string &name) { return certs() + "/" + name + ".key"; }

// A program running beside the case, its standard input and output on pipes;
// killed and reaped when it goes.
class program {
public:
    explicit program(const std::vector<std::string> &argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~program() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    program(const program &) = delete;
    program &operator=(const program &) = delete;

    bool started() const { return pid_ > 0; }
    bool write(const Bytes &b) {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(in_, b.data() + done, b.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    // Output until |done| says enough, the output ends, or |timeout| passes.
    template <typename Done>
    Bytes read_until(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done(output_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t buffer[65536];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            output_.insert(output_.end(), buffer, buffer + n);
        }
        return output_;
    }
    Bytes read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return read_until([](const Bytes &) { return false; }, timeout);
    }
    // The exit status, waiting at most |timeout|; -1 when it has not ended.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    Bytes output_;
};

// True when |haystack| holds |needle|.
inline bool contains(const Bytes &haystack, const Bytes &needle) {
    if (needle.empty()) return true;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<long>(i)))
            return true;
    return false;
}
inline bool contains(const Bytes &haystack, const std::string &needle) {
    return contains(haystack, Bytes(needle.begin(), needle.end()));
}

}  // namespace tls_test
