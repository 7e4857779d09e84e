// A thread that signals another over and over, for the cases where a wait
// or a read must go on through signals.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kez::test {

inline void on_signal(int) {}

// Signals the thread |target| every |period| until it is stopped, with or
// without SA_RESTART.
class SignalRain {
public:
    SignalRain(pthread_t target, std::chrono::microseconds period, bool restart) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sa.sa_flags = restart ? SA_RESTART : 0;
        ::sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this, target, period] {
            while (!stop_) {
                ::pthread_kill(target, SIGUSR1);
                ++sent_;
                std::this_thread::sleep_for(period);
            }
        });
    }
    ~SignalRain() {
        stop_ = true;
        thread_.join();
        ::sigaction(SIGUSR1, &old_, nullptr);
    }
    SignalRain(const SignalRain &) = delete;
    SignalRain &operator=(const SignalRain &) = delete;
    int sent() const { return sent_; }

private:
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

}  // namespace kez::test
