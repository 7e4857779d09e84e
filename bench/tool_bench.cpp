// The kez tool at the speed of what it reads and writes: `kez log` draining
// "/kezdbgQ" while two producers keep it nearly full, beside a bare
// mq_receive loop on the same queue; `kez log --journal` beside a bare
// sd_journal_sendv loop, both to a journal socket that is drained as fast as
// it can be; `kez decode --stream` of a 64 MiB capture beside xxd of it.
// Each side is timed by hand (manual time): from the producers' start until
// every record is taken. Runs only inside tests/ns-run's private namespaces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "log_queue.h"

extern char **environ;

namespace {

using kez::bench::fail;
using Clock = std::chrono::steady_clock;

constexpr long kDepth = 256;        // the queue's messages, within this namespace's limit
constexpr long kRecords = 100'000;  // records per iteration
constexpr const char *kJournalSocket = "/run/systemd/journal/socket";
constexpr const char *kNotifySocket = "/run/kez-bench-notify";
constexpr size_t kCaptureBytes = 64u << 20;
const std::string kCapture = "/tmp/kez-bench-capture-" + std::to_string(::getpid());

// A record as the sink writes it: a stamp, the level line, 80 characters of
// text with a counter.
std::string record(long i) {
    char text[320];
    int n = std::snprintf(text, sizeof text,
                          "2026-12-25 20:00:00.%ldZ[INFO] service: [4211] request %08ld handled: "
                          "tag 0x00000007 from the client, reply sent in 12 us\n",
                          i % 1000000, i);
    return std::string(text, static_cast<size_t>(n));
}

void write_proc(const char *path, long value) { std::ofstream(path) << value; }

// Two producers post |total| records between them, retrying while the
// queue is full, so that it stays nearly full and no record is lost.
std::vector<std::thread> start_producers(long total) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([t, total] {
            mqd_t q = mq_open(kez::log::format::kQueueName, O_WRONLY | O_NONBLOCK);
            for (long i = t; i < total; i += 2) {
                const std::string m = record(i);
                while (mq_send(q, m.data(), m.size(), 0) != 0) std::this_thread::yield();
            }
            mq_close(q);
        });
    return threads;
}

long queued() {
    mqd_t q = mq_open(kez::log::format::kQueueName, O_RDONLY | O_NONBLOCK);
    mq_attr attr{};
    mq_getattr(q, &attr);
    mq_close(q);
    return attr.mq_curmsgs;
}

// Joins the producers, then waits until the queue is empty: every record
// taken by the consumer.
void wait_drained(std::vector<std::thread> &producers) {
    for (auto &p : producers) p.join();
    while (queued() != 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

pid_t spawn(const std::vector<std::string> &args, const char *out_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path, O_WRONLY, 0);
    // What the tool says of the small queue and its summary stay out of the table.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `kez log ARGS --output /dev/null` (or --journal), started and ready:
// it says so on the notify socket once the queue stands.
pid_t start_collector(const std::vector<std::string> &args) {
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kNotifySocket);
    ::unlink(kNotifySocket);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (sock >= 0) close(sock);
        return -1;
    }
    setenv("NOTIFY_SOCKET", kNotifySocket, 1);
    std::vector<std::string> argv = {KEZ_TOOL_PATH, "log"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, "/dev/null");
    unsetenv("NOTIFY_SOCKET");
    timeval limit{10, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64];
    if (recv(sock, buf, sizeof buf, 0) <= 0) pid = -1;
    close(sock);
    return pid;
}

// The journal's socket, drained as fast as a thread can.
struct Journal {
    int sock = -1;
    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    std::thread thread;
} *journal = nullptr;

void kez_log(benchmark::State &state, std::vector<std::string> args) {
    for (auto _ : state) {
        pid_t pid = start_collector(args);
        if (pid < 0) {
            fail(state, "kez log did not start");
            return;
        }
        long before = journal->received.load();
        auto t0 = Clock::now();
        auto producers = start_producers(kRecords);
        wait_drained(producers);
        if (args[0] == "--journal")
            while (journal->received.load() - before < kRecords)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        kill(pid, SIGTERM);
        if (wait_exit(pid) != 0) fail(state, "kez log failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void log_short_tool(benchmark::State &s) { kez_log(s, {"-o", "short", "--output", "/dev/null"}); }
void log_cat_tool(benchmark::State &s) { kez_log(s, {"-o", "cat", "--output", "/dev/null"}); }
void log_json_tool(benchmark::State &s) { kez_log(s, {"-o", "json", "--output", "/dev/null"}); }
void log_journal_tool(benchmark::State &s) { kez_log(s, {"--journal"}); }

// The bare loop: a process that takes every record with a blocking
// mq_receive and nothing else.
void log_receive_baseline(benchmark::State &state) {
    for (auto _ : state) {
        mqd_t q = mq_open(kez::log::format::kQueueName, O_RDONLY);
        pid_t pid = fork();
        if (pid == 0) {
            char buf[320];
            for (long n = 0; n < kRecords;)
                if (mq_receive(q, buf, sizeof buf, nullptr) >= 0) ++n;
            _exit(0);
        }
        mq_close(q);
        auto t0 = Clock::now();
        auto producers = start_producers(kRecords);
        for (auto &p : producers) p.join();
        wait_exit(pid);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// The bare journal loop: the fields kez log sends for each record, through
// sd_journal_sendv, from a process of its own.
void journal_sendv_baseline(benchmark::State &state) {
    for (auto _ : state) {
        long before = journal->received.load();
        auto t0 = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            for (long i = 0; i < kRecords; ++i) {
                std::string fields[] = {
                    "MESSAGE=request " + std::to_string(i) +
                        " handled: tag 0x00000007 from the client, reply "
                        "sent in 12 us",
                    "PRIORITY=6",
                    "SYSLOG_IDENTIFIER=kez/service",
                    "KEZ_PROGRAM=service",
                    "KEZ_PID=4211",
                    "KEZ_LEVEL=INFO",
                    "KEZ_SENT=2026-12-25 20:00:00." + std::to_string(i % 1000000)};
                iovec iov[7];
                for (int k = 0; k < 7; ++k) iov[k] = {fields[k].data(), fields[k].size()};
                sd_journal_sendv(iov, 7);
            }
            _exit(0);
        }
        wait_exit(pid);
        while (journal->received.load() - before < kRecords)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void run_on_capture(benchmark::State &state, std::vector<std::string> args) {
    args.push_back(kCapture);
    for (auto _ : state) {
        auto t0 = Clock::now();
        pid_t pid = spawn(args, "/dev/null");
        int rc = pid < 0 ? -1 : wait_exit(pid);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (rc != 0) fail(state, args[0] + " failed on the capture");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCaptureBytes));
}

void decode_stream_tool(benchmark::State &s) {
    run_on_capture(s, {KEZ_TOOL_PATH, "decode", "--stream"});
}
void decode_xxd_baseline(benchmark::State &s) { run_on_capture(s, {"/usr/bin/xxd"}); }

// A capture of frames as one direction of a connection carries them: each
// a request of a few numbers and a byte string of 64 to 4,000 bytes.
bool write_capture() {
    std::vector<uint8_t> out;
    out.reserve(kCaptureBytes + 8192);
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    while (out.size() < kCaptureBytes) {
        std::vector<uint8_t> payload;
        auto element = [&](uint32_t tag, const std::vector<uint8_t> &value) {
            uint8_t head[8];
            kez::bench::store_be32(kez::bench::store_be32(head, tag),
                                   static_cast<uint32_t>(value.size()));
            payload.insert(payload.end(), head, head + 8);
            payload.insert(payload.end(), value.begin(), value.end());
        };
        element(1, {0, 0, 0, 42});
        element(2, {0, 0, 0, 0, 0, 1, 0, 7});
        std::vector<uint8_t> data(64 + next() % 3936);
        for (uint8_t &b : data) b = static_cast<uint8_t>(next() >> 24);
        element(3, data);
        uint8_t len[4];
        kez::bench::store_be32(len, static_cast<uint32_t>(payload.size()));
        uint8_t sum = 0;
        for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), payload.begin(), payload.end());
        out.push_back(static_cast<uint8_t>(~sum));
    }
    std::FILE *f = std::fopen(kCapture.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    return ok;
}

bool set_up() {
    // Both limits are per namespace; these touch only the private ones.
    write_proc("/proc/sys/fs/mqueue/msg_max", kDepth);
    write_proc("/proc/sys/net/unix/max_dgram_qlen", 512);
    mqd_t q = kez::test::make_log_queue(kDepth);
    if (q == static_cast<mqd_t>(-1)) {
        std::perror("tool benchmark: creating the log queue");
        return false;
    }
    mq_close(q);
    if (std::system("mkdir -p /run/systemd/journal") != 0) return false;
    journal = new Journal;
    journal->sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kJournalSocket);
    int size = 8 << 20;
    setsockopt(journal->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(journal->sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("tool benchmark: binding the journal socket");
        return false;
    }
    journal->thread = std::thread([] {
        char buf[4096];
        while (!journal->stop.load())
            if (recv(journal->sock, buf, sizeof buf, 0) > 0) journal->received.fetch_add(1);
    });
    return write_capture();
}

void tear_down() {
    std::remove(kCapture.c_str());
    kez::test::drop_log_queue(static_cast<mqd_t>(-1));
    if (journal == nullptr) return;
    journal->stop.store(true);
    shutdown(journal->sock, SHUT_RDWR);
    // A last datagram wakes the drain if it is waiting.
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kJournalSocket);
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    close(s);
    journal->thread.join();
    close(journal->sock);
    delete journal;
    journal = nullptr;
}

}  // namespace

BENCHMARK(log_short_tool)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(log_cat_tool)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(log_json_tool)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(log_receive_baseline)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(log_journal_tool)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(journal_sendv_baseline)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decode_stream_tool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(decode_xxd_baseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv) {
    return kez::bench::run_main(argc, argv,
                                {.isolated = true, .set_up = set_up, .tear_down = tear_down});
}
