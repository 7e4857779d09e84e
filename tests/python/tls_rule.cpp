// A TLS service of the C++ layer that admits by one certificate rule, for
// the Python tests to compare their service's verdicts and descriptions
// with: listens on 127.0.0.1 (a free port, printed as "listening at PORT"),
// and for each of COUNT connections makes the handshake and prints one line:
//   admitted|refused <TAB> subject <TAB> common name <TAB> names joined by
//   "|" <TAB> fingerprint <TAB> why
// usage: tls-rule COUNT CERT KEY CA any|names|subjects|fingerprints [TEXT]...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <kez/tls.hpp>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: tls-rule COUNT CERT KEY CA RULE [TEXT]...\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const std::string kind = argv[5];
    const std::vector<std::string> texts(argv + 6, argv + argc);
    kez::tls::settings s;
    s.certificate = argv[2];
    s.key = argv[3];
    s.ca = argv[4];
    if (kind == "names") {
        s.admit = kez::tls::peer_rule::names(texts);
    } else if (kind == "subjects") {
        s.admit = kez::tls::peer_rule::subjects(texts);
    } else if (kind == "fingerprints") {
        s.admit = kez::tls::peer_rule::fingerprints(texts);
    } else if (kind != "any") {
        std::fprintf(stderr, "tls-rule: no rule %s\n", kind.c_str());
        return 2;
    }
    std::string why;
    auto made = kez::tls::context::make(kez::tls::role::service, s, &why);
    if (made.error) {
        std::printf("unsupported\t%s\n", made.error.message().c_str());
        return made.error == kez::status{KEZ_ERROR_UNSUPPORTED_COMMAND} ? 3 : 1;
    }

    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        ::listen(listening, 8) != 0 ||
        ::getsockname(listening, reinterpret_cast<sockaddr *>(&at), &size) != 0) {
        std::perror("tls-rule: listen");
        return 1;
    }
    std::printf("listening at %u\n", ntohs(at.sin_port));
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::perror("tls-rule: accept");
            return 1;
        }
        auto ch = kez::tls::channel::start(made.value, fd, "TCP 127.0.0.1");
        bool admitted = false;
        const kez::tls::certificate *cert = nullptr;
        if (!ch.error) {
            admitted = !ch.value.handshake().error;
            cert = &ch.value.peer_certificate();
        }
        std::string names;
        if (cert != nullptr)
            for (const std::string &n : cert->names) names += (names.empty() ? "" : "|") + n;
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", admitted ? "admitted" : "refused",
                    cert != nullptr ? cert->subject.c_str() : "",
                    cert != nullptr ? cert->common_name.c_str() : "", names.c_str(),
                    cert != nullptr ? cert->fingerprint().c_str() : "",
                    ch.error ? "" : ch.value.why().c_str());
        std::fflush(stdout);
        if (!ch.error) ch.value.close();
        ::close(fd);
    }
    ::close(listening);
    return 0;
}
