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
#include <functional>
#include <future>
#include <kez/tls.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kez_test.h"
#include "peer.h"
#include "wire.h"

namespace tls_test {

using kez::test::Bytes;

// The folder of the certificates, made on first use; empty when make-certs
// failed.
inline const std::string &certs() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/kez-tls-certs-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return std::string();
        std::string d = tmpl;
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
class Program {
public:
    explicit Program(const std::vector<std::string> &argv,
                     const std::function<void()> &in_child = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            if (in_child) in_child();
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
    ~Program() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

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
    // Sends |sig| and waits for the end: the exit status, -1 when none came.
    int stop(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
        return wait();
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

// The command line of openssl's own client to the service on |port| of
// 127.0.0.1, checking its certificate against the tests' CA and the name
// "kez-service", with |extra| options after.
inline std::vector<std::string> s_client(uint16_t port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl",
                                     "s_client",
                                     "-quiet",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-CAfile",
                                     cert("ca"),
                                     "-verify_return_error",
                                     "-verify_hostname",
                                     "kez-service"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

inline kez_status_t status_of(const std::error_code &e) {
    return e ? static_cast<kez_status_t>(e.value()) : kez_status_t{KEZ_SUCCESS};
}

inline kez::tls::settings service_settings(kez::tls::peer_rule rule = {}) {
    kez::tls::settings s;
    s.certificate = cert("service");
    s.key = key("service");
    s.ca = cert("ca");
    s.admit = std::move(rule);
    return s;
}

inline kez::tls::settings client_settings(const std::string &who = "client",
                                          const std::string &peer_name = "kez-service") {
    kez::tls::settings s;
    s.certificate = cert(who);
    s.key = key(who);
    s.ca = cert("ca");
    s.peer_name = peer_name;
    return s;
}

inline kez::tls::context make(kez::tls::role r, const kez::tls::settings &s) {
    auto c = kez::tls::context::make(r, s);
    EXPECT_FALSE(c.error) << c.error.message();
    return std::move(c.value);
}

// A connected pair over loopback TCP, the handshake made on both ends.
struct Pair {
    int listener = -1, client_fd = -1, service_fd = -1;
    uint16_t port = 0;
    kez::tls::channel client, service;
    kez_status_t client_status = 0, service_status = 0;
    std::string service_why;

    explicit Pair(kez::tls::settings service_s = service_settings(),
                  kez::tls::settings client_s = client_settings()) {
        listener = peer::listen_tcp(&port);
        auto sctx = kez::tls::context::make(kez::tls::role::service, service_s);
        auto cctx = kez::tls::context::make(kez::tls::role::client, client_s);
        if (!sctx || !cctx) return;
        client_fd = peer::connect_tcp(port);
        service_fd = peer::accept_one(listener);
        auto s = kez::tls::channel::start(*sctx, service_fd, "service end");
        auto c = kez::tls::channel::start(*cctx, client_fd, "client end");
        if (!s || !c) return;
        service = std::move(s.value);
        client = std::move(c.value);
        auto side =
            std::async(std::launch::async, [this] { return status_of(service.handshake().error); });
        client_status = status_of(client.handshake().error);
        service_status = side.get();
        service_why = service.why();
    }
    ~Pair() {
        for (int fd : {listener, client_fd, service_fd})
            if (fd >= 0) ::close(fd);
    }
    bool up() const { return client_status == KEZ_SUCCESS && service_status == KEZ_SUCCESS; }
    // Writes |bytes| raw into the session, as one write where it fits a record.
    bool raw(kez::tls::channel &ch, const Bytes &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            size_t put = 0;
            const auto p = ch.write(bytes.data() + done, bytes.size() - done, put);
            if (p == kez::tls::channel::progress::done) {
                done += put;
                continue;
            }
            if (p != kez::tls::channel::progress::want_write &&
                p != kez::tls::channel::progress::want_read)
                return false;
            pollfd f{ch.fd(), POLLOUT, 0};
            ::poll(&f, 1, 1000);
        }
        return true;
    }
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
