// `kez decode` on whole messages and frames, and on every kind of damage.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kez.h"
#include "run_tool.h"

namespace {

using kez::test::run_tool;

// Bytes from hex written in the test ("00 0a ff"), white space ignored.
std::string bytes(const std::string &hex) {
    std::string out;
    // Only spaces and line feeds are dropped here; a tab would stay among the digits and disturb
    // the pairing below, so the hex literals passed in must not hold one.
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\n') digits += c;
    // Takes two digits at a time: "61 9c" becomes the bytes 0x61 and 0x9c. A digit without a
    // partner at the end is left out without an error, so a literal must spell whole bytes, and
    // std::stoi throws when a pair does not start with a number.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// One element of every value kind: numbers of 4, 1, 2 and 8 bytes, a string
// and an empty value.
const std::string kMessageHex =
    "00000007 00000004 00000102"
    "00000001 00000001 ff"
    "00000002 00000002 fffe"
    "00000003 00000008 0102030405060708"
    "00000005 00000005 68656c6c6f"
    "00000006 00000000";

// Must stay in step with kMessageHex. An element takes 8 bytes of head plus its value, so the
// offsets run 0, 0+8+4 = 12, 12+8+1 = 21, 21+8+2 = 31, 31+8+8 = 47, 47+8+5 = 60, and the message
// ends at 60+8+0 = 68. Values of 1, 2, 4 and 8 bytes are read as numbers with the high byte first
// (00 00 01 02 is 258); the one of 5 bytes is shown as bytes with its text. The line with the
// totals is left out because the tests add it themselves.
const std::string kMessageListing =
    "offset 0      tag 0x00000007  length 4     number 258 (0x00000102)\n"
    "offset 12     tag 0x00000001  length 1     number 255 (0xff)\n"
    "offset 21     tag 0x00000002  length 2     number 65534 (0xfffe)\n"
    "offset 31     tag 0x00000003  length 8     number 72623859790382856 (0x0102030405060708)\n"
    "offset 47     tag 0x00000005  length 5     bytes 68 65 6c 6c 6f  |hello|\n"
    "offset 60     tag 0x00000006  length 0     (no value)\n";

// A frame around one element (tag 1, the byte 'a'): payload of 9 bytes whose
// sum 0x63 gives the checksum 0x9c.
const std::string kFrameHex = "00000009 00000001 00000001 61 9c";

TEST(Decode, PrintsEveryElementOfABinaryMessage) {
    auto r = run_tool({"decode"}, bytes(kMessageHex));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The whole of standard output is compared, so a change of one space in the column layout
    // fails here.
    EXPECT_EQ(r.out, kMessageListing + "6 elements in 68 bytes\n");
    EXPECT_EQ(r.err, "");
}

TEST(Decode, HexTextFromAFileGivesTheSameListing) {
    std::string path = kez::test::temp_path("kez_decode_message.hex");
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Upper and lower case, line breaks and tabs between bytes.
    std::string text =
        "00000007 00000004 00000102\n00000001\t00000001 FF\r\n"
        "00000002 00000002 FFFE 00000003 00000008 0102030405060708\n"
        "00000005 00000005 68656C6C6F 00000006 00000000\n";
    // The text has to be written and the file closed before the tool runs: until then part of it
    // may sit in the stdio buffer of this process, where the tool cannot read it.
    std::fputs(text.c_str(), f);
    std::fclose(f);
    auto r = run_tool({"decode", "--hex", path});
    std::remove(path.c_str());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Offsets and the total count decoded bytes, not characters of the hex text, which is why the
    // listing is the same as for binary input.
    EXPECT_EQ(r.out, kMessageListing + "6 elements in 68 bytes\n");
}

TEST(Decode, LongValuesAreShownAsRowsOfHexAndText) {
    std::string value;
    // Builds 'A' to 'T', bytes 0x41 to 0x54. Twenty bytes are one full row of 16 and a short row
    // of 4, so the padding that keeps the text column aligned is covered too.
    for (int i = 0; i < 20; ++i) value += static_cast<char>('A' + i);
    // Replaces the 'D' by a control character, which must appear as 01 in the hex column but as
    // '.' in the text column.
    value[3] = '\x01';
    // The value is appended after the conversion because it is already binary; only the head is
    // written as hex. Length 0x14 is 20, so the message has 8 + 20 = 28 bytes. The row offsets
    // 000000 and 000010 count from the start of the value, not of the message.
    auto r = run_tool({"decode"}, bytes("0000000a 00000014") + value);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out,
              "offset 0      tag 0x0000000a  length 20    bytes\n"
              "    000000  41 42 43 01 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |ABC.EFGHIJKLMNOP|\n"
              "    000010  51 52 53 54                                      |QRST|\n"
              "1 element in 28 bytes\n");
}

TEST(Decode, FrameIsCheckedAndItsPayloadListedWithFrameOffsets) {
    auto r = run_tool({"decode", "--frame", "--hex"}, kFrameHex);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // The element stands at offset 4 because offsets count from the start of the frame, whose
    // length field takes the first 4 bytes; the total on the last line counts the payload alone, 8
    // + 1 = 9 bytes. The value 0x61 is one printable byte, so its text "a" follows the number.
    EXPECT_EQ(r.out,
              "frame: length field 9 (payload bytes), checksum 0x9c (correct)\n"
              "offset 4      tag 0x00000001  length 1     number 97 (0x61) \"a\"\n"
              "1 element in 9 payload bytes\n");
}

TEST(Decode, WrongCommandLinesAreRefused) {
    auto unknown = run_tool({"decode", "--bogus"});
    // Status 2 stands for a command line the tool does not accept, status 1 for a run that was
    // asked for correctly but failed.
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_NE(unknown.err.find("unknown option '--bogus'"), std::string::npos) << unknown.err;
    auto two = run_tool({"decode", "a", "b"});
    EXPECT_EQ(two.exit_status, 2);
    // The command line is well formed here and the failure comes from opening the file, hence
    // status 1 and not 2.
    auto missing = run_tool({"decode", "/nonexistent/kez-message"});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_NE(missing.err.find("cannot open /nonexistent/kez-message: No such file"),
              std::string::npos)
        << missing.err;
    auto command = run_tool({"frobnicate"});
    EXPECT_EQ(command.exit_status, 2);
    EXPECT_NE(command.err.find("unknown command 'frobnicate'"), std::string::npos);
    // Each row is a full argument list and the first line expected on standard error. "--tags="
    // counts as a missing value, just like "--tags" at the end; "--hexes" must not pass as
    // "--hex"; and after "--" the word "-b" is an input, so the last row has two inputs and not an
    // unknown option.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } refused[] = {
        {{"decode", "--frame", "--stream"}, "kez decode: --frame or --stream, not both"},
        {{"decode", "-o", "xml"}, "kez decode: -o takes text, json, not 'xml'"},
        {{"decode", "-o"}, "kez decode: -o needs a value"},
        {{"decode", "--tags"}, "kez decode: --tags needs a value"},
        {{"decode", "--tags="}, "kez decode: --tags needs a value"},
        {{"decode", "--hexes"}, "kez decode: unknown option '--hexes'"},
        {{"decode", "a", "--", "-b"}, "kez decode: one input at a time ('a' and '-b')"},
    };
    for (const auto &c : refused) {
        auto r = run_tool(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.args.back();
        // rfind with position 0 can match only at the very start, so this checks that the message
        // is the first line of standard error; the added line feed makes it the whole line. Text
        // after it is allowed.
        EXPECT_EQ(r.err.rfind(std::string(c.message) + "\n", 0), 0u) << r.err;
    }
}

TEST(Decode, OptionsTakeTheirValuesInEveryForm) {
    // Two elements: 8 + 4 bytes, then 8 + 1 bytes, 21 in all, the number looked for at the start
    // of the JSON below.
    const std::string message = bytes("00000007 00000004 61626364 00000001 00000001 ff");
    auto json = run_tool({"decode", "-o", "json"}, message);
    EXPECT_EQ(json.exit_status, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\"offset\":0,\"bytes\":21,", 0), 0u) << json.out;
    // Only the first list names its type: the compiler deduces the element type of the braced
    // range from it, and could not do so from nested braces alone. The last row shows that a later
    // -o replaces an earlier one, and "-" as input gives the same result as no input name.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"decode", "-ojson"},
          {"decode", "-o=json"},
          {"decode", "-o", "json", "-"},
          {"decode", "-o", "text", "-o", "json", "--", "-"}}) {
        auto r = run_tool(args, message);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, json.out) << args.back();
    }
    auto text = run_tool({"decode", "-o=text"}, message);
    EXPECT_EQ(text.exit_status, 0) << text.err;
    // Compared with a run without -o, which pins text as the default format.
    EXPECT_EQ(text.out, run_tool({"decode"}, message).out);
}

// A file of this test holding |text|; removed when the test ends.
class TestFile {
public:
    TestFile(const std::string &name, const std::string &text) : path(kez::test::temp_path(name)) {
        FILE *f = std::fopen(path.c_str(), "wb");
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be
        // used in a constructor. The check of f below is therefore needed: after a failed open the
        // constructor goes on.
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }
    // The file lives exactly as long as the object, so the object must still be in scope while the
    // tool reads the path. One declared inside a loop is removed at the end of each pass.
    ~TestFile() { std::remove(path.c_str()); }
    const std::string path;
};

TEST(Decode, JsonHasOneDocumentPerMessage) {
    auto message = run_tool({"decode", "-o", "json"},
                            bytes("00000007 00000004 61626364 00000001 00000001 ff"));
    EXPECT_EQ(message.exit_status, 0) << message.err;
    // The four bytes 61 62 63 64 appear as the number 0x61626364 = 1633837924, as hex and as text.
    // The byte 0xff is not printable, so its element has no "text" member at all, rather than an
    // empty one.
    EXPECT_EQ(message.out,
              "{\"offset\":0,\"bytes\":21,\"elements\":["
              "{\"offset\":0,\"tag\":7,\"length\":4,\"number\":1633837924,\"hex\":\"61626364\","
              "\"text\":\"abcd\"},"
              "{\"offset\":12,\"tag\":1,\"length\":1,\"number\":255,\"hex\":\"ff\"}],"
              "\"damage\":null}\n");

    // Names from the dictionary, escaped as JSON wants them; damage in the
    // document as well as on standard error.
    TestFile tags("kez_tags.txt", "# the demo's tags\n1 say \"a\"\n");
    // Two frames of 4 + 9 + 1 = 14 bytes that differ only in the checksum. The second starts at
    // offset 14 and its checksum byte is at 14 + 4 + 9 = 27, so the damage is placed in the whole
    // stream and not within the frame.
    auto frames = run_tool({"decode", "--stream", "--hex", "-ojson", "--tags", tags.path},
                           kFrameHex + "00000009 00000001 00000001 61 9d");
    // One damaged frame is enough for status 1, although the frame before it was decoded and
    // printed in full.
    EXPECT_EQ(frames.exit_status, 1);
    // The checksums are decimal in JSON: 0x9c is 156 and 0x9d is 157. A frame with a wrong
    // checksum still gets its document, but with an empty list of elements.
    EXPECT_EQ(frames.out,
              "{\"offset\":0,\"bytes\":14,\"length_field\":9,\"checksum\":156,\"checksum_ok\":true,"
              "\"elements\":[{\"offset\":4,\"tag\":1,\"name\":\"say \\\"a\\\"\",\"length\":1,"
              "\"number\":97,\"hex\":\"61\",\"text\":\"a\"}],\"damage\":null}\n"
              "{\"offset\":14,\"bytes\":14,\"length_field\":9,\"checksum\":157,"
              "\"checksum_ok\":false,\"elements\":[],\"damage\":{\"offset\":27,\"what\":"
              "\"wrong checksum: the frame carries 0x9d, but the checksum of its payload is "
              "0x9c\"}}\n");
    EXPECT_NE(frames.err.find("offset 27: wrong checksum"), std::string::npos) << frames.err;
}

TEST(Decode, TagNamesStandBesideTheTags) {
    // Covers what a dictionary may hold: a comment, an empty line, a name with a space in it, a
    // tag in hex, a tab as separator and a trailing space, which must not become part of the name
    // "greeting".
    TestFile tags("kez_tags.txt", "# tags of the request\n\n7 session id\n0x5\tgreeting \n");
    auto r = run_tool({"decode", "--tags", tags.path}, bytes(kMessageHex));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("offset 0      tag 0x00000007  (session id)  length 4     number 258"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("offset 47     tag 0x00000005  (greeting)  length 5     bytes"),
              std::string::npos)
        << r.out;
    // Tag 1 has no entry in the dictionary, so its line looks the same as without --tags, with no
    // empty parentheses.
    EXPECT_NE(r.out.find("offset 12     tag 0x00000001  length 1"), std::string::npos) << r.out;

    // The line number in the error counts from 1. In the last row "1" and "0x1" are written
    // differently but are the same tag, so duplicates are found by value and not by spelling.
    for (const auto &[text, error] :
         {std::pair<std::string, std::string>{"7\n", "line 1: expected a tag number and a name"},
          {"1 a\nseven b\n", "line 2: expected a tag number and a name"},
          {"1 a\n0x1 b\n", "line 2: tag 1 is named twice"}}) {
        TestFile bad("kez_tags.txt", text);
        auto refused = run_tool({"decode", "--tags", bad.path}, bytes(kMessageHex));
        // Status 1: the option itself was given correctly, and it is the content of its file that
        // is refused.
        EXPECT_EQ(refused.exit_status, 1);
        EXPECT_NE(refused.err.find(bad.path + " " + error), std::string::npos) << refused.err;
    }
}

// Input is bounded by what a receiver accepts: the largest message and frame
// are decoded, one byte more is refused with the reason.
TEST(Decode, InputIsBoundedByTheLargestFrame) {
    const size_t payload = KEZ_IPC_MSG_MAX_PAYLOAD;
    // Eight zero bytes are an element with tag 0 and length 0, so a run of zeros is a valid
    // message as long as its size is a multiple of 8: 1049856 / 8 = 131232 elements, the last one
    // at 1049856 - 8 = 1049848. The expected texts below hold these numbers, so they must change
    // together with KEZ_IPC_MSG_MAX_PAYLOAD.
    std::string empty_elements(payload, '\0');
    auto largest = run_tool({"decode"}, empty_elements);
    EXPECT_EQ(largest.exit_status, 0) << largest.err;
    EXPECT_TRUE(
        largest.out.ends_with("offset 1049848 tag 0x00000000  length 0     (no value)\n"
                              "131232 elements in 1049856 bytes\n"));
    auto over = run_tool({"decode"}, empty_elements + '\0');
    EXPECT_EQ(over.exit_status, 1);
    // Nothing is listed: input over the limit is refused as a whole, unlike damaged input within
    // it, whose good elements are printed first.
    EXPECT_EQ(over.out, "");
    EXPECT_NE(over.err.find("the input holds more than 1049856 bytes, more than the largest "
                            "message that a receiver accepts"),
              std::string::npos)
        << over.err;

    // The length field 0x00100500 is 1049856. The payload sums to 0, whose complement 0xff is the
    // checksum. With 4 bytes before the payload and 1 after it, the frame has 1049861 bytes, the
    // limit named in the error below.
    std::string frame = bytes("00100500") + empty_elements + '\xff';
    auto whole = run_tool({"decode", "--frame"}, frame);
    EXPECT_EQ(whole.exit_status, 0) << whole.err;
    EXPECT_TRUE(whole.out.ends_with("131232 elements in 1049856 payload bytes\n"));
    auto longer = run_tool({"decode", "--frame"}, frame + '\0');
    EXPECT_EQ(longer.exit_status, 1);
    EXPECT_NE(longer.err.find("more than 1049861 bytes, more than the largest frame"),
              std::string::npos)
        << longer.err;
}

// Input that looks like it needs another option gets a hint beside the error.
struct Hinted {
    // Becomes part of the test's name, so it must be unique within the table and hold only letters
    // and digits.
    const char *name;
    // Holds only what follows "decode"; the test puts the command itself in front.
    std::vector<std::string> args;
    std::string input;
    std::string hint;
};

// GoogleTest finds this overload through the type's namespace and uses it to show the parameter;
// without it the struct would be printed as raw bytes.
void PrintTo(const Hinted &h, std::ostream *os) { *os << h.name; }

class DecodeHint : public ::testing::TestWithParam<Hinted> {};

TEST_P(DecodeHint, NamesTheOptionTheInputNeeds) {
    const Hinted &h = GetParam();
    std::vector<std::string> args = {"decode"};
    args.insert(args.end(), h.args.begin(), h.args.end());
    auto r = run_tool(args, h.input);
    // A hint does not change the outcome: the tool does not switch modes by itself, and the run
    // still fails.
    EXPECT_EQ(r.exit_status, 1);
    // The line feed in front means that another line, the error, comes before the hint; the one at
    // the end means that the hint fills its line.
    EXPECT_NE(r.err.find("\nkez decode: hint: " + h.hint + "\n"), std::string::npos) << r.err;
}

// Every input must fail in the mode given and make sense in another. FrameWithoutFrame, read as a
// message, gives tag 9 with length 1 and then 5 stray bytes, too few for a head of 8.
// MessageAsAFrame has 7 as its length field, so the frame would end after 4 + 7 + 1 = 12 of the 68
// bytes. The lambda at the end names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeHint,
    ::testing::Values(
        Hinted{"HexWithoutHex", {}, kMessageHex, "the input looks like hex text: give --hex"},
        Hinted{"HexFrameWithoutHex",
               {"--frame"},
               kFrameHex,
               "the input looks like hex text: give --hex"},
        Hinted{"HexStreamWithoutHex",
               {"--stream"},
               kFrameHex + "\n" + kFrameHex,
               "the input looks like hex text: give --hex"},
        Hinted{"FrameWithoutFrame",
               {},
               bytes(kFrameHex),
               "the input is one whole frame (length field, payload, checksum): give --frame"},
        Hinted{"FramesAsAMessage",
               {},
               bytes(kFrameHex + kFrameHex),
               "the input is 2 whole frames back to back: give --stream"},
        Hinted{"FramesAsAFrame",
               {"--frame", "--hex"},
               kFrameHex + kFrameHex + kFrameHex,
               "the input is 3 whole frames back to back: give --stream"},
        Hinted{"MessageAsAFrame",
               {"--frame"},
               bytes(kMessageHex),
               "the input is a whole message, without a frame around it: leave out --frame"},
        Hinted{"BinaryWithHex",
               {"--hex"},
               bytes(kFrameHex),
               "the input looks like binary, not hex text: leave out --hex"}),
    [](const ::testing::TestParamInfo<Hinted> &info) { return std::string(info.param.name); });

// Damaged input: the tool names the offset and the fault on standard error,
// prints the elements before the fault, and exits with status 1.
struct Damaged {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string error;        // expected within standard error
    // The default lets a row leave this out when the fault comes before anything could be printed;
    // standard output must then be empty.
    std::string listed = "";  // expected standard output
};

void PrintTo(const Damaged &d, std::ostream *os) { *os << d.name; }

class DecodeDamage : public ::testing::TestWithParam<Damaged> {};

TEST_P(DecodeDamage, NamesTheOffsetAndTheFault) {
    const Damaged &d = GetParam();
    std::vector<std::string> args = {"decode"};
    args.insert(args.end(), d.args.begin(), d.args.end());
    auto r = run_tool(args, d.input);
    // Shows that the tool ended by itself: a crash on damaged input would be reported as a signal,
    // which the exit status alone might not make clear.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(d.error), std::string::npos) << "stderr: " << r.err;
    // The counterpart of DecodeHint: an input belongs in this table only if no other option would
    // make it readable.
    EXPECT_EQ(r.err.find("hint:"), std::string::npos) << "no option would help: " << r.err;
    // Compared in full, so a damaged message must not end with the line of totals that a complete
    // listing has.
    EXPECT_EQ(r.out, d.listed);
}

// The listing of the element 00000007 00000004 00000102, for rows where the damage follows it. It
// fills 12 bytes, so the next head starts at offset 12.
const std::string kFirst = "offset 0      tag 0x00000007  length 4     number 258 (0x00000102)\n";

// The offset in an error is where the fault shows. In TruncatedValue the second head is at 12, so
// its value starts at 20, where 3 of 10 bytes are left. LengthFieldOverflowsInput has the largest
// 32-bit length; 8 plus it would wrap around to 7 in 32-bit arithmetic and seem to fit.
// FrameLengthFieldTooShort ends at 4 + 8 + 1 = 13, one byte before the input does. Hex errors give
// line and column instead, counted from 1. In NonHexByte the literal is split so that the digits
// after \xff do not join the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeDamage,
    ::testing::Values(
        Damaged{"EmptyInput", {}, "", "kez decode: empty input: no element to decode"},
        Damaged{"HexWithoutDigits", {"--hex"}, " \n\t ", "empty input"},
        Damaged{"EmptyFrame", {"--frame"}, "", "empty input: no frame"},
        Damaged{"EmptyStream", {"--stream"}, "", "empty input: no frame"},
        Damaged{"TruncatedHead",
                {},
                bytes("00000007 000000"),
                "offset 0: truncated element head: an element starts with 8 bytes of tag and "
                "length, but only 7 bytes are left"},
        Damaged{"TruncatedHeadAfterAnElement",
                {},
                bytes("00000007 00000004 00000102 00"),
                "offset 12: truncated element head",
                kFirst},
        Damaged{"TruncatedValue",
                {},
                bytes("00000007 00000004 00000102 00000005 0000000a 616263"),
                "offset 20: truncated value: the element at offset 12 (tag 0x00000005) has "
                "length 10, but only 3 bytes follow its head",
                kFirst},
        Damaged{"LengthFieldOverflowsInput",
                {},
                bytes("00000005 ffffffff 00"),
                "offset 8: truncated value: the element at offset 0 (tag 0x00000005) has "
                "length 4294967295, but only 1 byte follows"},
        Damaged{"OddHexDigits",
                {"--hex"},
                "0000000700000004000001020",
                "line 1, column 25: a lone hex digit"},
        Damaged{"SplitHexByte", {"--hex"}, "00 0 7", "line 1, column 4: a lone hex digit"},
        Damaged{"NonHexCharacter", {"--hex"}, "00 0z", "line 1, column 5: 'z' is not a hex digit"},
        Damaged{"NonHexByte",
                {"--hex"},
                "00\xff"
                "00",
                "line 1, column 3: byte 0xff is not a hex digit"},
        Damaged{"XxdOffsetsOutOfStep",
                {"--hex"},
                "00000000: 0000 0007 0000 0004  ........\n00000010: 0000 0102  ....\n",
                "hex input, line 2, column 1: the offset 0x10 does not follow the lines before "
                "it, which end at 0x8"},
        Damaged{"XxdWithoutItsColon",
                {"--hex"},
                "00000000: 0000 0007  ....\n00000004 0000 0004  ....\n",
                "hex input, line 2, column 9: ' ' follows the offset, where xxd writes ':'"},
        Damaged{"HexdumpFoldWithoutFollowingOffset",
                {"--hex"},
                "00000000  00 00 00 07 00 00 00 04  |........|\n*\n",
                "hex input, line 3: the dump ends in a '*' line"},
        Damaged{"HexdumpFoldOfAnotherLength",
                {"--hex"},
                "00000000  00 00 00 07 00 00 00 04  |........|\n*\n0000000c\n",
                "hex input, line 3, column 1: the offset 0xc does not follow a '*' line: the "
                "repeated line holds 8 bytes and ends at 0x8"},
        Damaged{"OdWithAddresses",
                {"--hex"},
                "0000000 00 00 00 07\n",
                "hex input, line 1, column 1: seven digits lead the line, like the address of od"},
        Damaged{"FrameShorterThanItsLengthField",
                {"--frame"},
                bytes("0000"),
                "offset 0: truncated frame: a frame starts with a 4-byte length field, but the "
                "input holds 2 bytes"},
        Damaged{"FrameLengthFieldBelowFive",
                {"--frame"},
                bytes("00000000 ff"),
                "offset 0: wrong length field: 0 payload bytes, where a receiver accepts 5 to "
                "1049856"},
        Damaged{"FrameLengthFieldAboveMaximum",
                {"--frame"},
                bytes("00100501 00"),
                "offset 0: wrong length field: 1049857 payload bytes"},
        Damaged{"FrameLengthFieldTooLong",
                {"--frame", "--hex"},
                "0000000a 00000001 00000001 61 9c",
                "offset 14: wrong length field or truncated frame: the length field says 10 "
                "payload bytes, so the frame has 15 bytes with length field and checksum, but "
                "the input ends after 14 bytes"},
        Damaged{"FrameLengthFieldTooShort",
                {"--frame", "--hex"},
                "00000008 00000001 00000001 61 9c",
                "offset 13: wrong length field or trailing bytes: the length field says 8 "
                "payload bytes, so the frame ends at offset 13, but 1 byte follows"},
        Damaged{"FrameChecksumWrong",
                {"--frame", "--hex"},
                "00000009 00000001 00000001 61 9d",
                "offset 13: wrong checksum: the frame carries 0x9d, but the checksum of its "
                "payload is 0x9c",
                "frame: length field 9 (payload bytes), checksum 0x9d (wrong: the payload's is "
                "0x9c)\n"},
        Damaged{"FramePayloadWithTruncatedValue",
                // Payload: tag 1 declaring 2 value bytes, but 1 follows;
                // sum 0x01 + 0x02 + 0x61 = 0x64, checksum 0x9b.
                {"--frame", "--hex"},
                "00000009 00000001 00000002 61 9b",
                "offset 12: truncated value: the element at offset 4 (tag 0x00000001) has length "
                "2, but only 1 byte follows its head",
                "frame: length field 9 (payload bytes), checksum 0x9b (correct)\n"}),
    [](const ::testing::TestParamInfo<Damaged> &info) { return std::string(info.param.name); });

// A packet capture given as a connection's bytes: said what it is, and how to
// take the bytes out of it, in every mode.
TEST(Decode, RecognisesACaptureAndSaysHowToTakeItsStreamOut) {
    // Only the first 24 bytes of each kind of capture, without a packet; the leading bytes are
    // what tells the two formats apart. Neither can be decoded by accident: as a frame, 0a0d0d0a
    // would be a payload of 168627466 bytes, and as a message, the length 1c000000 goes far beyond
    // the input.
    const std::string pcapng = bytes("0a0d0d0a 1c000000 4d3c2b1a 01000000 ffffffff ffffffff");
    const std::string pcap = bytes("d4c3b2a1 02000400 00000000 00000000 ffff0000 01000000");
    for (const std::string &capture : {pcapng, pcap}) {
        for (const char *mode : {"--stream", "--frame", "--message"}) {
            std::vector<std::string> args = {"decode"};
            // "--message" is no option of the tool here, only a label for the default mode in
            // failure messages, so it is not passed on.
            if (std::string(mode) != "--message") args.emplace_back(mode);
            auto r = run_tool(args, capture);
            EXPECT_EQ(r.exit_status, 1) << mode;
            const std::string kind = capture == pcap ? "a pcap capture" : "a pcapng capture";
            EXPECT_NE(r.err.find("hint: the input is " + kind + ", not the bytes of a connection"),
                      std::string::npos)
                << mode << ": " << r.err;
            // The hint has to carry the command that extracts the bytes, not just name the format.
            EXPECT_NE(r.err.find("tshark -r FILE -q -z follow,tcp,raw,0"), std::string::npos)
                << r.err;
        }
    }
}

}  // namespace
