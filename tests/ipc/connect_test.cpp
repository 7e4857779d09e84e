/*
 * Exercises opening, initialising, cleaning up and closing an IPC context against real peers:
 * listeners under /var/run/ and TCP sockets on loopback. A test sets the library's global settings
 * (suffix, protocol, address, port), puts the peer in the state it wants, calls kez_linux_ipc_open
 * and then compares the status, the out pointer and the exact log records. A local connect that
 * fails is tried again after a pause of one second, while a TCP connect that is refused fails the
 * open at once. The settings, the wait seams and the signal counter are shared by the whole
 * process, so tests that change the waits or install a handler put the old values back. Where an
 * open has to block, it runs in a thread of its own while the main thread changes the peer.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "ipc/ipc.h"
#include "ipc_fixture.h"

namespace {

using namespace ipc_test;
using kez::test::LogCall;
using Calls = std::vector<LogCall>;

class Open : public Ipc {};

// The listener is bound at the expected path before the open, so the open can succeed only if the
// library builds that very path. A name given to type 1 or 4 leaves the path unchanged, types 5
// and 6 join name and suffix with an underscore, and type 7 uses the name without the suffix. The
// two longest cases add up as 30 + 69 = 99 for type 7 and 23 + 73 + 3 = 99 for type 5.
TEST_F(Open, ConnectsLocallyAtTheExactPathOfEveryType) {
    const std::string n69(69, 'c'), n73(73, 'd');
    const struct {
        uint32_t type;
        const char *name;
        const char *suffix;  // null: the default "id"
        std::string path;
    } cases[] = {
        {1, nullptr, nullptr, "/var/run/kezs_client_listener_id"},
        {1, "ignored", "x9", "/var/run/kezs_client_listener_x9"},
        {2, nullptr, "abcdefghijklmnopqrs", "/var/run/kezs_client_listener_abcdefghijklmnopqrs"},
        {3, nullptr, nullptr, "/var/run/kezs_mgmt_listener_id"},
        {4, "ignored", "", "/var/run/kezs_mgmt_listener_"},
        {5, "dev0", nullptr, "/var/run/kezd_listener_dev0_id"},
        {6, "dev1", "s2", "/var/run/kezd_listener_dev1_s2"},
        {6, "", "", "/var/run/kezd_listener__"},
        {7, "client42", "unused", "/var/run/kezc_server_listener_client42"},
        // Paths of 99 characters, the longest there are.
        {7, n69.c_str(), nullptr, "/var/run/kezc_server_listener_" + n69},
        {5, n73.c_str(), nullptr, "/var/run/kezd_listener_" + n73 + "_id"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        set_sock_id(c.suffix != nullptr ? c.suffix : "id");
        int listener = peer::listen_unix(c.path);
        ASSERT_GE(listener, 0);
        log.clear();
        kez_ipc_ctx *ctx = nullptr;
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(c.type, c.name, &ctx));
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(c.path, peer_path(ctx->fd));
        EXPECT_EQ(c.type, ctx->ipc_type);
        EXPECT_EQ(nullptr, ctx->msg_queue);
        EXPECT_NE(0, ::fcntl(ctx->fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ((Calls{all(format("Opened %s local socket on fd=%d\n",
                                    kez_ipc_type_string(c.type), ctx->fd))}),
                  log.calls());
        // Accepting after the open has returned works in one thread, because the kernel completes
        // a connect as soon as it is queued in the listener's backlog.
        int far = peer::accept_one(listener);
        EXPECT_GE(far, 0);
        EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx));
        ::close(far);
        ::close(listener);
    }
}

TEST_F(Open, SuffixWrittenThroughGetSockIdIsNeverReadPastItsArray) {
    // Every byte of the array is overwritten, the last one included, so the path must stop after
    // exactly sizeof sockid characters. A reader that searched for a terminator would run on into
    // whatever follows the array.
    std::memset(get_sock_id(), 's', sizeof sockid);  // no terminator
    const std::string path = "/var/run/kezs_client_listener_" + std::string(sizeof sockid, 's');
    int listener = peer::listen_unix(path);
    ASSERT_GE(listener, 0);
    kez_ipc_ctx *ctx = nullptr;
    ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZC_TO_KEZS_ASYNC, nullptr, &ctx));
    EXPECT_EQ(path, peer_path(ctx->fd));
    kez_linux_ipc_close(&ctx);
    ::close(listener);
}

// The protocol set of each pair: 0x1 wins over 0x2, 0x2 alone is TCP, and a
// set with neither refuses the pair's opens. Other pairs' settings play no part.
TEST_F(Open, ProtocolSetOfThePairChoosesTheTransport) {
    // The pointers lead to the library's own settings, so a write through them changes what the
    // next open of that pair reads. The sync and the async type of a pair share one set of
    // settings.
    struct Pair {
        uint32_t sync, async;
        uint32_t *protocol;
        uint32_t *addr;
        uint16_t *port;
        const char *name;
        std::string path;
    };
    const Pair pairs[] = {
        {1, 2, &kezc_ipc_protocol, &kez_ipc_kezc_addr, &kez_ipc_kezc_port, nullptr,
         "/var/run/kezs_client_listener_id"},
        {3, 4, &kezm_ipc_protocol, &kez_ipc_kezm_addr, &kez_ipc_kezm_port, nullptr,
         "/var/run/kezs_mgmt_listener_id"},
        {5, 6, &kezd_ipc_protocol, &kez_ipc_kezd_addr, &kez_ipc_kezd_port, "d",
         "/var/run/kezd_listener_d_id"},
    };
    // Nothing listens on this port, so an open that took the port of another pair would be refused
    // instead of connecting by luck.
    const uint16_t nowhere = peer::closed_tcp_port();
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.path);
        // Every pair's settings point elsewhere: only this pair's may be used.
        for (const auto &other : pairs) {
            *other.protocol = 0;
            *other.port = nowhere;
            *other.addr = 0x7F000001;
        }
        uint16_t port = 0;
        int tcp = peer::listen_tcp(&port);
        int local = peer::listen_unix(pair.path);
        ASSERT_GE(tcp, 0);
        ASSERT_GE(local, 0);
        *pair.port = port;
        // Both types run against the same two listeners. Each open is followed by one accept,
        // which empties the backlog before the next open.
        for (uint32_t type : {pair.sync, pair.async}) {
            *pair.protocol = 3;  // both bits: local
            log.clear();
            kez_ipc_ctx *ctx = nullptr;
            ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(type, pair.name, &ctx));
            EXPECT_EQ(pair.path, peer_path(ctx->fd));
            kez_linux_ipc_close(&ctx);
            ::close(peer::accept_one(local));

            *pair.protocol = 2 | 0xF0;  // TCP; bits other than 0x1 and 0x2 ignored
            log.clear();
            ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(type, pair.name, &ctx));
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            ASSERT_EQ(0, ::getpeername(ctx->fd, reinterpret_cast<sockaddr *>(&addr), &len));
            EXPECT_EQ(AF_INET, addr.sin_family);
            EXPECT_EQ(port, ntohs(addr.sin_port));
            EXPECT_NE(0, ::fcntl(ctx->fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ((Calls{all(format("Opened %s socket on 127.0.0.1:%d fd=%d\n",
                                        kez_ipc_type_string(type), port, ctx->fd))}),
                      log.calls());
            kez_linux_ipc_close(&ctx);
            ::close(peer::accept_one(tcp));

            // None of these values has bit 0x1 or 0x2 set; 0xFFFFFFFC has every other bit set,
            // which shows that no other bit selects a transport. Both listeners are still there,
            // so the refusal can only come from the protocol set.
            for (uint32_t refused : {0u, 4u, 8u, 0xFFFFFFFCu}) {
                *pair.protocol = refused;
                log.clear();
                mark();
                // A marker that is never dereferenced: if it is still there afterwards, the failed
                // open did not write to the out address, not even a null.
                ctx = reinterpret_cast<kez_ipc_ctx *>(0x1);
                EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_linux_ipc_open(type, pair.name, &ctx));
                EXPECT_EQ(reinterpret_cast<kez_ipc_ctx *>(0x1), ctx);
                EXPECT_EQ((Calls{err(format("IPC open invalid protocol 0x%x\n", refused))}),
                          log.calls());
                expect_nothing_held();
            }
        }
        ::close(tcp);
        ::close(local);
    }
}

TEST_F(Open, TypeSevenIgnoresEveryProtocolSetting) {
    int listener = peer::listen_unix("/var/run/kezc_server_listener_app");
    ASSERT_GE(listener, 0);
    // For a pair's types, 2 would mean TCP and 0 would refuse the open. Type 7 connects to its
    // local path under both.
    for (uint32_t protocol : {2u, 0u}) {
        kezc_ipc_protocol = kezm_ipc_protocol = kezd_ipc_protocol = protocol;
        kez_ipc_ctx *ctx = nullptr;
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZS_TO_KEZC_ASYNC, "app", &ctx));
        EXPECT_EQ("/var/run/kezc_server_listener_app", peer_path(ctx->fd));
        kez_linux_ipc_close(&ctx);
        ::close(peer::accept_one(listener));
    }
    ::close(listener);
}

// The lengths are one more than the 99 characters allowed: 23 + 74 + 3 for type 5, 23 + 57 + 1 +
// 19 for type 6 and 30 + 70 for type 7. A null name is refused without a record for types 5 and 6,
// but for type 7 it gives KEZ_ERROR_NO_RESOURCES and a record. No listener is set up, as none of
// these opens should get as far as a connect.
TEST_F(Open, RefusedBeforeAnyConnectAndReleasesWhatItTook) {
    const std::string n57(57, 'n'), n70(70, 'n'), n74(74, 'n'), n120(120, 'n');
    const char *suffix19 = "abcdefghijklmnopqrs";
    const struct {
        uint32_t type;
        const char *name;
        const char *suffix;
        uint32_t status;
        Calls records;
    } cases[] = {
        {0, "x", "id", KEZ_ERROR_INVALID_PARM, {}},
        {kez::test::kPastTheLastType, "x", "id", KEZ_ERROR_INVALID_PARM, {}},
        {0xFFFFFFFF, "x", "id", KEZ_ERROR_INVALID_PARM, {}},
        {5, nullptr, "id", KEZ_ERROR_INVALID_PARM, {}},
        {6, nullptr, "id", KEZ_ERROR_INVALID_PARM, {}},
        // One character past the longest path of each form.
        {5, n74.c_str(), "id", KEZ_ERROR_INVALID_PARM, {err("Error: KEZD device path too long\n")}},
        {6,
         n57.c_str(),
         suffix19,
         KEZ_ERROR_INVALID_PARM,
         {err("Error: KEZD device path too long\n")}},
        {7,
         n70.c_str(),
         "id",
         KEZ_ERROR_INVALID_PARM,
         {err("Error: KEZS_KEZC listener path too long\n")}},
        {7,
         n120.c_str(),
         "id",
         KEZ_ERROR_INVALID_PARM,
         {err("Error: KEZS_KEZC listener path too long\n")}},
        // Names never lead out of /var/run/.
        {5,
         "../../tmp/x",
         "id",
         KEZ_ERROR_INVALID_PARM,
         {err("Error: IPC name for sync KEZS to KEZD contains '/'\n")}},
        {6,
         "a/b",
         "id",
         KEZ_ERROR_INVALID_PARM,
         {err("Error: IPC name for async KEZS to KEZD contains '/'\n")}},
        {7,
         "/",
         "id",
         KEZ_ERROR_INVALID_PARM,
         {err("Error: IPC name for async KEZS to KEZC contains '/'\n")}},
        {7,
         nullptr,
         "id",
         KEZ_ERROR_NO_RESOURCES,
         {err("Error: SAFEC violation for KEZS_TO_KEZC_ASYNC\n")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.type << " name " << (c.name ? c.name : "(null)"));
        // The suffix counts towards the length of a type 6 path: with "id" in place of the 19
        // characters, the name of 57 would still fit.
        set_sock_id(c.suffix);
        log.clear();
        mark();
        kez_ipc_ctx *ctx = reinterpret_cast<kez_ipc_ctx *>(0x1);
        EXPECT_STATUS(c.status, kez_linux_ipc_open(c.type, c.name, &ctx));
        EXPECT_EQ(reinterpret_cast<kez_ipc_ctx *>(0x1), ctx);
        EXPECT_EQ(c.records, log.calls());
        expect_nothing_held();
    }
}

TEST_F(Open, NoMemoryForTheContextOrNoOutAddress) {
    mark();
    // Makes the first allocation from here on fail; fail(0) further down switches that off again.
    // As nothing was allocated, nothing may be released either, and the failure leaves no log
    // record.
    heap.fail(1);
    kez_ipc_ctx *ctx = reinterpret_cast<kez_ipc_ctx *>(0x1);
    EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx));
    EXPECT_EQ(reinterpret_cast<kez_ipc_ctx *>(0x1), ctx);
    EXPECT_EQ(0, ledger.released());
    EXPECT_TRUE(log.calls().empty());
    heap.fail(0);
    mark();
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, nullptr));
    expect_nothing_held();
}

// Unlike a local connect, a refused TCP connect is not repeated. The system's count of active
// opens proves it, since it must rise by exactly one. With descriptor 0 free, the new socket gets
// number 0, the lowest one available, so clean-up code that took 0 for "no socket" would leave it
// open and fail the check at the end.
TEST_F(Open, RefusedTcpConnectFailsAtOnceAndClosesItsSocketEvenAtDescriptorZero) {
    const uint16_t port = peer::closed_tcp_port();
    kezm_ipc_protocol = KEZ_IPC_PROTO_TCP;
    kez_ipc_kezm_port = port;
    kez_ipc_kezm_addr = 0x7F000002;  // 127.0.0.2, on the loopback too
    mark();
    ::close(0);  // the socket the open makes gets descriptor 0
    // Has to be read before the open, as the check compares the difference. The counter is not
    // this test's own: another TCP connect made in the meantime would be counted too.
    const long attempts = peer::tcp_active_opens();
    ASSERT_GE(attempts, 0) << "no TCP counters in /proc/net/snmp";
    kez_ipc_ctx *ctx = nullptr;
    EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, kez_linux_ipc_open(KEZM_TO_KEZS_ASYNC, nullptr, &ctx));
    EXPECT_EQ(attempts + 1, peer::tcp_active_opens()) << "not exactly one connect";
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ((Calls{err(format("Error Connection refused connecting to 127.0.0.2:%d\n", port))}),
              log.calls());
    EXPECT_EQ(-1, ::fcntl(0, F_GETFD)) << "descriptor 0 left open";
    EXPECT_EQ(kez::seam::alloc_calls(), ledger.released());
}

// Carries the outcome out of open_starved, so that the checks run only once descriptors are
// available again.
struct StarvedOpen {
    kez_status_t status;
    kez_ipc_ctx *ctx;
    Calls records;
    long allocations, releases;
};

// Opens |type| while every descriptor the process may have is taken. Plain
// function, no fixture: nothing in here may need a descriptor of its own
// (the sanitizers' runtime checks of polymorphic objects do).
StarvedOpen open_starved(uint32_t type, kez::test::LogTap &tap, kez::test::HeapLedger &ledger) {
    StarvedOpen out{};
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // Only the soft limit is lowered, which lets the process raise it again afterwards without
    // privileges. Descriptors below 64 are the only ones that can still be handed out, so the 64
    // fillers are enough to use them up.
    rlimit low = saved;
    low.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    int fillers[64];
    int held = 0;
    // Ends when dup fails, which means that no descriptor under the limit is free. The test on
    // held comes first and keeps the array from being overrun.
    for (int fd; held < 64 && (fd = ::dup(1)) >= 0;) fillers[held++] = fd;
    tap.clear();
    ledger.start();
    out.status = kez_linux_ipc_open(type, "d", &out.ctx);
    // Both counts are taken straight after the open, before anything else can add to them.
    out.allocations = kez::seam::alloc_calls();
    out.releases = ledger.released();
    while (held > 0) ::close(fillers[--held]);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The records are copied only after the fillers are closed and the limit is restored.
    out.records = tap.calls();
    return out;
}

TEST_F(Open, NoDescriptorLeftForTheSocket) {
    kezd_ipc_protocol = KEZ_IPC_PROTO_TCP;
    // The first type belongs to the kezc pair, whose protocol is left alone, and the second to the
    // kezd pair, set to TCP above. Both transports must report the same status and the same single
    // record.
    for (uint32_t type : {KEZC_TO_KEZS_SYNC, KEZS_TO_KEZD_SYNC}) {  // local, then TCP
        SCOPED_TRACE(type);
        const StarvedOpen o = open_starved(type, log, ledger);
        EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, o.status);
        EXPECT_EQ(nullptr, o.ctx);
        EXPECT_EQ((Calls{err("Error on socket creation\n")}), o.records);
        EXPECT_EQ(o.allocations, o.releases);
    }
}

// With attempts about one second apart, those at 0, 1 and 2 s fail and the one at 3 s finds the
// listener that appeared at 2.5 s. That normally gives five records: the first error, three
// retries and the open.
TEST_F(Open, PeerThatStartsListeningDuringTheRetriesIsConnected) {
    const std::string path = "/var/run/kezs_mgmt_listener_id";
    ::unlink(path.c_str());  // no socket file yet, whatever a case before left
    std::atomic<int> listener{-1};
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        listener = peer::listen_unix(path);
    });
    kez_ipc_ctx *ctx = nullptr;
    const kez_status_t status = kez_linux_ipc_open(KEZM_TO_KEZS_SYNC, nullptr, &ctx);
    late.join();
    ASSERT_STATUS(KEZ_SUCCESS, status);
    EXPECT_EQ(path, peer_path(ctx->fd));

    // A first-error record, retries numbered from 1, then the open.
    const auto calls = log.calls();
    // One record fewer than the usual five is accepted, so that a shift in timing between the two
    // threads does not fail the test. Below that, the loop would have too few retries to check.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(err("Error connecting to " + path + " socket, No such file or directory\n"),
              calls.front());
    // The first-error record has index 0, so the index of each following record is also its retry
    // number. The last record, the successful open, is left out.
    for (size_t i = 1; i + 1 < calls.size(); ++i)
        EXPECT_EQ(
            err(format("Error connecting to %s socket No such file or directory Retrying %zu\n",
                       path.c_str(), i)),
            calls[i]);
    // The most there can be is the first error and the open, plus one retry for each of the nine
    // pauses.
    EXPECT_LE(calls.size(), 2u + 9u);
    EXPECT_EQ(all(format("Opened sync KEZM to KEZS local socket on fd=%d\n", ctx->fd)),
              calls.back());
    kez_linux_ipc_close(&ctx);
    ::close(listener);
}

// Waits, for at most about 30 seconds, until |tap| has seen a record that
// contains |text|.
bool await_record(const kez::test::LogTap &tap, const std::string &text) {
    // Polls 3000 times with 10 ms between, and returns false when the time is up instead of
    // failing the test itself. The caller can then still join its thread before it reports
    // anything.
    for (int i = 0; i < 3000; ++i) {
        for (const auto &c : tap.calls())
            if (c.text.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A listener that never accepts and whose backlog is full: a connect waits
// for room no longer than a send waits, fails, and the retries go on, so
// the open connects once the listener makes room.
TEST_F(Open, ListenerWithAFullBacklogHoldsAnAttemptOnlyForTheSendWait) {
    // A backlog of 0 still holds one connection on Linux, which the filler takes. The probe does
    // not block, so it tells at once with EAGAIN that the next connect would have to wait.
    const std::string path = "/var/run/kezs_client_listener_id";
    int listener = peer::listen_unix(path, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int filler = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(-1, ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    ASSERT_EQ(EAGAIN, errno) << "backlog not full";
    ::close(probe);

    // The wait is put back right after the join and ahead of the ASSERT, which would otherwise
    // leave the short wait in force for later tests when it fails.
    const uint32_t default_wait = kez::seam::send_wait_ms();
    kez::seam::set_send_wait_ms(100);
    kez_ipc_ctx *ctx = nullptr;
    kez_status_t status = 0;
    std::thread opener([&] { status = kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx); });
    // The record is written before the pause of one second, so the accept below falls within that
    // pause and the second attempt finds room. This is why exactly three records are expected. The
    // accept takes the filler's connection, not the one being opened.
    const bool retried = await_record(log, "Retrying 1");
    int first = ::accept(listener, nullptr, nullptr);  // room for the next attempt
    opener.join();
    kez::seam::set_send_wait_ms(default_wait);

    EXPECT_TRUE(retried) << "the first connect waited for room without end";
    ASSERT_STATUS(KEZ_SUCCESS, status);
    const std::string full = "Resource temporarily unavailable";
    EXPECT_EQ((Calls{err("Error connecting to " + path + " socket, " + full + "\n"),
                     err("Error connecting to " + path + " socket " + full + " Retrying 1\n"),
                     all(format("Opened sync KEZC to KEZS local socket on fd=%d\n", ctx->fd))}),
              log.calls());
    kez_linux_ipc_close(&ctx);
    ::close(first);
    ::close(filler);
    ::close(listener);
}

// Raised in the handler on the opening thread and read by the main thread, hence atomic.
std::atomic<int> signals_handled{0};
void count_signal(int) { ++signals_handled; }

// True once thread |tid| of this process sits in the connect system call.
bool in_connect(pid_t tid) {
    // The kernel's file for the thread starts with the number of the system call it is blocked in.
    // While the thread is running, it holds a word instead of a number, so fscanf converts nothing
    // and the answer is false. The answer is also false when the file cannot be opened, so callers
    // can simply ask again.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return false;
    long number = -1;
    const bool read = std::fscanf(f, "%ld", &number) == 1;
    std::fclose(f);
    return read && number == SYS_connect;
}

// A signal that reaches the opening thread while its connect waits (for room
// in a full backlog) is no failure: the open connects once the listener makes
// room, with no error record, locally and over TCP.
// A listener that never accepts, its backlog full, holds each connect for
// the send wait at most, and the whole open (attempts, connects and the
// pauses between them) for the open's bound at most: each connect and each
// pause is given a little less than what is left of it. The attempt that the
// bound ends has its record, the connect's error.
TEST_F(Open, ListenerThatNeverAcceptsHoldsTheOpenOnlyForItsBound) {
    const std::string path = "/var/run/kezs_client_listener_id";
    // In the first case the connects wait from 0 to 300 ms and from 1300 to 1600 ms, each followed
    // by a retry record. The second pause would end at 2600 ms, past the bound of 2500, so it is
    // cut short and the attempt after it is the last: two retries. In the other cases the first
    // connect already uses up the bound, so there is no retry at all.
    const struct {
        const char *what;
        bool tcp;
        uint32_t open_ms, send_ms;
        int retries;  // retry records before the bound ends the open
    } cases[] = {
        {"local, pauses cut by the bound", false, 2500, 300, 2},
        {"local, a connect cut by the bound", false, 800, KEZ_IPC_SEND_WAIT_MS, 0},
        {"TCP, a connect cut by the bound", true, 800, KEZ_IPC_SEND_WAIT_MS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t port = 0;
        int listener = c.tcp ? peer::listen_tcp_at(0, 0) : peer::listen_unix(path, 0);
        ASSERT_GE(listener, 0);
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        // The TCP listener was asked for port 0, so the port the system chose has to be read back.
        // The same address then serves the filler and the second socket in either family.
        ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length));
        if (c.tcp) port = ntohs(reinterpret_cast<sockaddr_in &>(addr).sin_port);
        // One connection fills the backlog; a second one waits behind it.
        int filler = ::socket(addr.ss_family, SOCK_STREAM, 0);
        ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr *>(&addr), length));
        int waiting = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_EQ(-1, ::connect(waiting, reinterpret_cast<sockaddr *>(&addr), length));
        // A full backlog shows differently in each family: a local connect that may not block is
        // turned away with EAGAIN, while a TCP connect stays under way with EINPROGRESS.
        ASSERT_EQ(c.tcp ? EINPROGRESS : EAGAIN, errno) << "backlog not full";

        kezc_ipc_protocol = c.tcp ? KEZ_IPC_PROTO_TCP : KEZ_IPC_PROTO_LOCAL;
        kez_ipc_kezc_port = port;
        kez::seam::set_open_wait_ms(c.open_ms);
        kez::seam::set_send_wait_ms(c.send_ms);
        log.clear();
        mark();
        kez_ipc_ctx *ctx = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        const kez_status_t status = kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx);
        const long took = since(t0).count();
        // The settings go back to their defaults before any check, because a failing ASSERT leaves
        // the test at once and would hand the short waits to the tests that follow.
        kez::seam::set_open_wait_ms(KEZ_IPC_OPEN_WAIT_MS);
        kez::seam::set_send_wait_ms(KEZ_IPC_SEND_WAIT_MS);
        kezc_ipc_protocol = KEZ_IPC_PROTO_LOCAL;

        EXPECT_STATUS(KEZ_ERROR_NO_RESOURCES, status);
        EXPECT_EQ(nullptr, ctx);
        // A connect that the bound cuts is given seven eighths of what is
        // left, against the kernel's lateness.
        EXPECT_GE(took, static_cast<long>(c.open_ms) * 3 / 4);
        EXPECT_LE(took, static_cast<long>(c.open_ms) + 10) << "the open outlasted its bound";
        int retries = 0;
        for (const std::string &text : log.texts())
            retries += text.find(" Retrying ") != std::string::npos ? 1 : 0;
        EXPECT_EQ(c.retries, retries);
        ASSERT_FALSE(log.calls().empty());
        // The TCP open must leave this one record only. A local open may have a first error and
        // retries before it, so only its last record is compared.
        if (c.tcp) {
            EXPECT_EQ((Calls{err(format("Error Connection timed out connecting to 127.0.0.1:%d\n",
                                        port))}),
                      log.calls());
        } else {
            EXPECT_EQ(err("Error Resource temporarily unavailable connecting to " + path + "\n"),
                      log.calls().back());
        }
        expect_nothing_held();
        ::close(waiting);
        ::close(filler);
        ::close(listener);
    }
}

// The order of steps matters: the opener must be blocked in connect before the signal is sent, and
// the signal must be handled before room is made. Otherwise the connect could finish without ever
// being interrupted and the test would prove nothing. The only record allowed is that of the
// successful open.
TEST_F(Open, SignalDuringAConnectIsNoFailure) {
    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART: the connect is interrupted
    struct sigaction saved {};
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &saved));
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "local");
        sockaddr_storage addr{};
        socklen_t length;
        int listener;
        uint16_t port = 0;
        if (tcp) {
            listener = peer::listen_tcp(&port);
            auto *in = reinterpret_cast<sockaddr_in *>(&addr);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
            kezc_ipc_protocol = KEZ_IPC_PROTO_TCP;
            kez_ipc_kezc_port = port;
        } else {
            listener = peer::listen_unix("/var/run/kezs_client_listener_id");
            auto *un = reinterpret_cast<sockaddr_un *>(&addr);
            un->sun_family = AF_UNIX;
            std::strcpy(un->sun_path, "/var/run/kezs_client_listener_id");
            length = sizeof(sockaddr_un);
            kezc_ipc_protocol = KEZ_IPC_PROTO_LOCAL;
        }
        ASSERT_GE(listener, 0);
        // Calling listen again on a listening socket changes its backlog; 0 leaves room for the
        // filler only, so the opener's connect has to wait.
        ASSERT_EQ(0, ::listen(listener, 0));  // room for one connection
        int filler = ::socket(addr.ss_family, SOCK_STREAM, 0);
        ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr *>(&addr), length));
        log.clear();
        // Reset for each transport, since a count left over from the first round would end the
        // wait for the handler in the second before the signal arrived.
        signals_handled = 0;

        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        kez_ipc_ctx *ctx = nullptr;
        kez_status_t status = 0;
        std::thread opener([&] {
            // Published before the open, so that the main thread can look this thread up in /proc
            // while it is blocked.
            tid = ::gettid();
            status = kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx);
            done = true;
        });
        bool waiting = false;
        for (int i = 0; i < 3000 && !(waiting = tid != 0 && in_connect(tid)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // An EXPECT and not an ASSERT: returning here would destroy a thread that has not been
        // joined, which ends the whole process.
        EXPECT_TRUE(waiting) << "the connect never waited";
        ::pthread_kill(opener.native_handle(), SIGUSR1);
        while (signals_handled == 0 && !done) std::this_thread::yield();
        int first = ::accept(listener, nullptr, nullptr);  // room for the open
        opener.join();

        ASSERT_STATUS(KEZ_SUCCESS, status);
        const Calls opened =
            tcp ? Calls{all(format("Opened sync KEZC to KEZS socket on 127.0.0.1:%d fd=%d\n", port,
                                   ctx->fd))}
                : Calls{all(format("Opened sync KEZC to KEZS local socket on fd=%d\n", ctx->fd))};
        EXPECT_EQ(opened, log.calls());
        kez_linux_ipc_close(&ctx);
        ::close(first);
        ::close(filler);
        ::close(listener);
    }
    kezc_ipc_protocol = KEZ_IPC_PROTO_LOCAL;
    ::sigaction(SIGUSR1, &saved, nullptr);
}

// Signals that reach the opening thread during its pauses cut none of them
// short: a run of them goes by within the first pauses, and a listener that
// appears after it is still reached by a later attempt.
TEST_F(Open, SignalsDuringTheRetriesDoNotCutThePausesShort) {
    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART: a sleep is interrupted
    struct sigaction saved {};
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &saved));
    const std::string path = "/var/run/kezs_client_listener_id";
    std::atomic<bool> done{false};
    kez_ipc_ctx *ctx = nullptr;
    kez_status_t status = 0;
    std::thread opener([&] {
        status = kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx);
        done = true;
    });
    // Once this record is there, the opener has made its first attempt and is about to pause, so
    // the signals sent next arrive during the pauses.
    EXPECT_TRUE(await_record(log, "Retrying 1"));
    signals_handled = 0;
    // Fifty signals are far more than the nine pauses. If each signal ended a pause, all ten
    // attempts would be used up before the listener below exists, and the open would fail. Waiting
    // for each one to be handled keeps them apart, as equal signals that are still pending merge
    // into one. The test on done ends the run if the open returns early.
    for (int sent = 0; sent < 50 && !done; ++sent) {
        const int seen = signals_handled;
        ::pthread_kill(opener.native_handle(), SIGUSR1);
        while (signals_handled == seen && !done) std::this_thread::yield();
    }
    int listener = peer::listen_unix(path);
    opener.join();
    ::sigaction(SIGUSR1, &saved, nullptr);

    ASSERT_STATUS(KEZ_SUCCESS, status) << "the signals used up the attempts";
    // How many retries come before the open depends on timing, so only the last record is
    // compared.
    const auto texts = log.texts();
    EXPECT_EQ(format("Opened sync KEZC to KEZS local socket on fd=%d\n", ctx->fd), texts.back());
    kez_linux_ipc_close(&ctx);
    ::close(listener);
}

// An absent peer holds the open for ten attempts with nine pauses between.
class AbsentPeer : public Ipc {
protected:
    // Builds the retry records numbered from first to last, both included, so that a test can
    // place another record between two runs of them.
    Calls retries(const std::string &path, const char *text, int first, int last) {
        Calls out;
        for (int n = first; n <= last; ++n)
            out.push_back(err(
                format("Error connecting to %s socket %s Retrying %d\n", path.c_str(), text, n)));
        return out;
    }
};

TEST_F(AbsentPeer, NoSocketAtThePath) {
    // The first-error record is written only when this counter stands at 0, so the expected
    // records below depend on it.
    ASSERT_EQ(0u, kez::seam::connect_errors());
    const std::string path = "/var/run/kezd_listener_dev_id";
    mark();
    const auto t0 = std::chrono::steady_clock::now();
    kez_ipc_ctx *ctx = reinterpret_cast<kez_ipc_ctx *>(0x1);
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, kez_linux_ipc_open(KEZS_TO_KEZD_SYNC, "dev", &ctx));
    // Ten attempts have nine pauses of one second between them, measured here on the real clock.
    EXPECT_GE(since(t0).count(), 9000);
    EXPECT_EQ(reinterpret_cast<kez_ipc_ctx *>(0x1), ctx);
    Calls expected = {err("Error connecting to " + path + " socket, No such file or directory\n")};
    for (auto &c : retries(path, "No such file or directory", 1, 9)) expected.push_back(c);
    EXPECT_EQ(expected, log.calls());
    // Only the nine failures that are followed by a retry are counted. The tenth ends the open
    // with KEZ_ERROR_IPC_CLOSED and adds neither a count nor a record.
    EXPECT_EQ(9u, kez::seam::connect_errors());
    expect_nothing_held();
}

// A socket bound but not listening refuses; the first-error record waits
// for the counter's wrap from 10000 to 0. The nine pauses pass on the
// virtual clock.
TEST_F(AbsentPeer, NoListenerAndTheFirstErrorRecordAfterTheCounterWraps) {
    const std::string path = "/var/run/kezc_server_listener_gone";
    int bound = peer::bind_unix(path);
    ASSERT_GE(bound, 0);
    // The first failure finds 9999 and moves the counter to 10000, the second finds 10000 and
    // wraps it to 0, and the third finds 0 and writes the first-error record. That is why this
    // record stands between retries 2 and 3.
    kez::seam::set_connect_errors(9999);
    kez::seam::use_virtual_clock(true);
    const uint64_t t0 = kez::seam::virtual_now_us();
    kez_ipc_ctx *ctx = nullptr;
    EXPECT_STATUS(KEZ_ERROR_IPC_CLOSED, kez_linux_ipc_open(KEZS_TO_KEZC_ASYNC, "gone", &ctx));
    // Nine pauses of 1,000,000 microseconds each. The virtual clock moves by exactly the time
    // asked for, so equality can be demanded here.
    EXPECT_EQ(9000000u, kez::seam::virtual_now_us() - t0);
    kez::seam::use_virtual_clock(false);
    Calls expected = retries(path, "Connection refused", 1, 2);
    expected.push_back(err("Error connecting to " + path + " socket, Connection refused\n"));
    for (auto &c : retries(path, "Connection refused", 3, 9)) expected.push_back(c);
    EXPECT_EQ(expected, log.calls());
    // Failures 3 to 9 were counted after the wrap, which makes seven.
    EXPECT_EQ(7u, kez::seam::connect_errors());
    ::close(bound);
}

TEST_F(Open, InitAndCleanupOnlyLogAndClearThePointer) {
    // Starts out non-null so that the check can tell that init wrote a null. An invalid type, a
    // null name and a null out address are accepted as well and still succeed.
    kez_ipc_ctx *ctx = reinterpret_cast<kez_ipc_ctx *>(0x1);
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_init(KEZS_TO_KEZD_ASYNC, "dev7", &ctx));
    EXPECT_EQ(nullptr, ctx);
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_init(kez::test::kPastTheLastType, nullptr, nullptr));
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_cleanup(nullptr));
    EXPECT_EQ((Calls{all("kez_ipc_init async KEZS to KEZD for dev7\n"),
                     all("kez_ipc_init invalid IPC type for undefined ipc_name\n"),
                     all(format("kez_ipc_cleanup for %p\n", static_cast<void *>(nullptr)))}),
              log.calls());

    // Cleanup of an open context leaves its socket open; close ends it.
    int listener = peer::listen_unix("/var/run/kezs_client_listener_id");
    ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx));
    int far = peer::accept_one(listener);
    // Cleanup clears the caller's pointer but frees nothing, so without this copy the context and
    // its socket could no longer be reached or closed.
    kez_ipc_ctx *held = ctx;
    log.clear();
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_cleanup(&ctx));
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ((Calls{all(format("kez_ipc_cleanup for %p\n", static_cast<void *>(&ctx)))}),
              log.calls());
    // A byte sent through the kept context and read at the far end shows that both the context and
    // the connection outlived the cleanup.
    EXPECT_TRUE(peer::write_bytes(held->fd, {0x01}));
    EXPECT_EQ(peer::Bytes{0x01}, peer::read_bytes(far, 1));

    log.clear();
    mark();
    // Copied beforehand, because the close releases the context and sets the pointer to null.
    const int fd = held->fd;
    EXPECT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&held));
    EXPECT_EQ(nullptr, held);
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD));
    EXPECT_TRUE(peer::read_bytes(far, 1).empty()) << "the far end sees the end of input";
    EXPECT_EQ(1, ledger.released());
    // The first close left the pointer null, so a second one is refused like a null address, and
    // neither writes a record.
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_linux_ipc_close(&held));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, kez_linux_ipc_close(nullptr));
    EXPECT_TRUE(log.calls().empty());
    ::close(far);
    ::close(listener);
}

}  // namespace
