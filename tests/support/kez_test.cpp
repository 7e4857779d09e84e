#include "kez_test.h"

#include <iomanip>

namespace kez::test {
namespace {
std::mutex tap_lock;
std::vector<LogCall> tap_calls;

// Every case starts from the library's settings as a fresh process has
// them, whatever the cases before it in the same process set (as when a
// test program runs whole): each pair's protocol, address and port as the
// pair table gives them, the socket names' suffix "id", and no connect
// error counted yet.
class FreshSettings : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
#define KEZ_TEST_DEFAULTS_(pair_, tag, default_address, default_port) \
    set_##tag##_ipc_protocol(KEZ_IPC_PROTO_LOCAL);                    \
    set_kez_ipc_##tag##_addr(default_address);                        \
    set_kez_ipc_##tag##_port(default_port);
        KEZ_IPC_TCP_PAIR_MAP(KEZ_TEST_DEFAULTS_)
#undef KEZ_TEST_DEFAULTS_
        set_sock_id("id");
        kez::seam::set_connect_errors(0);
    }
};

// Installed once, before main runs the cases.
const bool kFreshSettingsInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshSettings);
    return true;
}();
}  // namespace

::testing::AssertionResult status_eq(const char *expected_expr, const char *actual_expr,
                                     uint32_t expected, uint32_t actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual_expr << " is " << kez_status_string(actual) << " (0x" << std::hex << actual
           << "), expected " << expected_expr << " = " << kez_status_string(expected) << " (0x"
           << expected << ")";
}

void PrintTo(const LogCall &call, std::ostream *os) {
    *os << "{flags 0x" << std::hex << call.flags << std::dec << ", " << std::quoted(call.text)
        << "}";
}

LogTap::LogTap() {
    clear();
    kez::seam::set_log_tap(&LogTap::record);
}

LogTap::~LogTap() { kez::seam::set_log_tap(nullptr); }

void LogTap::record(uint32_t flags, const char *text) {
    std::lock_guard lock(tap_lock);
    tap_calls.push_back({flags, text});
}

std::vector<LogCall> LogTap::calls() const {
    std::lock_guard lock(tap_lock);
    return tap_calls;
}

std::vector<std::string> LogTap::texts() const {
    std::vector<std::string> out;
    for (auto &c : calls()) out.push_back(c.text);
    return out;
}

void LogTap::clear() {
    std::lock_guard lock(tap_lock);
    tap_calls.clear();
}

HeapSeam::~HeapSeam() {
    kez::seam::fail_alloc(0);
    kez::seam::on_release(nullptr);
    kez::seam::on_mq_open(nullptr);
    kez::seam::on_lock_wait(nullptr, nullptr);
}

}  // namespace kez::test
