// The main() of every benchmark executable (bench/): the registered
// benchmarks run between the executable's own set-up and tear-down, and it
// exits non-zero when the two sides of a pair disagreed (fail()).
#pragma once

#include <benchmark/benchmark.h>
#include <mqueue.h>

#include <cstdio>
#include <string>

#include "isolation.h"
#include "log_queue.h"

namespace kez::bench {

// Set by fail(); the executable exits non-zero when it is set.
inline bool &failed() {
    static bool flag = false;
    return flag;
}

// Marks the benchmark as failed: its row is reported as an error and the
// executable exits non-zero.
inline void fail(benchmark::State &state, const std::string &why) {
    failed() = true;
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

// What an executable needs around its benchmarks.
struct Setting {
    // Runs only inside tests/ns-run's private namespaces: its benchmarks
    // use /var/run or the log queue, which must never be the host's.
    bool isolated = false;
    // Creates "/kezdbgQ" small first (nothing here can create it at the
    // library's own size), so that the library's log calls open it once and
    // keep it open, though at level off nothing is posted.
    bool log_queue = false;
    // Before the first benchmark; false fails the executable unrun.
    bool (*set_up)() = nullptr;
    // After the last, whether set_up succeeded or not.
    void (*tear_down)() = nullptr;
};

inline int run_main(int argc, char **argv, const Setting &setting = {}) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    if (setting.isolated && !test::isolated()) {
        std::fprintf(stderr,
                     "%s: run through tests/ns-run (make bench): this benchmark uses /var/run "
                     "and the log queue\n",
                     argv[0]);
        return 2;
    }
    mqd_t queue = static_cast<mqd_t>(-1);
    if (setting.log_queue && (queue = test::make_log_queue()) == static_cast<mqd_t>(-1)) {
        std::perror((std::string(argv[0]) + ": creating the log queue").c_str());
        return 1;
    }
    int rc = 1;
    if (setting.set_up == nullptr || setting.set_up()) {
        benchmark::RunSpecifiedBenchmarks();
        rc = failed() ? 1 : 0;
    }
    if (setting.tear_down != nullptr) setting.tear_down();
    benchmark::Shutdown();
    if (setting.log_queue) test::drop_log_queue(queue);
    return rc;
}

}  // namespace kez::bench
