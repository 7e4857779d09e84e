// kez::connection and kez::listener: exchanges with each other, with the C
// interface and with a raw peer, over a local socket and TCP; stale and live
// socket files; and that no descriptor, block or queued message outlives its
// owner, through moves and failures.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <kez.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cxx_fixture.h"
#include "kez_test.h"
#include "peer.h"
#include "signal_rain.h"

using namespace std::chrono_literals;
using peer::Bytes;

namespace {

constexpr const char *kPath = "/var/run/kezs_client_listener_id";

class CxxIpc : public ipc_test::CxxTransport {
protected:
    // A listener for type 1, locally at its path or on TCP, with the
    // protocol setting pointing open at it.
    kez::listener listen(bool tcp) {
        auto [l, error] = tcp ? kez::listener::tcp(KEZC_TO_KEZS_SYNC, 0x7F000001u, 0)
                              : kez::listener::at_path(KEZC_TO_KEZS_SYNC, kPath);
        EXPECT_FALSE(error) << error.message();
        set_kezc_ipc_protocol(tcp ? KEZ_IPC_PROTO_TCP : KEZ_IPC_PROTO_LOCAL);
        if (tcp) set_kez_ipc_kezc_port(l.port());
        return std::move(l);
    }
};

kez::builder request(std::string_view text) {
    kez::builder b;
    EXPECT_FALSE(b.put(1, uint32_t{258}).error);
    EXPECT_FALSE(b.put(2, text).error);
    return b;
}

std::string text_of(const kez::message &m) {
    kez::reader r(m);
    std::string out;
    for (kez::element e : r)
        if (e.tag() == 2) out = e.text();
    EXPECT_FALSE(r.error());
    return out;
}

TEST_F(CxxIpc, ListenerAndConnectionExchangeBothWays) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "local");
        mark();
        {
            kez::listener service = listen(tcp);
            auto [client, open_error] = kez::connection::open(KEZC_TO_KEZS_SYNC);
            ASSERT_FALSE(open_error) << open_error.message();
            auto [served, accept_error] = service.accept(5s);
            ASSERT_FALSE(accept_error) << accept_error.message();

            ASSERT_FALSE(client.send(request("ping")).error);
            auto got = served.receive(5s);
            ASSERT_FALSE(got.error) << got.error.message();
            EXPECT_EQ(text_of(got.value), "ping");

            // The reply as a span of elements, and a queued second one.
            const kez::builder reply = request("pong");
            ASSERT_FALSE(served.send(reply.elements()).error);
            ASSERT_FALSE(served.send(reply).error);
            auto back = client.receive(5s);
            ASSERT_FALSE(back.error);
            EXPECT_EQ(text_of(back.value), "pong");
            auto second = client.receive(5s);
            EXPECT_FALSE(second.error);
            EXPECT_EQ(text_of(second.value), "pong");
            EXPECT_EQ(client.receive(0ms).error, kez::status{KEZ_ERROR_IPC_TIMEOUT});
            // Left queued on both ends: released by the connections' close.
            ASSERT_FALSE(client.send(reply).error);
            ASSERT_FALSE(served.send(reply).error);
            std::this_thread::sleep_for(20ms);
            ASSERT_FALSE(served.receive(0ms).error);
        }
        expect_nothing_held();
        struct stat st {};
        EXPECT_NE(::lstat(kPath, &st), 0) << "the listener left its socket file";
    }
}

TEST_F(CxxIpc, TheCInterfaceAndRawPeersSpeakWithTheLayer) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "local");
        mark();
        {
            // The C interface's open and send, to a kez::listener.
            kez::listener service = listen(tcp);
            kez_ipc_ctx *ctx = nullptr;
            ASSERT_STATUS(KEZ_SUCCESS, kez_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx));
            auto [served, accept_error] = service.accept(5s);
            ASSERT_FALSE(accept_error);
            kez::builder b = request("from C");
            ASSERT_STATUS(KEZ_SUCCESS, kez_ipc_send(ctx, b.data(), b.used()));
            EXPECT_EQ(text_of(served.receive(5s).value), "from C");
            ASSERT_FALSE(served.send(b).error);
            uint8_t *msg = nullptr;
            int32_t len = 0;
            ASSERT_STATUS(KEZ_SUCCESS, kez_ipc_receive(ctx, 5000, &msg, &len));
            EXPECT_EQ(Bytes(msg, msg + len), Bytes(b.elements().begin(), b.elements().end()));
            kez_free_z(&msg, reinterpret_cast<uint32_t *>(&len));
            kez_ipc_close(&ctx);
            EXPECT_EQ(served.receive(5s).error, kez::status{KEZ_ERROR_IPC_CLOSED});
        }
        {
            // A raw peer's listener and frames, to a kez::connection.
            uint16_t port = 0;
            const int raw = tcp ? peer::listen_tcp(&port) : peer::listen_unix(kPath);
            ASSERT_GE(raw, 0);
            set_kezc_ipc_protocol(tcp ? KEZ_IPC_PROTO_TCP : KEZ_IPC_PROTO_LOCAL);
            set_kez_ipc_kezc_port(port);
            auto [client, open_error] = kez::connection::open(KEZC_TO_KEZS_SYNC);
            ASSERT_FALSE(open_error);
            const int far = peer::accept_one(raw);
            ASSERT_GE(far, 0);
            const kez::builder b = request("raw");
            ASSERT_FALSE(client.send(b).error);
            const Bytes payload(b.elements().begin(), b.elements().end());
            EXPECT_EQ(peer::read_bytes(far, payload.size() + 5), peer::frame(payload));
            ASSERT_TRUE(peer::write_bytes(far, peer::frame(payload)));
            EXPECT_EQ(text_of(client.receive(5s).value), "raw");
            ::close(far);
            ::close(raw);
            if (!tcp) ::unlink(kPath);
        }
        expect_nothing_held();
    }
}

TEST_F(CxxIpc, ReplacesAStaleSocketButNeverALiveOneOrAFile) {
    // A dead listener's socket file: bound, then its descriptor closed.
    ::close(peer::listen_unix(kPath));
    struct stat st {};
    ASSERT_EQ(::lstat(kPath, &st), 0);
    {
        auto [l, error] = kez::listener::at_path(KEZC_TO_KEZS_SYNC, kPath);
        ASSERT_FALSE(error) << error.message();
        // A second listener at a live path is refused, and the live socket
        // file stays for the first.
        auto second = kez::listener::at_path(KEZC_TO_KEZS_SYNC, kPath);
        EXPECT_EQ(second.error, std::errc::address_in_use);
        EXPECT_FALSE(second.value);
        auto [c, open_error] = kez::connection::open(KEZC_TO_KEZS_SYNC);
        EXPECT_FALSE(open_error);
    }
    EXPECT_NE(::lstat(kPath, &st), 0);

    // A path that holds anything but a socket is left alone.
    const int fd = ::open(kPath, O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(kez::listener::at_path(KEZC_TO_KEZS_SYNC, kPath).error, std::errc::file_exists);
    EXPECT_EQ(::lstat(kPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ::unlink(kPath);

    // A socket file that another listener put in the place of ours after ours
    // was removed is not ours to remove.
    {
        auto [l, error] = kez::listener::at_path(KEZC_TO_KEZS_SYNC, kPath);
        ASSERT_FALSE(error);
        ::unlink(kPath);
        const int other = peer::listen_unix(kPath);
        ASSERT_GE(other, 0);
        l.close();
        EXPECT_EQ(::lstat(kPath, &st), 0);
        ::close(other);
        ::unlink(kPath);
    }
    EXPECT_EQ(kez::listener::at_path(KEZC_TO_KEZS_SYNC, std::string(200, 'x')).error,
              kez::status{KEZ_ERROR_INVALID_PARM});
}

TEST_F(CxxIpc, NothingOutlivesItsOwnerOnMovesAndFailures) {
    mark();
    {
        // Nothing listens: the open fails with nothing held (TCP: no retries).
        set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
        set_kez_ipc_kezc_port(peer::closed_tcp_port());
        auto failed = kez::connection::open(KEZC_TO_KEZS_SYNC);
        EXPECT_EQ(failed.error, kez::status{KEZ_ERROR_NO_RESOURCES});
        EXPECT_FALSE(failed.value);
        EXPECT_EQ(failed.value.receive(0ms).error, kez::status{KEZ_ERROR_INVALID_PARM});
        EXPECT_EQ(failed.value.send(request("x")).error, kez::status{KEZ_ERROR_INVALID_PARM});

        kez::listener service = listen(true);
        EXPECT_EQ(service.accept(10ms).error, kez::status{KEZ_ERROR_IPC_TIMEOUT});

        // Moves hand the context on; the moved-from connection holds nothing.
        auto [a, open_error] = kez::connection::open(KEZC_TO_KEZS_SYNC);
        ASSERT_FALSE(open_error);
        kez::connection b = std::move(a);
        EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
        kez::listener moved = std::move(service);
        EXPECT_FALSE(service);  // NOLINT(bugprone-use-after-move)
        auto served = moved.accept(5s);
        ASSERT_FALSE(served.error);
        a = std::move(served.value);  // a takes the accepted end
        ASSERT_FALSE(b.send(request("queued")).error);
        std::this_thread::sleep_for(20ms);
        b = std::move(a);  // the opened end closes; b now holds the accepted one

        // No memory for the accepted context: the accepted socket is closed.
        auto [c, c_error] = kez::connection::open(KEZC_TO_KEZS_SYNC);
        ASSERT_FALSE(c_error);
        kez::seam::fail_alloc(1);
        EXPECT_EQ(moved.accept(5s).error, kez::status{KEZ_ERROR_NO_RESOURCES});
        kez::seam::fail_alloc(0);
        EXPECT_EQ(c.receive(5s).error, kez::status{KEZ_ERROR_IPC_CLOSED});

        // A send takes no block: the frame goes out from the caller's bytes
        // (whether the peer, gone by now, still takes it or not).
        const kez::builder x = request("x");
        const long before = kez::seam::alloc_calls();
        (void)b.send(x.elements());
        (void)b.send(x);
        EXPECT_EQ(kez::seam::alloc_calls(), before);
    }
    // The refused allocation took no block: nothing to give back.
    ledger.count_refused(1);
    expect_nothing_held();
}

// Sets the protocol of every pair that has a setting.
void set_all_protocols(uint32_t protocol) {
    set_kezc_ipc_protocol(protocol);
    set_kezm_ipc_protocol(protocol);
    set_kezd_ipc_protocol(protocol);
}

TEST_F(CxxIpc, ListensWhereTheOpenOfEachTypeConnects) {
    // Where each type's connector looks, written out here, not composed.
    const struct {
        kez_ipc_type type;
        const char *name;
        uint32_t protocol;  // of every pair
        const char *path;   // empty over TCP
        uint16_t port;      // the pair's default port over TCP
    } cases[] = {
        {KEZC_TO_KEZS_SYNC, nullptr, KEZ_IPC_PROTO_LOCAL, "/var/run/kezs_client_listener_id", 0},
        {KEZC_TO_KEZS_ASYNC, nullptr, KEZ_IPC_PROTO_TCP, "", 7000},
        {KEZM_TO_KEZS_SYNC, "ignored", KEZ_IPC_PROTO_LOCAL, "/var/run/kezs_mgmt_listener_id", 0},
        // Both bits: local, as the open chooses.
        {KEZM_TO_KEZS_ASYNC, nullptr, KEZ_IPC_PROTO_LOCAL | KEZ_IPC_PROTO_TCP,
         "/var/run/kezs_mgmt_listener_id", 0},
        {KEZM_TO_KEZS_ASYNC, nullptr, KEZ_IPC_PROTO_TCP, "", 7001},
        {KEZS_TO_KEZD_SYNC, "hsm0", KEZ_IPC_PROTO_LOCAL, "/var/run/kezd_listener_hsm0_id", 0},
        {KEZS_TO_KEZD_ASYNC, "hsm0", KEZ_IPC_PROTO_TCP, "", 7002},
        // Type 7 has no protocol setting: local even when every pair is TCP.
        {KEZS_TO_KEZC_ASYNC, "app1", KEZ_IPC_PROTO_TCP, "/var/run/kezc_server_listener_app1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " protocol " << c.protocol);
        set_all_protocols(c.protocol);
        mark();
        {
            auto [service, error] = kez::listener::open(c.type, c.name);
            ASSERT_FALSE(error) << error.message();
            EXPECT_EQ(service.path(), c.path);
            EXPECT_EQ(service.port(), c.port);

            // The library's own open, send and receive, to the listener.
            kez_ipc_ctx *ctx = nullptr;
            ASSERT_STATUS(KEZ_SUCCESS, kez_ipc_open(c.type, c.name, &ctx));
            auto [served, accept_error] = service.accept(5s);
            ASSERT_FALSE(accept_error) << accept_error.message();
            EXPECT_EQ(served.context()->ipc_type, uint32_t{c.type});
            kez::builder b = request("typed");
            ASSERT_STATUS(KEZ_SUCCESS, kez_ipc_send(ctx, b.data(), b.used()));
            EXPECT_EQ(text_of(served.receive(5s).value), "typed");
            ASSERT_FALSE(served.send(request("back")).error);
            uint8_t *msg = nullptr;
            int32_t len = 0;
            ASSERT_STATUS(KEZ_SUCCESS, kez_ipc_receive(ctx, 5000, &msg, &len));
            kez::message reply = kez::message::adopt(msg, static_cast<uint32_t>(len));
            EXPECT_EQ(text_of(reply), "back");
            ASSERT_STATUS(KEZ_SUCCESS, kez_ipc_close(&ctx));
        }
        expect_nothing_held();
        struct stat st {};
        if (*c.path != '\0') {
            EXPECT_NE(::lstat(c.path, &st), 0) << "socket file left";
        }
    }
    set_all_protocols(KEZ_IPC_PROTO_LOCAL);

    // The suffix as it stands when the listener opens.
    set_sock_id("svc");
    auto [mgmt, error] = kez::listener::open(KEZM_TO_KEZS_SYNC);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(mgmt.path(), "/var/run/kezs_mgmt_listener_svc");
    set_sock_id("id");
    // Closing the socket alone leaves the path to the listener's close.
    mgmt.close_socket();
    EXPECT_FALSE(mgmt);
    struct stat st {};
    EXPECT_EQ(::lstat("/var/run/kezs_mgmt_listener_svc", &st), 0);
    mgmt.close();
    EXPECT_NE(::lstat("/var/run/kezs_mgmt_listener_svc", &st), 0);
}

TEST_F(CxxIpc, RefusesATypeOrNameWithoutAPlaceToListen) {
    const std::string too_long(70, 'n');  // the prefix and 70 make 100 characters
    // 0 is the one value of kez_ipc_type that is no IPC type: in C++ the
    // enumeration holds 0 to 7 only, and a larger number cast to it is
    // undefined (the C interface, which takes any uint32_t, refuses those).
    const struct {
        uint32_t type;
        const char *name;
    } cases[] = {
        {0, nullptr},
        {0, "x"},
        {KEZS_TO_KEZD_SYNC, nullptr},
        {KEZS_TO_KEZD_ASYNC, "a/b"},
        {KEZS_TO_KEZC_ASYNC, nullptr},
        {KEZS_TO_KEZC_ASYNC, "../x"},
        {KEZS_TO_KEZC_ASYNC, too_long.c_str()},
    };
    mark();
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type);
        auto refused = kez::listener::open(static_cast<kez_ipc_type>(c.type), c.name);
        EXPECT_EQ(refused.error, kez::status{KEZ_ERROR_INVALID_PARM});
        EXPECT_FALSE(refused.value);
    }
    // A protocol setting that names neither protocol.
    set_kezc_ipc_protocol(0);
    EXPECT_EQ(kez::listener::open(KEZC_TO_KEZS_SYNC).error, kez::status{KEZ_ERROR_INVALID_PARM});
    expect_nothing_held();
    struct stat st {};
    EXPECT_NE(::lstat("/var/run/kezc_server_listener_", &st), 0);
}

// ---- The layer's own reader against the C receive ---------------------------

// What one receive gave: its status, the message handed out, and its records.
struct Received {
    kez_status_t status;
    Bytes message;
    std::vector<kez::test::LogCall> records;
    bool operator==(const Received &) const = default;
};
void PrintTo(const Received &r, std::ostream *os) {
    *os << kez_status_string(r.status) << " with " << r.message.size() << " bytes, records:";
    for (const auto &c : r.records) *os << " [" << c.text << "]";
}

// The bytes a raw peer writes on one side of a socket pair, whether it then
// closes its end, and which heap block of the first receive is refused; each
// script is read by the C receive and by kez::connection, receive after
// receive, until one hands nothing out.
struct Script {
    const char *name;
    Bytes bytes;
    bool close;
    long no_memory = 0;  // the first receive's heap block that is refused (1: its first); 0: none
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes payload_of(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    return out;
}

std::vector<Received> read_all(const Script &s, bool cxx, std::chrono::milliseconds wait,
                               kez::test::LogTap &log) {
    int pair[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // The peer writes from a thread of its own: a largest frame does not fit
    // in the socket's buffer.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_TRUE(peer::write_bytes(pair[1], s.bytes));
        written = true;
        if (s.close) ::close(pair[1]);
    });
    std::vector<Received> out;
    kez::connection c;
    kez_ipc_ctx *ctx = nullptr;
    if (cxx) {
        c = std::move(kez::connection::adopt(pair[0], KEZC_TO_KEZS_SYNC).value);
        EXPECT_TRUE(c.reads_itself());
    } else {
        ctx = static_cast<kez_ipc_ctx *>(kez_linux_mem_alloc(sizeof *ctx));
        ctx->fd = pair[0];
        ctx->ipc_type = KEZC_TO_KEZS_SYNC;
    }
    // The first receive is made once the writer has begun (or closed its
    // end), however slow the machine, so that both sides see the same stream.
    if (!s.bytes.empty() || s.close) {
        pollfd ready{pair[0], POLLIN, 0};
        EXPECT_EQ(1, ::poll(&ready, 1, 10000));
    }
    for (bool first = true;; first = false) {
        log.clear();
        if (first && s.no_memory != 0) kez::seam::fail_alloc(s.no_memory);
        Received r{KEZ_SUCCESS, {}, {}};
        if (cxx) {
            auto got = c.receive(wait);
            r.status = got.error ? static_cast<kez_status_t>(got.error.value())
                                 : kez_status_t{KEZ_SUCCESS};
            r.message.assign(got.value.bytes().begin(), got.value.bytes().end());
        } else {
            uint8_t *msg = nullptr;
            int32_t len = 0;
            r.status = kez_linux_ipc_receive(ctx, static_cast<uint32_t>(wait.count()), &msg, &len);
            if (len > 0) r.message.assign(msg, msg + len);
            uint32_t n = len > 0 ? static_cast<uint32_t>(len) : 0;
            if (msg != nullptr) kez_free_z(&msg, &n);
        }
        kez::seam::fail_alloc(0);
        // A time-out that hands nothing out while the writer is still at its
        // bytes is the machine's pace, not the stream's (a frame under way is
        // kept for the next receive): it is not counted, and the reading goes on.
        if (r.status == KEZ_ERROR_IPC_TIMEOUT && r.message.empty() && !written) continue;
        r.records = log.calls();
        // Over at a time-out, or at a second receive in a row that hands
        // nothing out.
        const bool over = r.status == KEZ_ERROR_IPC_TIMEOUT ||
                          (r.message.empty() && !out.empty() && out.back().message.empty());
        out.push_back(std::move(r));
        if (over || out.size() > 8) break;
    }
    writer.join();
    if (ctx != nullptr) kez_linux_ipc_close(&ctx);
    if (!s.close) ::close(pair[1]);
    return out;
}

TEST_F(CxxIpc, ReadsEveryStreamAsTheCReceiveDoes) {
    const Bytes good = peer::frame(payload_of(40)), small = peer::frame(payload_of(5));
    const Bytes largest = peer::frame(payload_of(KEZ_IPC_MSG_MAX_PAYLOAD));
    const Bytes too_long = {0x00, 0x10, 0x05, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<Script> scripts = {
        {"one frame", good, false},
        {"the smallest and the largest frame", cat({small, largest}), true},
        {"frames back to back", cat({good, small, good}), true},
        {"nothing, then the end of input", {}, true},
        {"nothing at all", {}, false},
        {"a wrong checksum, then a sound frame", cat({peer::frame(payload_of(9), 1), good}), true},
        {"an empty frame, then a sound one", cat({peer::frame({}), good}), true},
        {"a length of 4, then a sound frame", cat({peer::frame(payload_of(4)), good}), true},
        {"a length past the largest", cat({too_long, good}), true},
        {"a frame cut short", Bytes(good.begin(), good.begin() + 20), true},
        {"a frame cut short, its writer still there", Bytes(good.begin(), good.begin() + 20),
         false},
        {"no memory for the frame cut short", Bytes(good.begin(), good.begin() + 20), false, 1},
        {"no memory to keep a frame cut short", Bytes(good.begin(), good.begin() + 20), false, 2},
        {"a length field cut short", {0x00, 0x00}, true},
        {"a frame cut after its length field", Bytes(good.begin(), good.begin() + 4), true},
        {"no memory for the frame", cat({good, good}), true, 1},
    };
    // The connection waits for a frame with poll for 20 ms, in its first read
    // under the socket's receive time-out for 60 ms.
    for (auto wait : {20ms, 60ms}) {
        for (const Script &s : scripts) {
            SCOPED_TRACE(::testing::Message() << s.name << ", waits of " << wait.count() << " ms");
            mark();
            const std::vector<Received> c = read_all(s, false, wait, log);
            const std::vector<Received> cxx = read_all(s, true, wait, log);
            EXPECT_EQ(cxx, c);
            if (s.no_memory != 0) ledger.count_refused(2);  // one refused block on each side
            expect_nothing_held();
        }
    }
}

// A descriptor that is no longer open fails the wait on both paths, with or
// without time to wait, and the C receive's record.
TEST_F(CxxIpc, ADescriptorNotOpenIsTheWaitsFailure) {
    for (auto wait : {0ms, 10ms}) {
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        auto adopted = kez::connection::adopt(pair[0], KEZC_TO_KEZS_SYNC);
        ASSERT_FALSE(adopted.error);
        ::close(pair[0]);  // behind the connection's back
        log.clear();
        EXPECT_EQ(adopted.value.receive(wait).error, kez::status::platform_failure);
        EXPECT_EQ(log.calls(), (std::vector<kez::test::LogCall>{ipc_test::err(
                                   "KEZ IPC receive error = Bad file descriptor\n")}));
        kez_ipc_ctx *ctx = adopted.value.release();
        ctx->fd = -1;  // closed already
        kez_linux_ipc_close(&ctx);
        ::close(pair[1]);
    }
}

// A wait for a frame goes on through signals, with or without SA_RESTART,
// for the whole of its time-out, whether poll or the first read makes it,
// and a frame that comes in parts during the wait is read. The socket's receive
// time-out changes nothing for the C receive on the same socket, and
// release() hands the socket back without it.
TEST_F(CxxIpc, WaitsForAFrameThroughSignals) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "SA_RESTART" : "no SA_RESTART");
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        auto [c, error] = kez::connection::adopt(pair[0], KEZC_TO_KEZS_SYNC);
        ASSERT_FALSE(error);
        const Bytes payload = payload_of(9);
        {
            kez::test::SignalRain rain(::pthread_self(), 300us, restart);
            for (auto wait : {20ms, 120ms}) {
                const auto t0 = std::chrono::steady_clock::now();
                EXPECT_EQ(c.receive(wait).error, kez::status::ipc_timeout);
                EXPECT_GE(std::chrono::steady_clock::now() - t0, wait);
            }
            // The frame comes in two parts, the second one while the
            // connection waits for the rest of it.
            std::thread late([&] {
                const Bytes frame = peer::frame(payload);
                const auto half = frame.begin() + 7;
                std::this_thread::sleep_for(30ms);
                EXPECT_TRUE(peer::write_bytes(pair[1], Bytes(frame.begin(), half)));
                std::this_thread::sleep_for(30ms);
                EXPECT_TRUE(peer::write_bytes(pair[1], Bytes(half, frame.end())));
            });
            auto got = c.receive(5s);
            late.join();
            ASSERT_FALSE(got.error) << got.error.message();
            EXPECT_EQ(Bytes(got.value.bytes().begin(), got.value.bytes().end()), payload);
            EXPECT_GT(rain.sent(), 1);
        }
        ASSERT_TRUE(peer::write_bytes(pair[1], peer::frame(payload)));
        uint8_t *msg = nullptr;
        int32_t len = 0;
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_receive(c.context(), 1000, &msg, &len));
        EXPECT_EQ(Bytes(msg, msg + len), payload);
        kez_free_z(&msg, nullptr);

        kez_ipc_ctx *ctx = c.release();
        timeval left{1, 1};
        socklen_t size = sizeof left;
        ASSERT_EQ(0, ::getsockopt(ctx->fd, SOL_SOCKET, SO_RCVTIMEO, &left, &size));
        EXPECT_EQ(left.tv_sec, 0);
        EXPECT_EQ(left.tv_usec, 0);
        kez_linux_ipc_close(&ctx);
        ::close(pair[1]);
    }
}

TEST_F(CxxIpc, TimeOutsRoundUpToWholeMilliseconds) {
    EXPECT_EQ(kez::detail::to_ms(-5ms), 0u);
    EXPECT_EQ(kez::detail::to_ms(1us), 1u);
    EXPECT_EQ(kez::detail::to_ms(1500us), 2u);
    EXPECT_EQ(kez::detail::to_ms(std::chrono::hours(24 * 365 * 100)), 0xFFFFFFFFu);
}

}  // namespace
