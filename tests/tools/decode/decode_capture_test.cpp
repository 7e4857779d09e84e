// `kez decode --stream` of what a real client wrote on a real socket: the
// library's own send, captured by a peer that records every byte it reads,
// decoded as binary, as the hex dumps of xxd, hexdump and od, and damaged.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "kez_test.h"
#include "peer.h"
#include "run_tool.h"

namespace {

using kez::test::run_tool;
using peer::Bytes;

// One message as a client builds it: a builder buffer with its elements.
class Builder {
public:
    Builder() {
        buffer_ = static_cast<uint8_t *>(std::calloc(1, 4));
        cursor_ = buffer_;
        put4bytes(&cursor_, 4);
    }
    ~Builder() {
        uint32_t size = capacity();
        kez_free_z(&buffer_, &size);
    }
    Builder(const Builder &) = delete;
    Builder &operator=(const Builder &) = delete;

    uint8_t **buffer() { return &buffer_; }
    uint8_t **cursor() { return &cursor_; }
    uint32_t used() const { return static_cast<uint32_t>(cursor_ - buffer_); }

private:
    uint32_t capacity() {
        uint8_t *p = buffer_;
        return get4bytes(&p);
    }
    uint8_t *buffer_ = nullptr;
    uint8_t *cursor_ = nullptr;
};

// The three requests of the capture: every kind of value, a value that is
// text, and one of zero bytes long enough for dumps to fold its lines.
void send_requests(kez_ipc_ctx *ctx) {
    Builder a, b, c;
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint32(a.buffer(), a.cursor(), 0x101, 1));
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(a.buffer(), a.cursor(), 0x7, 4, "abcd"));
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint64(a.buffer(), a.cursor(), 0x20, 0x1122334455667788));
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(a.buffer(), a.cursor(), 0x30, 0, nullptr));
    const uint8_t zeros[48] = {};
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint16(b.buffer(), b.cursor(), 0x102, 0xBEEF));
    ASSERT_STATUS(KEZ_SUCCESS,
                  put_tlv_data(b.buffer(), b.cursor(), 0x40, 20, "kez capture, frame 2"));
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_data(b.buffer(), b.cursor(), 0x41, sizeof zeros, zeros));
    ASSERT_STATUS(KEZ_SUCCESS, put_tlv_uint8(c.buffer(), c.cursor(), 0x103, 5));
    for (Builder *m : {&a, &b, &c})
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_send(ctx, *m->buffer(), m->used()));
}

const std::string kZeroRow =
    "    000000  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  |................|\n";

const std::string kFrame1 =
    "frame at offset 0: length field 48 (payload bytes), checksum 0xa7 (correct)\n"
    "offset 4      tag 0x00000101  length 4     number 1 (0x00000001)\n"
    "offset 16     tag 0x00000007  length 4     number 1633837924 (0x61626364) \"abcd\"\n"
    "offset 28     tag 0x00000020  length 8     number 1234605616436508552 (0x1122334455667788)\n"
    "offset 44     tag 0x00000030  length 0     (no value)\n"
    "4 elements in 48 payload bytes\n";
const std::string kFrame2Head =
    "frame at offset 53: length field 94 (payload bytes), checksum 0x81 (correct)\n";
const std::string kFrame2Elements =
    "offset 57     tag 0x00000102  length 2     number 48879 (0xbeef)\n"
    "offset 67     tag 0x00000040  length 20    bytes\n"
    "    000000  6b 65 7a 20 63 61 70 74 75 72 65 2c 20 66 72 61  |kez capture, fra|\n"
    "    000010  6d 65 20 32                                      |me 2|\n"
    "offset 95     tag 0x00000041  length 48    bytes\n" +
    kZeroRow + "    000010" + kZeroRow.substr(10) + "    000020" + kZeroRow.substr(10) +
    "3 elements in 94 payload bytes\n";
const std::string kFrame3 =
    "frame at offset 152: length field 9 (payload bytes), checksum 0xf5 (correct)\n"
    "offset 156    tag 0x00000103  length 1     number 5 (0x05)\n"
    "1 element in 9 payload bytes\n";
const std::string kListing =
    kFrame1 + kFrame2Head + kFrame2Elements + kFrame3 + "3 frames in 166 bytes\n";

class DecodeCapture : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATION();
        // The client's three requests, as the service's end of a local
        // connection read them until the client closed it.
        int listener = peer::listen_unix("/var/run/kezs_client_listener_id");
        ASSERT_GE(listener, 0);
        kezc_ipc_protocol = KEZ_IPC_PROTO_LOCAL;
        kez_ipc_ctx *ctx = nullptr;
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_open(KEZC_TO_KEZS_SYNC, nullptr, &ctx));
        send_requests(ctx);
        ASSERT_STATUS(KEZ_SUCCESS, kez_linux_ipc_close(&ctx));
        int service = peer::accept_one(listener);
        ASSERT_GE(service, 0);
        capture_ = peer::read_bytes(service, 1 << 20);
        ::close(service);
        ::close(listener);
        ASSERT_EQ(166u, capture_.size());
    }
    void TearDown() override {
        for (const std::string &f : files_) std::remove(f.c_str());
    }

    // |bytes| in a file of this test.
    std::string file(const std::string &name, const Bytes &bytes) {
        std::string path = kez::test::temp_path(name);
        files_.push_back(path);
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        return path;
    }

    // What the shell command |dump| prints for the capture's file.
    std::string dump(const std::string &command, const std::string &capture_file) {
        std::string out = kez::test::temp_path("kez_capture.txt");
        files_.push_back(out);
        int st = std::system((command + " " + capture_file + " > " + out).c_str());
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << command << " failed";
        return out;
    }

    Bytes capture_;
    std::vector<std::string> files_;
};

TEST_F(DecodeCapture, ListsEveryFrameWithItsOffset) {
    auto r = run_tool({"decode", "--stream", file("kez_capture.bin", capture_)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, kListing);
    EXPECT_EQ(r.err, "");
}

// The dumps as the tools on this machine write them, folded repeated lines
// ("*") and all, give the listing of the bytes themselves.
TEST_F(DecodeCapture, HexDumpsOfTheCommonToolsGiveTheSameListing) {
    std::string bin = file("kez_capture.bin", capture_);
    for (const char *command : {"xxd", "xxd -p", "xxd -a", "xxd -g1 -c24", "hexdump -C",
                                "od -An -tx1 -v", "od -An -tx1 -w7 -v"}) {
        SCOPED_TRACE(command);
        auto r = run_tool({"decode", "--stream", "--hex", dump(command, bin)});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, kListing);
    }
    // od folds repeated lines too, but without offsets how many is unknown.
    auto folded = run_tool({"decode", "--stream", "--hex", dump("od -An -tx1", bin)});
    EXPECT_EQ(folded.exit_status, 1);
    EXPECT_NE(folded.err.find("hex input, line 9, column 1: '*' stands for lines that repeat"),
              std::string::npos)
        << folded.err;
    EXPECT_NE(folded.err.find("give od -v"), std::string::npos) << folded.err;
}

// Damage in one frame is named; the frames after it are still listed as long
// as its length field tells where they start.
struct Damaged {
    const char *name;
    std::function<void(Bytes &)> spoil;
    std::string listed;
    std::vector<std::string> errors;
};

void PrintTo(const Damaged &d, std::ostream *os) { *os << d.name; }

class DecodeDamagedCapture : public DecodeCapture, public ::testing::WithParamInterface<Damaged> {};

TEST_P(DecodeDamagedCapture, NamesTheDamageAndGoesOnWherePossible) {
    const Damaged &d = GetParam();
    d.spoil(capture_);
    auto r = run_tool({"decode", "--stream", file("kez_capture.bin", capture_)});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, d.listed);
    for (const std::string &e : d.errors) EXPECT_NE(r.err.find(e), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeDamagedCapture,
    ::testing::Values(
        Damaged{"ChecksumOfTheSecondFrame",
                [](Bytes &b) { ++b[151]; },
                kFrame1 +
                    "frame at offset 53: length field 94 (payload bytes), checksum 0x82 (wrong: "
                    "the payload's is 0x81)\n" +
                    kFrame3,
                {"kez decode: offset 151: wrong checksum: the frame carries 0x82, but the "
                 "checksum of its payload is 0x81"}},
        Damaged{"ElementLengthInTheFirstFrame",
                // The empty element claims a byte; the checksum is mended.
                [](Bytes &b) { ++b[51], --b[52]; },
                "frame at offset 0: length field 48 (payload bytes), checksum 0xa6 (correct)\n"
                "offset 4      tag 0x00000101  length 4     number 1 (0x00000001)\n"
                "offset 16     tag 0x00000007  length 4     number 1633837924 (0x61626364) "
                "\"abcd\"\n"
                "offset 28     tag 0x00000020  length 8     number 1234605616436508552 "
                "(0x1122334455667788)\n" +
                    kFrame2Head + kFrame2Elements + kFrame3,
                {"offset 52: truncated value: the element at offset 44 (tag 0x00000030) has "
                 "length 1, but only 0 bytes follow its head"}},
        Damaged{"LengthFieldOfTheSecondFrame",
                [](Bytes &b) { b[53] = 0xff; },
                kFrame1,
                {"offset 53: wrong length field: 4278190174 payload bytes",
                 "nothing after offset 53 is decoded"}},
        Damaged{"CaptureCutInTheLastFrame",
                [](Bytes &b) { b.resize(160); },
                kFrame1 + kFrame2Head + kFrame2Elements,
                {"offset 160: wrong length field or truncated frame: the length field says 9 "
                 "payload bytes, so the frame has 14 bytes with length field and checksum, but "
                 "the input ends after 8 bytes of it"}},
        Damaged{"CaptureCutInALengthField",
                [](Bytes &b) { b.resize(154); },
                kFrame1 + kFrame2Head + kFrame2Elements,
                {"offset 152: truncated frame: a frame starts with a 4-byte length field, but "
                 "the input holds 2 bytes of it"}}),
    [](const ::testing::TestParamInfo<Damaged> &info) { return std::string(info.param.name); });

}  // namespace
