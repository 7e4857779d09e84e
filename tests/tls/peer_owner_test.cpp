// The owner of a loopback TCP peer's socket, looked up in the kernel's table,
// for peers of other users: a child process becomes the user (the suite's
// namespaces run the cases as root) before it makes its socket and connects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <kez/peer_owner.hpp>

#include "cxx/peer_owner_text.h"
#include "kez_test.h"
#include "peer.h"

namespace {

kez_status_t status_of(const std::error_code &e) {
    return e ? static_cast<kez_status_t>(e.value()) : kez_status_t{KEZ_SUCCESS};
}

// A listening TCP socket of |family| on |address| at a free port.
int listen_on(int family, const char *address, uint16_t &port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s{};
    socklen_t len;
    if (family == AF_INET) {
        auto &in = reinterpret_cast<sockaddr_in &>(s);
        in.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in.sin_addr);
        len = sizeof in;
    } else {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(s);
        in6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address, &in6.sin6_addr);
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        len = sizeof in6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&s), len) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in &>(s).sin_port
                                   : reinterpret_cast<sockaddr_in6 &>(s).sin6_port);
    return fd;
}

// A child that becomes |uid| (unless it is ours), connects from a socket of
// |family| to |address|:|port|, and holds its socket until the pipe closes
// (or, with |close_at_once|, closes it and ends).
struct ConnectingChild {
    pid_t pid = -1;
    int hold = -1;
    ConnectingChild(uid_t uid, int family, const char *address, uint16_t port,
                    bool close_at_once = false) {
        int p[2];
        if (::pipe(p) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(p[1]);
            if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
            const int fd = ::socket(family, SOCK_STREAM, 0);
            sockaddr_storage s{};
            socklen_t len;
            if (family == AF_INET) {
                auto &in = reinterpret_cast<sockaddr_in &>(s);
                in.sin_family = AF_INET;
                in.sin_port = htons(port);
                ::inet_pton(AF_INET, address, &in.sin_addr);
                len = sizeof in;
            } else {
                auto &in6 = reinterpret_cast<sockaddr_in6 &>(s);
                in6.sin6_family = AF_INET6;
                in6.sin6_port = htons(port);
                ::inet_pton(AF_INET6, address, &in6.sin6_addr);
                len = sizeof in6;
            }
            if (::connect(fd, reinterpret_cast<sockaddr *>(&s), len) != 0) ::_exit(4);
            if (close_at_once) ::_exit(0);
            char byte;
            (void)!::read(p[0], &byte, 1);
            ::_exit(0);
        }
        ::close(p[0]);
        hold = p[1];
    }
    // The child's exit status once it ends.
    int finish() {
        if (hold >= 0) ::close(hold);
        hold = -1;
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~ConnectingChild() { (void)finish(); }
};

struct OwnerCase {
    const char *name;
    int listen_family;
    const char *listen_address;
    int connect_family;
    const char *connect_address;
    uid_t uid;
};

void PrintTo(const OwnerCase &c, std::ostream *os) { *os << c.name; }

class PeerOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(PeerOwner, IsTheUserThatMadeThePeersSocket) {
    REQUIRE_ISOLATION();
    const OwnerCase &c = GetParam();
    if (c.uid != ::geteuid()) REQUIRE_USERS({c.uid}, {c.uid});
    uint16_t port = 0;
    const int listener = listen_on(c.listen_family, c.listen_address, port);
    ASSERT_GE(listener, 0);
    ConnectingChild child(c.uid, c.connect_family, c.connect_address, port);
    const int fd = peer::accept_one(listener);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(kez::peer_owner::on_loopback(fd));
    auto owner = kez::peer_owner::owner_of(fd);
    ASSERT_FALSE(owner.error) << owner.error.message();
    EXPECT_EQ(*owner, c.uid);
    EXPECT_EQ(child.finish(), 0);
    ::close(fd);
    ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerOwner,
    ::testing::Values(OwnerCase{"Ours", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", ::geteuid()},
                      OwnerCase{"Nobody", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", 65534},
                      OwnerCase{"AnotherUser", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", 4242},
                      OwnerCase{"Anywhere127", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", 4242},
                      OwnerCase{"Ipv6", AF_INET6, "::1", AF_INET6, "::1", 4243},
                      OwnerCase{"Ipv4ToADualStackListener", AF_INET6, "::", AF_INET, "127.0.0.1",
                                4244}),
    [](const auto &info) { return std::string(info.param.name); });

// Where no netlink query can be made, the table read as text gives the same
// owners, and no owner for a peer that has gone.
TEST(PeerOwnerOf, TheTableAsTextGivesTheSameAnswers) {
    REQUIRE_ISOLATION();
    const bool others = kez::test::unmapped_ids({4245}, {4245}).empty();
    for (int family : {AF_INET, AF_INET6}) {
        const uid_t uid = others ? 4245 : ::geteuid();
        const char *address = family == AF_INET ? "127.0.0.1" : "::1";
        SCOPED_TRACE(address);
        uint16_t port = 0;
        const int listener = listen_on(family, address, port);
        ASSERT_GE(listener, 0);
        ConnectingChild child(uid, family, address, port);
        const int fd = peer::accept_one(listener);
        ASSERT_GE(fd, 0);
        auto text =
            kez::peer_owner::detail::owner_from_table_text(fd, kez::peer_owner::kLookupTime);
        ASSERT_FALSE(text.error) << text.error.message();
        EXPECT_EQ(*text, uid);
        EXPECT_EQ(*kez::peer_owner::owner_of(fd), uid);
        EXPECT_EQ(child.finish(), 0);
        (void)peer::read_bytes(fd, 1, 200);  // its end, closed
        EXPECT_TRUE(
            kez::peer_owner::detail::owner_from_table_text(fd, kez::peer_owner::kLookupTime).error);
        ::close(fd);
        ::close(listener);
    }
}

// A peer that closed its socket leaves an entry without an owner, which the
// table reports as uid 0: that is a failed lookup, never root.
TEST(PeerOwnerOf, APeerThatHasClosedHasNoOwner) {
    REQUIRE_ISOLATION();
    REQUIRE_USERS({65534}, {65534});
    uint16_t port = 0;
    const int listener = listen_on(AF_INET, "127.0.0.1", port);
    ConnectingChild child(65534, AF_INET, "127.0.0.1", port, true);
    EXPECT_EQ(child.finish(), 0);
    const int fd = peer::accept_one(listener);
    ASSERT_GE(fd, 0);
    auto owner = kez::peer_owner::owner_of(fd);
    EXPECT_STATUS(KEZ_ERROR_NOT_FOUND, status_of(owner.error)) << "uid " << owner.value;
    // So it is, once our end has closed too and the peer's waits in time-wait.
    ::shutdown(fd, SHUT_WR);
    (void)peer::read_bytes(fd, 1, 200);
    owner = kez::peer_owner::owner_of(fd);
    EXPECT_TRUE(owner.error) << "uid " << owner.value;
    ::close(fd);
    ::close(listener);
}

// Only loopback peers of TCP sockets are looked up.
TEST(PeerOwnerOf, RefusesWhatIsNoLoopbackTcpPeer) {
    REQUIRE_ISOLATION();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_FALSE(kez::peer_owner::on_loopback(pair[0]));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, status_of(kez::peer_owner::owner_of(pair[0]).error));
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, status_of(kez::peer_owner::owner_of(-1).error));

    // An address of this host that is not the loopback's: a peer from it
    // could as well be another host's.
    ASSERT_EQ(std::system("ip addr add 192.0.2.7/32 dev lo"), 0);
    uint16_t port = 0;
    const int listener = listen_on(AF_INET, "192.0.2.7", port);
    ASSERT_GE(listener, 0);
    ConnectingChild child(::geteuid(), AF_INET, "192.0.2.7", port);
    const int fd = peer::accept_one(listener);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(kez::peer_owner::on_loopback(fd));
    EXPECT_STATUS(KEZ_ERROR_INVALID_PARM, status_of(kez::peer_owner::owner_of(fd).error));
    ::close(fd);
    ::close(listener);
}

}  // namespace
