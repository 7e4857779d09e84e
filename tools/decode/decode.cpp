// `kez decode`: prints the elements of a message, a frame or a capture of
// frames, and names where they are damaged.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "elements.h"
#include "input.h"
#include "options.h"
#include "proxy.h"
#include "record.h"
#include "tool.h"

namespace kez::tool {

// Decodes a message, a frame, a run of frames or a packet capture, and lists the elements as text
// or JSON. The options choose one path: a message or frame is read whole under a size limit, a
// stream is read frame by frame, and a capture is cut into streams that go through the same frame
// loop. Listing formats into Output, which holds text back until a chunk is full; Complaints
// flushes that Output before it writes to standard error, so the two stay in order. Output writes
// nothing when it is destroyed, so each way out must flush it.
const char kDecodeUsage[] =
    R"(usage: kez decode [--frame | --stream] [--hex] [-o FORMAT] [--tags FILE] [FILE]

Prints every element (tag, length, value) of a message read from FILE
or standard input. Bad input gives the offset and what is wrong, and
a hint when the input looks like it needs another option.

  --frame           the input is one whole frame: length field, payload
                    and checksum, checked as a receiver checks them
  --stream          the input is frames back to back, as one direction
                    of a connection carries them; each is printed with
                    its offset, and read as it comes, however long. A
                    FILE that is a capture, pcap or pcapng (kez proxy
                    --pcap, dumpcap), gives each direction of each TCP
                    connection in it, over IPv4 or IPv6, as a stream of
                    its own: segments put in their place, bytes the
                    capture lost said ("N bytes missing at offset X in
                    connection C, from SIDE"); with -o json each frame
                    names its connection, side, addresses and time
  --hex             the input is hex text: bare hex digits (white space
                    anywhere between bytes), or the output of xxd,
                    xxd -p, hexdump -C or od -An -tx1
  -o FORMAT         text (the default), or json: one JSON document per
                    message, on a line of its own
  --tags FILE       names of tags, from lines of "NUMBER NAME" in FILE
A message or a frame is at most 1049856 or 1049861 bytes, as a
receiver accepts them; longer input is refused.
)";

namespace {

// A dictionary of tag names is small; this bounds what is read of one.
constexpr size_t kMaxTagsFile = 1u << 20;
// A capture is read whole; this bounds it.
constexpr size_t kMaxCapture = size_t{1} << 30;
// Standard output is written whenever this much of it is pending.
constexpr size_t kOutputChunk = 256 * 1024;

enum class Mode { message, frame, stream };

// An empty path and "-" both mean standard input, and empty tags mean that no dictionary is
// loaded.
struct DecodeOptions {
    Mode mode = Mode::message;
    bool hex = false;
    bool json = false;
    std::string tags;
    std::string path;
};

DecodeOptions parse_options(const std::vector<std::string> &args) {
    DecodeOptions o;
    bool frame = false, stream = false;
    Options p("kez decode", args);
    // Each turn takes one argument and tries it as a flag, then as an option with a value, then as
    // an operand. The operand test must stay after the options, and unknown() takes what is left
    // over.
    while (p.next()) {
        std::string v;
        if (p.flag("--frame")) {
            frame = true;
        } else if (p.flag("--stream")) {
            stream = true;
        } else if (p.flag("--hex")) {
            o.hex = true;
        } else if (p.value("-o", v)) {
            o.json = p.choice<bool>("-o", v, {{"text", false}, {"json", true}});
        } else if (p.value("--tags", v)) {
            o.tags = v;
        } else if (!p.operand(v)) {
            p.unknown();
        } else if (!o.path.empty()) {
            throw UsageError("kez decode: one input at a time ('" + o.path + "' and '" + v + "')");
        } else {
            o.path = v;
        }
    }
    // The two flags are gathered apart from the mode, so that giving both is refused in either
    // order instead of the last one winning.
    if (frame && stream) throw UsageError("kez decode: --frame or --stream, not both");
    o.mode = frame ? Mode::frame : stream ? Mode::stream : Mode::message;
    return o;
}

// A descriptor that the command opened, closed whatever happens.
struct Opened {
    int fd = -1;
    Opened(const std::string &path, const char *what)
        : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // A constructor that throws leaves no object behind, so the destructor never gets to close
        // a descriptor of -1.
        if (fd < 0)
            throw Failure(std::string("cannot open ") + what + path + ": " + std::strerror(errno));
    }
    ~Opened() { ::close(fd); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;
};

// Lines of "NUMBER NAME": the number decimal or hex after "0x", the name the
// rest of the line; blank lines and lines that start with '#' are skipped.
TagNames load_tags(const std::string &path) {
    Opened file(path, "the tag names ");
    std::vector<uint8_t> text = read_all(file.fd, path, kMaxTagsFile);
    TagNames names;
    size_t line_no = 0;
    std::string_view rest(reinterpret_cast<const char *>(text.data()), text.size());
    while (!rest.empty()) {
        ++line_no;
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack its newline; the rest is then used up whole, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        auto trim = [](std::string_view s) {
            while (!s.empty() && std::strchr(" \t\r", s.front())) s.remove_prefix(1);
            while (!s.empty() && std::strchr(" \t\r", s.back())) s.remove_suffix(1);
            return s;
        };
        // Trimming also drops the carriage return of a line that ends in CR LF, which would
        // otherwise become part of the name.
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        size_t gap = line.find_first_of(" \t");
        auto where = [&] { return path + " line " + std::to_string(line_no) + ": "; };
        // For "7 session_id" the gap is at 1, so the tag is 7 and the name is "session_id".
        // Without a gap the whole line is taken as the number, the name stays empty and the line
        // is refused.
        std::optional<uint32_t> tag = parse_u32(line.substr(0, gap));
        std::string_view name = gap == std::string_view::npos ? "" : trim(line.substr(gap));
        if (!tag || name.empty())
            throw Failure(where() + "expected a tag number and a name (\"7 session_id\")");
        // emplace leaves an entry that is already there alone and says so in second, which is how
        // a repeated tag is noticed.
        if (!names.emplace(*tag, std::string(name)).second)
            throw Failure(where() + "tag " + std::to_string(*tag) + " is named twice");
    }
    return names;
}

// Standard output, written as it fills so that a long listing never lies in
// memory; a failed write ends the command.
class Output {
public:
    void add(std::string_view text) {
        pending_ += text;
        added();
    }
    // What is pending, to append to; added() after appending.
    std::string &pending() { return pending_; }
    // Callers that append through pending() must call this themselves, or the text grows past the
    // chunk size unwritten.
    void added() {
        if (pending_.size() >= kOutputChunk) flush();
    }
    void flush() {
        if (!write_all(STDOUT_FILENO, pending_))
            throw Failure(std::string("cannot write standard output: ") + std::strerror(errno));
        // Cleared only once the write has succeeded; the string keeps its storage for the next
        // chunk as a rule.
        pending_.clear();
    }

private:
    std::string pending_;
};

// The listing of messages and frames, as text or as JSON documents.
class Listing {
public:
    // Keeps a reference and a pointer, so the Output and the tag names must outlive the listing.
    // Null names mean that tags are printed as numbers alone.
    Listing(Output &out, bool json, const TagNames *names)
        : out_(out), json_(json), names_(names) {}

    void message(const Message &m, size_t bytes) {
        if (json_) {
            // A JSON document is written in three steps: the opening fields here, the array by
            // elements(), and the damage with the closing brace by end(). A sound one reads
            // {"offset":0,"bytes":12,"elements":[...],"damage":null}.
            out_.add("{\"offset\":0,\"bytes\":" + std::to_string(bytes));
            elements(m);
            end(m.damage);
            return;
        }
        elements(m);
        if (!m.damage) out_.add(message_summary(m.elements.size(), bytes, "bytes"));
    }

    // The direction of a capture's connection that the frames come from,
    // which each JSON document names; null for none.
    void within(const proxy::CapturedStream *stream) { stream_ = stream; }

    // A frame at |offset| of |size| bytes; |in_stream| prints the offset.
    void frame(const Frame &f, size_t offset, size_t size, bool in_stream) {
        // At most one of the two is set: split_frame does not look at the elements once the frame
        // itself is damaged.
        const std::optional<Damage> &damage = f.damage ? f.damage : f.message.damage;
        if (json_) {
            std::string head = "{";
            head += origin(offset);
            head += "\"offset\":" + std::to_string(offset) + ",\"bytes\":" + std::to_string(size);
            out_.add(head);
            // With fewer bytes than a length field there is no number to show, so the key is left
            // out rather than printed as a made-up value.
            if (size >= KEZ_IPC_MSG_LEN_FIELD)
                out_.add(",\"length_field\":" + std::to_string(f.length_field));
            if (f.whole)
                out_.add(",\"checksum\":" + std::to_string(f.checksum) + ",\"checksum_ok\":" +
                         (f.checksum == f.payload_checksum ? "true" : "false"));
            elements(f.message);
            end(damage);
            return;
        }
        // A frame without a sound extent has no lines in the text listing; the caller reports its
        // damage through Complaints.
        if (!f.whole) return;
        char head[160];
        // The temporary string lives until this whole statement ends, so its c_str() stays good
        // during the call. With 20 digits of offset and the longer ending below, the line takes
        // about 125 characters, within the 160 of the buffer.
        int n = std::snprintf(head, sizeof head,
                              "frame%s: length field %u (payload bytes), checksum 0x%02x ",
                              in_stream ? (" at offset " + std::to_string(offset)).c_str() : "",
                              f.length_field, f.checksum);
        if (f.checksum == f.payload_checksum)
            std::snprintf(head + n, sizeof head - static_cast<size_t>(n), "(correct)\n");
        else
            std::snprintf(head + n, sizeof head - static_cast<size_t>(n),
                          "(wrong: the payload's is 0x%02x)\n", f.payload_checksum);
        out_.add(head);
        // For a whole frame this damage is a wrong checksum. The elements were not split, and a
        // summary would claim a message of none.
        if (f.damage) return;
        elements(f.message);
        if (!f.message.damage)
            out_.add(message_summary(f.message.elements.size(), f.length_field, "payload bytes"));
    }

    // A closing line of the text listing.
    void summary(const std::string &line) {
        // Left out in JSON, where each line of output has to be a document of its own.
        if (!json_) out_.add(line);
    }

private:
    // The fields of a frame at |offset| of the stream within(): which
    // connection and side sent it, between which addresses, when its first
    // byte was captured.
    std::string origin(size_t offset) const {
        // The result is either empty or ends in a comma, because the caller puts the offset key
        // straight after it.
        if (stream_ == nullptr) return "";
        std::string time;
        append_rfc3339(time, stream_->time_at(offset), true);
        return "\"connection\":" + std::to_string(stream_->connection) + ",\"side\":\"" +
               proxy::side_name(stream_->side) + "\",\"source\":" + json_string(stream_->source) +
               ",\"destination\":" + json_string(stream_->destination) +
               ",\"time\":" + json_string(time) + ",";
    }

    void elements(const Message &m) {
        if (!json_) {
            for (const Element &e : m.elements) {
                // Appends straight into the pending text to spare a string per element. Calling
                // added() after each one lets a long message go out in chunks.
                append_element(out_.pending(), e, names_);
                out_.added();
            }
            return;
        }
        // The comma comes first because the callers have already written at least the offset and
        // the size.
        out_.add(",\"elements\":[");
        for (size_t i = 0; i < m.elements.size(); ++i) {
            if (i != 0) out_.add(",");
            out_.add(element_json(m.elements[i], names_));
        }
        out_.add("]");
    }
    void end(const std::optional<Damage> &damage) {
        if (damage)
            out_.add(",\"damage\":{\"offset\":" + std::to_string(damage->offset) +
                     ",\"what\":" + json_string(damage->what) + "}}\n");
        else
            out_.add(",\"damage\":null}\n");
    }

    Output &out_;
    bool json_;
    const TagNames *names_;
    const proxy::CapturedStream *stream_ = nullptr;
};

// Standard error: damage and hints, after what standard output holds so far,
// so that both read in order on a terminal.
class Complaints {
public:
    explicit Complaints(Output &out) : out_(out) {}
    void say(const std::string &line) {
        // Without this flush a complaint would overtake listing text that is still pending, and
        // seem to belong to an earlier frame.
        out_.flush();
        std::cerr << "kez decode: " << line << std::endl;
        any_ = true;
    }
    void damage(const Damage &d) { say("offset " + std::to_string(d.offset) + ": " + d.what); }
    void hint(const std::string &text) { say("hint: " + text); }
    bool any() const { return any_; }

private:
    Output &out_;
    bool any_ = false;
};

// Hex text, xxd and hexdump output hold only text bytes, where binary
// messages and frames hold zero bytes in the high parts of tags and lengths.
bool looks_like_text(std::span<const uint8_t> start) {
    if (start.empty()) return false;
    // One byte outside printable ASCII, tab and line ends settles it, so a binary input usually
    // fails within its first few bytes.
    for (uint8_t c : start)
        if (!(c >= 0x20 && c < 0x7F) && c != '\n' && c != '\r' && c != '\t') return false;
    return true;
}

std::vector<uint8_t> read_bounded(Input &in, size_t limit, const char *what) {
    std::vector<uint8_t> bytes = in.read_up_to(limit);
    // This relies on read_up_to giving back more than the limit when the input is longer; an input
    // of exactly the limit passes.
    if (bytes.size() > limit)
        throw Failure("the input holds more than " + std::to_string(limit) + " bytes, more than " +
                      what + " that a receiver accepts; frames back to back, of any number, are " +
                      "read with --stream");
    return bytes;
}

// What the first bytes of an input that is no frame or message say it is:
// hex text, or a packet capture, whose connection's bytes must be taken out
// of it first.
std::optional<std::string> input_hint(const DecodeOptions &o, std::span<const uint8_t> start) {
    // With --hex the input is expected to be text, so the hint would be of no use.
    if (!o.hex && looks_like_text(start)) return "the input looks like hex text: give --hex";
    if (start.size() < 4) return std::nullopt;
    // Read as big-endian, a pcap file written in little-endian order begins D4 C3 B2 A1 and gives
    // 0xD4C3B2A1, hence both orders of each pcap number below. The pcapng number is the same read
    // from either end.
    const uint32_t magic = be32(start.data());
    const char *kind = nullptr;
    if (magic == 0x0A0D0D0Au)
        kind = "a pcapng capture";
    else if (magic == 0xA1B2C3D4u || magic == 0xD4C3B2A1u || magic == 0xA1B23C4Du ||
             magic == 0x4D3CB2A1u)
        kind = "a pcap capture";
    if (kind == nullptr) return std::nullopt;
    std::string hint = std::string("the input is ") + kind +
                       ", not the bytes of a connection: take one direction of a TCP stream out "
                       "of it with tshark -r FILE -q -z follow,tcp,raw,0 | grep -E "
                       "'^[0-9a-f]+$', and decode that with --stream --hex";
    hint +=
        "; or give the file itself with --stream: kez decode --stream FILE decodes "
        "each direction of each TCP connection in it";
    return hint;
}

void hint_options(Complaints &say, const DecodeOptions &o, std::span<const uint8_t> bytes,
                  std::span<const uint8_t> start) {
    // What the first bytes show outranks the frame count below, so that one cause gives one hint.
    if (std::optional<std::string> hint = input_hint(o, start)) {
        say.hint(*hint);
        return;
    }
    // The count is 0 unless the input consists of sound frames from end to end, so the hints that
    // rest on it do not fire on a chance match. Two such frames read as a message give the hint
    // for --stream, a single one the hint for --frame.
    size_t frames = count_sound_frames(bytes);
    if (o.mode == Mode::message && frames == 1)
        say.hint("the input is one whole frame (length field, payload, checksum): give --frame");
    else if (o.mode != Mode::stream && frames > 1)
        say.hint("the input is " + std::to_string(frames) +
                 " whole frames back to back: give --stream");
    else if (o.mode == Mode::frame && !split_elements(bytes, 0).damage)
        say.hint("the input is a whole message, without a frame around it: leave out --frame");
}

// Frames back to back from |in|, the first at |base| of its stream.
int decode_stream(Input &in, Listing &list, Complaints &say, size_t base = 0) {
    size_t offset = base, frames = 0;
    std::vector<uint8_t> bytes;
    for (;;) {
        constexpr size_t kField = kez::frame::kLengthField;
        bytes.resize(kField);
        // Shrinks to what was really read. Nothing at all means that the input ended between
        // frames, the regular end; one to three bytes go on to split_frame, which reports a
        // truncated frame.
        bytes.resize(in.read(bytes.data(), bytes.size()));
        if (bytes.empty()) break;
        if (bytes.size() == kField) {
            uint32_t p = be32(bytes.data());
            // The length is checked before the buffer grows to it. A damaged field could otherwise
            // ask for up to 4 GiB.
            if (kez::frame::accepted(p)) {
                const size_t rest = size_t{p} + kez::frame::kChecksum;
                // A payload of 100 bytes leaves 101 to read, checksum included, and makes a frame
                // of 105. If the input ends sooner, the shorter buffer makes split_frame report
                // the truncation.
                bytes.resize(kField + rest);
                bytes.resize(kField + in.read(bytes.data() + kField, rest));
            }
        }
        Frame f = split_frame(bytes, offset);
        list.frame(f, offset, bytes.size(), true);
        ++frames;
        // A wrong checksum or damaged elements do not end the loop: the length field was accepted
        // and the frame is complete, so the next one is still found right behind it.
        if (f.damage) say.damage(*f.damage);
        if (f.message.damage) say.damage(*f.message.damage);
        if (!f.whole) {
            // Only a length field tells where the next frame starts.
            if (f.damage && bytes.size() == kez::frame::kLengthField)
                say.say("nothing after offset " + std::to_string(offset) +
                        " is decoded: without a sound length field, where the next frame starts "
                        "is unknown");
            return 1;
        }
        // Counts from the start of the stream, not of this input, so that offsets in a later piece
        // of a capture stay true.
        offset += bytes.size();
    }
    if (frames == 0) throw Failure("empty input: no frame to decode");
    if (say.any()) return 1;
    list.summary(std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " in " +
                 std::to_string(offset - base) + " bytes\n");
    return 0;
}

// Says the bytes of |s| missing from the capture between |from| and |to|.
void say_missing(Complaints &say, const proxy::CapturedStream &s, uint64_t from, uint64_t to) {
    // With from 100 and to 160 this says that 60 bytes are missing at offset 100.
    say.say(std::to_string(to - from) + " bytes missing at offset " + std::to_string(from) +
            " in connection " + std::to_string(s.connection) + ", from " +
            proxy::side_name(s.side) + " (" + s.name + "): the capture lost them" +
            (to == UINT64_MAX ? "" : "; decoding goes on after them, where a frame may not start"));
}

// Decodes |bytes|, the piece of a stream at |base|.
int decode_piece(std::span<const uint8_t> bytes, const std::string &name, size_t base,
                 Listing &list, Complaints &say) {
    // decode_stream reads from an Input, which takes a descriptor, so the piece is copied to a
    // file in memory. The writing leaves the position at its end, hence the seek back to the
    // start.
    const int copy = ::memfd_create("kez-decode", MFD_CLOEXEC);
    if (copy < 0 ||
        !write_all(copy, {reinterpret_cast<const char *>(bytes.data()), bytes.size()}) ||
        ::lseek(copy, 0, SEEK_SET) != 0)
        throw Failure(std::string("no room for a stream of the capture: ") + std::strerror(errno));
    // The bytes of a capture are binary, so hex reading is off; run_decode refuses to treat the
    // input as a capture when --hex is given.
    Input in(copy, name, false);
    const int result = decode_stream(in, list, say, base);
    ::close(copy);
    return result;
}

// A capture, such as kez proxy --pcap or dumpcap writes: each direction of
// each TCP connection decoded as a stream of its own, each hole in it said.
int decode_capture(int fd, const std::string &path, Listing &list, Complaints &say) {
    const std::vector<uint8_t> capture = read_all(fd, path, kMaxCapture);
    const std::vector<proxy::CapturedStream> streams = proxy::capture_streams(capture);
    if (streams.empty())
        throw Failure(path + " holds no TCP segment over IPv4 or IPv6: no connection to decode");
    int result = 0;
    for (const proxy::CapturedStream &s : streams) {
        const uint64_t present = s.present();
        const uint64_t last =
            s.pieces.empty() ? 0 : s.pieces.back().offset + s.pieces.back().bytes.size();
        // The stream may be known to end beyond its last captured byte. With pieces at 0 to 100
        // and 160 to 200 and an end of 250, 140 bytes are present and 110 missing: 60 reported at
        // offset 100, 50 at 200.
        const uint64_t total = std::max(last, s.end.value_or(0));
        // A direction that carried no data gets no heading, and does not reach the empty-input
        // failure of decode_stream.
        if (total == 0) continue;
        list.summary(s.name + ", " + std::to_string(present) + " bytes" +
                     (present == total ? std::string()
                                       : " (" + std::to_string(total - present) +
                                             " more missing from the capture)") +
                     ":\n");
        // From here on each JSON frame names this stream. The pointer is taken back at the end of
        // the turn, before the loop moves on.
        list.within(&s);
        // The offset up to which the stream is accounted for. The pieces have to come in rising
        // order of offset for the gaps to be found by comparing with it.
        uint64_t next = 0;
        for (const proxy::CapturedStream::Piece &p : s.pieces) {
            if (p.offset > next) {
                say_missing(say, s, next, p.offset);
                result = 1;
            }
            if (decode_piece(p.bytes, s.name, p.offset, list, say) != 0) result = 1;
            next = p.offset + p.bytes.size();
        }
        if (total > next) {
            say.say(std::to_string(total - next) + " bytes missing at offset " +
                    std::to_string(next) + " in connection " + std::to_string(s.connection) +
                    ", from " + proxy::side_name(s.side) + " (" + s.name +
                    "): the capture lost them, before the end of the stream");
            result = 1;
        }
        list.within(nullptr);
    }
    return result;
}

}  // namespace

int run_decode(const std::vector<std::string> &args) {
    DecodeOptions o = parse_options(args);
    TagNames names;
    if (!o.tags.empty()) names = load_tags(o.tags);

    // Lives until the function returns, because both the Input and decode_capture read from its
    // descriptor.
    std::optional<Opened> file;
    if (!o.path.empty() && o.path != "-") file.emplace(o.path, "");
    Input in(file ? file->fd : STDIN_FILENO, file ? o.path : "standard input", o.hex);
    // Declared before the listing and the complaints, which hold references to it and must be
    // destroyed first.
    Output out;
    Listing list(out, o.json, o.tags.empty() ? nullptr : &names);
    Complaints say(out);
    int result = 0;
    // A capture is recognised only in a named file read as binary with --stream; on standard
    // input, the stream path can at most hint at one.
    const bool capture = o.mode == Mode::stream && file && !o.hex && proxy::is_capture(file->fd);
    try {
        if (capture) {
            result = decode_capture(file->fd, o.path, list, say);
        } else if (o.mode == Mode::stream) {
            result = decode_stream(in, list, say);
            // The hint looks at how the input began, so it can explain a failure such as an absurd
            // length field at offset 0.
            if (result != 0)
                if (std::optional<std::string> hint = input_hint(o, in.start())) say.hint(*hint);
        } else {
            const bool frame = o.mode == Mode::frame;
            std::vector<uint8_t> bytes =
                frame ? read_bounded(in, kMaxFrame, "the largest frame")
                      : read_bounded(in, KEZ_IPC_MSG_MAX_PAYLOAD, "the largest message");
            if (bytes.empty())
                throw Failure(std::string("empty input: no ") + (frame ? "frame" : "element") +
                              " to decode" + (o.hex ? " (no hex digits)" : ""));
            std::optional<Damage> damage;
            if (frame) {
                Frame f = split_frame(bytes);
                list.frame(f, 0, bytes.size(), false);
                damage = f.damage ? f.damage : f.message.damage;
            } else {
                Message m = split_elements(bytes, 0);
                // Listed before the damage is reported, so the elements that precede the damage
                // are printed as well.
                list.message(m, bytes.size());
                damage = m.damage;
            }
            if (damage) {
                say.damage(*damage);
                hint_options(say, o, bytes, in.start());
                result = 1;
            }
        }
    } catch (const HexError &e) {
        // Bad hex may turn up after some frames were decoded. say() flushes their listing first,
        // so this way out needs no flush of its own.
        say.say(e.what());
        if (e.binary) say.hint("the input looks like binary, not hex text: leave out --hex");
        return 1;
    } catch (const Failure &) {
        out.flush();  // what was decoded before the failure
        throw;
    }
    out.flush();
    return result;
}

}  // namespace kez::tool
