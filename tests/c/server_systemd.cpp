// kez::server's socket activation through libsystemd's sd_listen_fds, as a
// program that defines KEZ_SERVER_WITH_LIBSYSTEMD and links libsystemd takes
// it: a listening socket handed in as descriptor 3 is taken, the variables
// are gone afterwards, and one that is no listening socket is refused.
#define KEZ_SERVER_WITH_LIBSYSTEMD 1
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <kez/server.hpp>
#include <string>

namespace {

// Hands |fd| in as the service manager does, at descriptor 3.
void hand_in(int fd) {
    if (fd != 3) {
        ::dup2(fd, 3);
        ::close(fd);
    }
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
}

int check(bool ok, const char *what) {
    if (!ok) std::fprintf(stderr, "FAILED: %s\n", what);
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    // An abstract address: nothing in the file system.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "kez-activation-%d", ::getpid());
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listening, 4) != 0)
        return check(false, "a listening socket");
    hand_in(listening);
    int failures = 0;
    {
        kez::server s({});
        const auto taken = s.listen_activated(KEZC_TO_KEZS_SYNC);
        failures += check(!taken.error && taken.value == 1, "the socket handed in is taken");
        failures += check(std::getenv("LISTEN_FDS") == nullptr, "the variables are removed");
    }
    hand_in(::socket(AF_UNIX, SOCK_STREAM, 0));  // not listening
    kez::server s({});
    failures += check(static_cast<bool>(s.listen_activated(KEZC_TO_KEZS_SYNC).error),
                      "a socket that does not listen is refused");
    return failures == 0 ? 0 : 1;
}
