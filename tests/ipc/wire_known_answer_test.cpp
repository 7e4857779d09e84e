// The wire pinned whatever the host: the bytes below were recorded on an
// x86-64 host and are written out here, so that a big-endian or 32-bit host
// that runs the suite (under qemu-user in the cross builds) must build
// exactly them, and must read them back to the same values. A frame built on
// any host is thus read right on any other.
#include <sys/socket.h>

#include <kez.hpp>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "kez_test.h"
#include "peer.h"

namespace {

using peer::Bytes;

// One request as it went over a socket: the length field (66), six elements
// (each width of number with its top bit set or not, a byte string, an empty
// value, the largest tag) and the checksum byte.
const Bytes kCapture = {
    0x00, 0x00, 0x00, 0x42,                                            // payload length 66
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xA5,              // tag 1, u8 0xA5
    0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFE,        // tag 0x102, u16 0xFFFE
    0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x04,                    // tag 0x10203,
    0x80, 0x00, 0x00, 0x01,                                            //   u32 0x80000001
    0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,                    // tag 0x80000000,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,                    //   u64 0x0102030405060708
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x6B, 0x65, 0x7A,  // tag 0xFFFFFFFF, "kez"
    0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,                    // tag 7, empty
    0xCF,                                                              // checksum
};
constexpr uint32_t kPayload = 66;

// The capture's request, built with the C builder from a 4-byte buffer, so
// that its first append grows it to 256 bytes.
struct Built {
    uint8_t *buf = nullptr;
    uint8_t *cur = nullptr;
    Built() {
        buf = static_cast<uint8_t *>(calloc(1, 4));
        cur = buf;
        put4bytes(&cur, 4);
        EXPECT_STATUS(KEZ_SUCCESS, put_tlv_uint8(&buf, &cur, 1, 0xA5));
        EXPECT_STATUS(KEZ_SUCCESS, put_tlv_uint16(&buf, &cur, 0x102, 0xFFFE));
        EXPECT_STATUS(KEZ_SUCCESS, put_tlv_uint32(&buf, &cur, 0x10203, 0x80000001u));
        EXPECT_STATUS(KEZ_SUCCESS, put_tlv_uint64(&buf, &cur, 0x80000000u, 0x0102030405060708u));
        EXPECT_STATUS(KEZ_SUCCESS, put_tlv_data(&buf, &cur, 0xFFFFFFFFu, 3, "kez"));
        EXPECT_STATUS(KEZ_SUCCESS, put_tlv_data(&buf, &cur, 7, 0, nullptr));
    }
    ~Built() {
        uint32_t size = 256;
        kez_free_z(&buf, &size);
    }
    Built(const Built &) = delete;
    Built &operator=(const Built &) = delete;
    uint32_t used() const { return static_cast<uint32_t>(cur - buf); }
};

class WireKnownAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
        ctx_.fd = fds_[0];
        ctx_.ipc_type = KEZC_TO_KEZS_SYNC;
    }
    void TearDown() override {
        kez_ipc_ctx *queued = &ctx_;
        while (queued->msg_queue != nullptr) {  // what a failed case left queued
            kez_ipc_msg *m = queued->msg_queue;
            queued->msg_queue = m->next;
            free(m->data);
            free(m);
        }
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    kez_ipc_ctx ctx_{};
    int fds_[2] = {-1, -1};
};

// The builder buffer holds the capacity header, big-endian, then the
// elements; the send writes the length field in the header's place and the
// checksum behind the payload.
TEST_F(WireKnownAnswer, TheBuilderAndTheSendWriteTheCapturedBytes) {
    Built b;
    ASSERT_EQ(kPayload + 4, b.used());
    Bytes header_and_elements = {0x00, 0x00, 0x01, 0x00};  // capacity 256
    header_and_elements.insert(header_and_elements.end(), kCapture.begin() + 4, kCapture.end() - 1);
    EXPECT_EQ(header_and_elements, Bytes(b.buf, b.buf + b.used()));

    ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_send(&ctx_, b.buf, b.used()));
    EXPECT_EQ(kCapture, peer::read_bytes(fds_[1], kCapture.size()));
}

// The C++ layer's builder lays down the same elements.
TEST_F(WireKnownAnswer, TheCxxBuilderWritesTheCapturedElements) {
    kez::builder b;
    ASSERT_FALSE(b.put(1, uint8_t{0xA5}).error);
    ASSERT_FALSE(b.put(0x102, uint16_t{0xFFFE}).error);
    ASSERT_FALSE(b.put(0x10203, uint32_t{0x80000001u}).error);
    ASSERT_FALSE(b.put(0x80000000u, uint64_t{0x0102030405060708u}).error);
    ASSERT_FALSE(b.put(0xFFFFFFFFu, std::string_view("kez")).error);
    ASSERT_FALSE(b.put(7, std::string_view()).error);
    const auto elements = b.elements();
    EXPECT_EQ(Bytes(kCapture.begin() + 4, kCapture.end() - 1),
              Bytes(elements.begin(), elements.end()));
    EXPECT_EQ(256u, b.capacity());
}

// The captured frame, received on this host, gives back every value.
TEST_F(WireKnownAnswer, TheCaptureIsReadBackToItsValues) {
    ASSERT_TRUE(peer::write_bytes(fds_[1], kCapture));
    uint8_t *msg = nullptr;
    int32_t len = 0;
    ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_receive(&ctx_, 5000, &msg, &len));
    ASSERT_EQ(static_cast<int32_t>(kPayload), len);
    EXPECT_EQ(Bytes(kCapture.begin() + 4, kCapture.end() - 1), Bytes(msg, msg + len));

    uint8_t *p = msg;
    uint32_t tag = 0, length = 0;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    ASSERT_STATUS(KEZ_SUCCESS, get_tlv_uint8(&p, &tag, &u8));
    EXPECT_EQ(1u, tag);
    EXPECT_EQ(0xA5, u8);
    ASSERT_STATUS(KEZ_SUCCESS, get_tlv_uint16(&p, &tag, &u16));
    EXPECT_EQ(0x102u, tag);
    EXPECT_EQ(0xFFFE, u16);
    ASSERT_STATUS(KEZ_SUCCESS, get_tlv_uint32(&p, &tag, &u32));
    EXPECT_EQ(0x10203u, tag);
    EXPECT_EQ(0x80000001u, u32);
    ASSERT_STATUS(KEZ_SUCCESS, get_tlv_uint64(&p, &tag, &u64));
    EXPECT_EQ(0x80000000u, tag);
    EXPECT_EQ(0x0102030405060708u, u64);
    ASSERT_STATUS(KEZ_SUCCESS, get_tl(&p, &tag, &length));
    EXPECT_EQ(0xFFFFFFFFu, tag);
    ASSERT_EQ(3u, length);
    EXPECT_EQ("kez", std::string(reinterpret_cast<const char *>(p), 3));
    p += 3;
    ASSERT_STATUS(KEZ_SUCCESS, get_tl(&p, &tag, &length));
    EXPECT_EQ(7u, tag);
    EXPECT_EQ(0u, length);
    EXPECT_EQ(msg + len, p);

    // The C++ reader agrees.
    kez::reader r(std::span<const uint8_t>(msg, static_cast<size_t>(len)));
    EXPECT_EQ(0xA5, r.next<uint8_t>()->value);
    EXPECT_EQ(0xFFFE, r.next<uint16_t>()->value);
    EXPECT_EQ(0x80000001u, r.next<uint32_t>()->value);
    EXPECT_EQ(0x0102030405060708u, r.next<uint64_t>()->value);
    EXPECT_EQ("kez", r.next()->text());
    EXPECT_EQ(7u, r.next()->tag());
    EXPECT_TRUE(r.done());
    EXPECT_FALSE(r.error());

    uint32_t size = static_cast<uint32_t>(len);
    kez_free_z(&msg, &size);
}

// The checksum of a known pattern at lengths around the vector form's
// strides, against values worked out by hand for this pattern; the portable
// form, which hosts without SSE2 use, must give the same byte.
TEST(WireChecksum, KnownPatternSumsOnEveryForm) {
    const struct {
        uint32_t length;
        uint8_t checksum;
    } cases[] = {
        {1, 0xF4},   {15, 0x2D},   {16, 0xF7},   {17, 0x9C},    {31, 0x75},      {32, 0xEF},
        {33, 0x44},  {63, 0x05},   {64, 0xDF},   {65, 0x94},    {255, 0x65},     {256, 0x7F},
        {257, 0x74}, {1000, 0xAB}, {4099, 0x6F}, {65537, 0xF4}, {1049856, 0x7F},
    };
    std::vector<uint8_t> data(1049856);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const auto &c : cases) {
        EXPECT_EQ(c.checksum, kez::ipc::frame_checksum(data.data(), c.length)) << c.length;
        EXPECT_EQ(c.checksum, kez::ipc::frame_checksum_portable(data.data(), c.length)) << c.length;
    }
}

}  // namespace
