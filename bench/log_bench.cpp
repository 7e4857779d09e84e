// The log sink through the shared library: a record that passes the filter
// and is posted to "/kezdbgQ" while a collector thread drains the queue, and
// a call that the filter drops; each beside a hand-written equivalent.
// Runs only inside tests/ns-run's private namespaces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "bench_util.h"
#include "kez.h"

namespace {

using kez::bench::fail;

constexpr uint32_t kPassFlags = KEZ_DBG_COMP_KEZD | KEZ_DBG_BIT_INFO;

// A 100-character text: 92 fixed characters and an 8-digit counter, so that
// consecutive records always differ and none is dropped as a repeat.
constexpr const char kText[] =
    "benchmark record: the quick brown fox jumps over the lazy dog, "
    "0123456789 abcdefghijklmnopq-";
static_assert(sizeof kText - 1 == 92);

// ---- The collector -------------------------------------------------------

struct Collector {
    mqd_t queue = static_cast<mqd_t>(-1);
    std::atomic<long> received{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> capture{false};  // keep a copy of each message
    std::mutex last_lock;
    std::string last;
    std::thread threads[2];

    // Drains whatever has arrived, then naps 50 us: posters then find no
    // reader blocked on the queue, so neither side pays for waking one. A
    // receive costs about as much as a post, so two threads drain the queue
    // to keep up with a poster that runs flat out.
    void run() {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        char buf[kez::log::format::kQueueMsgsize + 1];
        while (!stop.load(std::memory_order_relaxed)) {
            ssize_t n;
            while ((n = mq_receive(queue, buf, sizeof buf, nullptr)) >= 0) {
                if (capture.load(std::memory_order_relaxed)) {
                    std::lock_guard<std::mutex> g(last_lock);
                    last.assign(buf, static_cast<size_t>(n));
                }
                received.fetch_add(1, std::memory_order_release);
            }
            timespec nap{0, 50 * 1000};
            nanosleep(&nap, nullptr);
        }
    }

    // Waits (bounded) until |count| messages have arrived in all.
    bool wait_for(long count) {
        for (int i = 0; i < 2000; ++i) {
            if (received.load(std::memory_order_acquire) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The count of messages arrived once no more arrive for 2 ms.
    long settled_count() {
        long seen = received.load(std::memory_order_acquire);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const long now = received.load(std::memory_order_acquire);
            if (now == seen) return now;
            seen = now;
        }
    }

    std::string last_message() {
        std::lock_guard<std::mutex> g(last_lock);
        return last;
    }
};

Collector *collector = nullptr;
mqd_t baseline_queue = static_cast<mqd_t>(-1);

// Creates the queue small enough for this machine before the library opens
// it (an existing queue opens whatever its size), and starts draining it.
bool start_collector() {
    // The message-queue limit is per IPC namespace; raising it here touches
    // only the private namespace. Without it the queue holds 10 messages.
    long depth = 10;
    if (FILE *f = std::fopen("/proc/sys/fs/mqueue/msg_max", "w")) {
        bool written = std::fputs("512", f) >= 0;
        if (std::fclose(f) == 0 && written) depth = 512;
    }
    mqd_t q = kez::test::make_log_queue(depth);
    if (q == static_cast<mqd_t>(-1)) {
        std::perror("log benchmark: creating the log queue");
        return false;
    }
    baseline_queue = mq_open(kez::log::format::kQueueName, O_WRONLY | O_NONBLOCK);
    if (baseline_queue == static_cast<mqd_t>(-1)) {
        std::perror("log benchmark: opening the log queue");
        return false;
    }
    collector = new Collector;
    collector->queue = q;
    for (auto &t : collector->threads) t = std::thread([] { collector->run(); });
    return true;
}

void stop_collector() {
    if (collector == nullptr) return;
    collector->stop.store(true);
    for (auto &t : collector->threads) t.join();
    mq_close(baseline_queue);
    kez::test::drop_log_queue(collector->queue);
    delete collector;
    collector = nullptr;
}

void set_level(uint32_t level) {
    kez_clear_debug_level(0xFFFFFFFFu);
    kez_set_debug_level(level);
}

// ---- The two sides -------------------------------------------------------

int library_record(uint32_t counter) {
    return kez_platform_debug(kPassFlags, "%.92s%08x\n", kText, counter);
}

pthread_mutex_t baseline_mutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// The same record formatted by hand under an error-checking mutex and posted
// with mq_send. Returns 1 when the record was posted.
__attribute__((noinline)) int baseline_record(uint32_t counter) {
    if (pthread_mutex_trylock(&baseline_mutex) != 0) return 0;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char stamp[27];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char record[320] = {};
    int n = std::snprintf(record, sizeof record, "%s.%dZ", stamp, static_cast<int>(tv.tv_usec));
    n += std::snprintf(record + n, sizeof record - static_cast<size_t>(n),
                       "[INFO] %s: [%d] %.92s%08x\n", program_invocation_short_name, getpid(),
                       kText, counter);
    int posted = mq_send(baseline_queue, record, n > 319 ? 319 : static_cast<size_t>(n), 0) == 0;
    pthread_mutex_unlock(&baseline_mutex);
    return posted;
}

// The record without its timestamp (everything after the first 'Z'), or ""
// when the timestamp is not "YYYY-MM-DD HH:MM:SS.<microseconds>Z".
std::string after_timestamp(const std::string &record) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd.";
    if (record.size() < sizeof shape) return "";
    for (size_t i = 0; i + 1 < sizeof shape; ++i) {
        char c = record[i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return "";
    }
    size_t z = record.find('Z', sizeof shape - 1);
    if (z == std::string::npos || z == sizeof shape - 1 || z > sizeof shape - 1 + 6) return "";
    for (size_t i = sizeof shape - 1; i < z; ++i)
        if (record[i] < '0' || record[i] > '9') return "";
    return record.substr(z + 1);
}

// Posts one record from each side with the same counter and checks that the
// collector saw the same bytes behind two well-formed timestamps.
bool records_agree(benchmark::State &state) {
    set_level(KEZD_DBG_INFO_ALL);
    collector->capture.store(true);
    struct Release {
        ~Release() { collector->capture.store(false); }
    } release;
    long before = collector->received.load();
    if (library_record(0xabcdef01u) != 1 || !collector->wait_for(before + 1)) {
        fail(state, "the library's record did not reach the queue");
        return false;
    }
    std::string lib = collector->last_message();
    if (baseline_record(0xabcdef01u) != 1 || !collector->wait_for(before + 2)) {
        fail(state, "the baseline's record did not reach the queue");
        return false;
    }
    std::string base = collector->last_message();
    std::string a = after_timestamp(lib), b = after_timestamp(base);
    if (a.empty() || a != b) {
        fail(state,
             "library and baseline records disagree: \"" + lib + "\" against \"" + base + "\"");
        return false;
    }
    return true;
}

// After a run of |sent| posts: waits for the collector and reports losses
// (posts refused because the queue was full).
void report_delivery(benchmark::State &state, long before, long sent) {
    collector->wait_for(before + sent);
    long got = collector->received.load() - before;
    state.counters["lost"] = static_cast<double>(sent - got);
}

void log_pass_library(benchmark::State &state) {
    if (!records_agree(state)) return;
    long before = collector->received.load();
    uint32_t counter = 0;
    long refused = 0;
    for (auto _ : state) refused += library_record(counter++) != 1;
    if (refused != 0) fail(state, "the sink refused records that pass its filter");
    report_delivery(state, before, static_cast<long>(state.iterations()));
}

void log_pass_baseline(benchmark::State &state) {
    if (!records_agree(state)) return;
    long before = collector->received.load();
    uint32_t counter = 0;
    long refused = 0;
    for (auto _ : state) refused += baseline_record(counter++) != 1;
    report_delivery(state, before, static_cast<long>(state.iterations()) - refused);
    state.counters["lost"] += static_cast<double>(refused);
}

// Opens the sink's queue again if a post to a full queue closed it: a call
// that passes the filter reopens it, once the collector has made room.
bool reopen_queue() {
    set_level(KEZD_DBG_INFO_ALL);
    for (int i = 0; i < 2000 && cli_mq == -1; ++i) {
        kez_platform_debug(kPassFlags, "%.92s%08x\n", kText, 0u);
        if (cli_mq == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cli_mq != -1;
}

void log_filtered_library(benchmark::State &state) {
    // The queue stays open between calls, unless a pass run filled it.
    if (!reopen_queue()) {
        fail(state, "the log queue is not open");
        return;
    }
    set_level(KEZD_DBG_ERR_ALL);
    const long before = collector->settled_count();
    uint32_t counter = 0;
    int passed = 0;
    for (auto _ : state) {
        int r = kez_platform_debug(kPassFlags, "%.92s%08x\n", kText, counter++);
        passed |= r;
        benchmark::DoNotOptimize(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (passed != 0 || collector->received.load() != before)
        fail(state, "a call below the process's level passed the filter");
}

void log_filtered_baseline(benchmark::State &state) {
    pthread_mutex_t m = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;
    int bad = 0;
    for (auto _ : state) {
        bad |= pthread_mutex_trylock(&m);
        bad |= pthread_mutex_unlock(&m);
        benchmark::ClobberMemory();
    }
    if (bad != 0) fail(state, "the uncontended trylock failed");
}

}  // namespace

BENCHMARK(log_pass_library);
BENCHMARK(log_pass_baseline);
BENCHMARK(log_filtered_library);
BENCHMARK(log_filtered_baseline);

int main(int argc, char **argv) {
    return kez::bench::run_main(
        argc, argv, {.isolated = true, .set_up = start_collector, .tear_down = stop_collector});
}
