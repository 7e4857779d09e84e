/*
 * Runs one request and reply through the registered IPC function vector against a forked peer
 * process, first over a local socket, then over TCP. The client sends kRequest, the peer compares
 * what arrives with kRequestWire and answers with kReplyWire, and the client must receive
 * kReplyPayload. The peer reports its result only through its exit status, which the client
 * collects after closing its connection.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "ipc_fixture.h"

namespace {

using namespace ipc_test;
using peer::Bytes;

// A request built as the builder lays it out: capacity header, then one
// element (tag 7, length 4, value 42).
const Bytes kRequest = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x07,
                        0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A};
// The capacity header is replaced by the payload length, 12, and a checksum byte follows. The
// checksum is the inverted low byte of the payload's sum: 7 + 4 + 0x2A = 0x35, inverted 0xCA.
const Bytes kRequestWire = {0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x07, 0x00,
                            0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0xCA};
// The reply: tag 8, length 4, value 43.
const Bytes kReplyPayload = {0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
                             0x00, 0x04, 0x00, 0x00, 0x00, 0x2B};
// Same framing: 8 + 4 + 0x2B = 0x37, inverted 0xC8.
const Bytes kReplyWire = {0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x08, 0x00,
                          0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2B, 0xC8};

// The service side, in a process of its own: accepts, checks the request
// frame byte for byte, answers, and waits for the client to close.
[[noreturn]] void serve(int listener) {
    // Each step has its own exit code, so the parent can tell which one failed. _exit skips the
    // exit handlers and stdio flushing inherited from the test process.
    int fd = peer::accept_one(listener);
    if (fd < 0) _exit(2);
    if (peer::read_bytes(fd, kRequestWire.size()) != kRequestWire) _exit(3);
    if (!peer::write_bytes(fd, kReplyWire)) _exit(4);
    if (!peer::read_bytes(fd, 1).empty()) _exit(5);  // the end of input
    _exit(0);
}

class Exchange : public Ipc {
protected:
    void TearDown() override {
        kez::host::release(kez_ipc_vec);
        kez_ipc_vec = nullptr;
        Ipc::TearDown();
    }
};

TEST_F(Exchange, ThroughTheVectorWithAPeerProcess) {
    ASSERT_STATUS(KEZ_SUCCESS, kez_register_ipc_cb(kez_linux_ipc_init, kez_linux_ipc_cleanup,
                                                   kez_linux_ipc_open, kez_linux_ipc_close,
                                                   kez_linux_ipc_send, kez_linux_ipc_receive));
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "local");
        uint16_t port = 0;
        int listener =
            tcp ? peer::listen_tcp(&port) : peer::listen_unix("/var/run/kezs_client_listener_id");
        ASSERT_GE(listener, 0);
        kezc_ipc_protocol = tcp ? KEZ_IPC_PROTO_TCP : KEZ_IPC_PROTO_LOCAL;
        kez_ipc_kezc_port = port;
        // The socket is already listening before the fork, so the client's connect cannot come too
        // early, even if the child has not reached accept.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) serve(listener);
        ::close(listener);

        // A non-null start value shows that init itself sets the context to null.
        kez_ipc_ctx *ctx = reinterpret_cast<kez_ipc_ctx *>(0x1);
        EXPECT_STATUS(KEZ_SUCCESS, kez_ipc_init(KEZC_TO_KEZS_SYNC, "client", &ctx));
        EXPECT_EQ(nullptr, ctx);
        ASSERT_STATUS(KEZ_SUCCESS, kez_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx));
        EXPECT_STATUS(KEZ_SUCCESS,
                      kez_ipc_send(ctx, kRequest.data(), static_cast<uint32_t>(kRequest.size())));
        uint8_t *message = nullptr;
        int32_t length = 0;
        EXPECT_STATUS(KEZ_SUCCESS, kez_ipc_receive(ctx, 5000, &message, &length));
        // The 17 bytes on the wire less the 4-byte length field and the checksum byte.
        ASSERT_EQ(12, length);
        EXPECT_EQ(kReplyPayload, Bytes(message, message + length));
        // get4bytes moves the pointer it is given, so a copy is used and message still points to
        // the start of the buffer when it is freed.
        uint8_t *cursor = message;
        EXPECT_EQ(8u, get4bytes(&cursor));
        EXPECT_EQ(4u, get4bytes(&cursor));
        EXPECT_EQ(43u, get4bytes(&cursor));
        uint32_t size = static_cast<uint32_t>(length);
        kez_free_z(&message, &size);
        // Must come before waitpid: the peer's last step waits for the end of input that this
        // close produces.
        EXPECT_STATUS(KEZ_SUCCESS, kez_ipc_close(&ctx));
        EXPECT_EQ(nullptr, ctx);
        EXPECT_STATUS(KEZ_SUCCESS, kez_ipc_cleanup(&ctx));

        int status = -1;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status)) << "the peer's failing step";
    }
}

}  // namespace
