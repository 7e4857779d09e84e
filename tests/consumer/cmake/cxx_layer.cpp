// The installed C++ layer: a listener and a connection of one process
// exchange a message built with kez::builder and read with kez::reader,
// over TCP on the loopback, through libkez++.
#include <chrono>
#include <cstdio>
#include <kez.hpp>
#include <string_view>

using namespace std::chrono_literals;

// Sends one two-element message from a client connection to a listener in the same process and
// checks what arrives. Each step returns through this helper on failure, which prints the error's
// message, or "wrong" when no error code is set.
static int fail(const char *what, std::error_code error = {}) {
    std::fprintf(stderr, "%s: %s\n", what, error ? error.message().c_str() : "wrong");
    return 1;
}

int main() {
    if (auto r = kez::use_linux_transport(); !r) return fail("registering the transport", r.error);
    auto [service, listen_error] = kez::listener::tcp(KEZC_TO_KEZS_SYNC, 0x7F000001u, 0);
    if (listen_error) return fail("listening", listen_error);
    set_kezc_ipc_protocol(KEZ_IPC_PROTO_TCP);
    set_kez_ipc_kezc_port(service.port());

    auto [client, open_error] = kez::connection::open(KEZC_TO_KEZS_SYNC);
    if (open_error) return fail("opening", open_error);
    auto [served, accept_error] = service.accept(5s);
    if (accept_error) return fail("accepting", accept_error);

    kez::builder request;
    if (!request.put(1, uint32_t{258}) || !request.put(2, std::string_view("hello")))
        return fail("building");
    if (auto r = client.send(request); !r) return fail("sending", r.error);
    auto [got, receive_error] = served.receive(5s);
    if (receive_error) return fail("receiving", receive_error);

    // A status that the library makes compares equal to the program's own
    // names for it: the error category is one object for both.
    auto [none, none_error] = served.receive(10ms);
    if (none_error != kez::status::ipc_timeout || none_error != std::errc::timed_out)
        return fail("a receive with nothing sent", none_error);

    kez::reader reader(got);
    int seen = 0;
    for (kez::element e : reader) {
        if (e.tag() == 1 && e.as<uint32_t>().value == 258) ++seen;
        if (e.tag() == 2 && e.text() == "hello") ++seen;
    }
    if (reader.error() || seen != 2) return fail("reading", reader.error());
    std::printf("the installed C++ layer exchanged a message\n");
    return 0;
}
