// `kez proxy`: the pieces shared by its command line, its forwarding and its
// recording. A proxy listens where a type's connector connects and forwards
// each connection to the real listener, frame by frame in each direction,
// checking each frame as a receiver does and applying the fault rules it was
// given.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kez/tls.hpp"
#include "kez/wire/frame.hpp"
#include "listener.h"

namespace kez::tool::proxy {

using Millis = std::chrono::milliseconds;

// The two ends of a proxied connection.
enum class Side { connector, listener };
const char *side_name(Side side);
inline Side other(Side side) { return side == Side::connector ? Side::listener : Side::connector; }

// Follows one direction's bytes frame by frame, as a receiver reads them
// (kez::frame::parser): the length field, the payload's checksum, where each
// frame ends. After a length field above the largest payload a receiver
// takes, no frame end is known any more: the rest of the direction is
// unframed.
class FrameCursor {
public:
    // Takes the bytes of |bytes| that belong to the current frame (a new one
    // when the last one ended); returns how many.
    size_t feed(std::span<const uint8_t> bytes);

    uint64_t number() const { return number_; }  // the current frame's, from 1
    size_t at() const { return at_; }            // its bytes seen so far
    bool head_known() const { return at_ >= frame::kLengthField; }
    uint32_t length() const { return length_; }  // the length field, once known
    bool unframed() const { return unframed_; }
    // The whole frame has been seen: length field, payload and checksum.
    bool ended() const { return ended_; }
    uint8_t checksum() const { return checksum_; }  // the byte sent, at the end
    uint8_t computed() const { return computed_; }  // the payload's, at the end
    // Length fields a receiver refuses: the frame is read whole and dropped
    // (0 to 4), or the connection is cut (above the largest payload).
    bool length_refused() const { return head_known() && !frame::accepted(length_); }
    bool too_long() const { return head_known() && length_ > frame::kMaxPayload; }

private:
    // Where the parser puts a frame's payload and checksum: one block, kept.
    struct Store {
        std::vector<uint8_t> body;
        uint8_t *take(uint32_t payload, const uint8_t (&)[frame::kLengthField]) {
            body.resize(size_t{payload} + frame::kChecksum);
            return body.data();
        }
        void drop() {}
    };
    void frame_over(frame::event e);

    Store store_;
    std::optional<frame::parser<Store>> parser_;
    uint64_t number_ = 0;
    size_t at_ = 0;
    uint32_t length_ = 0;
    uint8_t checksum_ = 0, computed_ = 0;
    bool ended_ = false;
    bool unframed_ = false;
};

// The faults, each once: its name (the enumerator of Action, and the word a
// rule spells), its form with its value as the usage text and the manual
// write it, and its lines in the usage text. Action and the faults' words
// in kRuleWords are made from this list, so a fault cannot lack its word,
// wherever it is added.
#define KEZ_PROXY_FAULTS(X)                                                                     \
    X(cut, "cut=B", "the frame's first B bytes, then both sides closed")                        \
    X(stall, "stall=B/T", "the first B bytes, then nothing for T, then the rest")               \
    X(flip, "flip", "the checksum byte inverted")                                               \
    X(length, "length[=L]",                                                                     \
      "the length field sent as L, a refused one (default\n1049857; 0 to 4, or above 1049856)") \
    X(delay, "delay=T", "the frame held back for T")                                            \
    X(drop, "drop", "the frame not sent")                                                       \
    X(twice, "twice", "the frame sent twice")                                                   \
    X(pause, "pause=T",                                                                         \
      "no reading from a side for T after the frame (side=:\ndefault the frame's sender)")      \
    X(close, "close",                                                                           \
      "after the frame, a side closed (side=: default the\nframe's receiver), then the other")

// A fault rule: what it does, to which frames, in which direction.
#define KEZ_PROXY_ACTION(name, form, help) name,
enum class Action { KEZ_PROXY_FAULTS(KEZ_PROXY_ACTION) };
#undef KEZ_PROXY_ACTION
// Every fault, in the list's order.
#define KEZ_PROXY_ACTION(name, form, help) Action::name,
inline constexpr Action kActions[] = {KEZ_PROXY_FAULTS(KEZ_PROXY_ACTION)};
#undef KEZ_PROXY_ACTION

enum class When { every, nth, random };

struct Rule {
    std::string text;  // as given, for the messages
    Action action = Action::flip;
    size_t bytes = 0;          // cut, stall
    Millis time{0};            // stall, delay, pause
    uint32_t length = 0;       // length: the refused length field sent instead
    std::optional<Side> side;  // pause, close: the side it acts on
    bool reset = false;        // cut, close: a reset instead of a close
    std::optional<Side> from;  // frames sent by this side only
    When when = When::every;
    uint64_t n = 1;     // every, nth
    double chance = 0;  // random
};

// The words of a rule: each fault, which comes first, and each word that
// picks the frames or says more of the fault. The one list of them: the
// rule parser takes its words from here, the usage text and --list-faults
// (which the shell completion reads) print it, and a test holds the manual
// and the parser to it.
struct RuleWord {
    enum Kind { fault, pick } kind;
    const char *name;  // as a rule spells it
    const char *form;  // with its value as the usage text and the manual write it
    Action action;     // a fault's
    const char *help;  // its lines in the usage text
};
#define KEZ_PROXY_FAULT_WORD(name, form, help) {RuleWord::fault, #name, form, Action::name, help},
// The faults' rows come from their list, which the formatter cannot see.
// clang-format off
inline constexpr RuleWord kRuleWords[] = {
    KEZ_PROXY_FAULTS(KEZ_PROXY_FAULT_WORD)
    {RuleWord::pick, "frame", "frame=N", Action::flip,
     "the Nth frame only (the frames of each direction\ncounted from 1 on each connection)"},
    {RuleWord::pick, "every", "every=N", Action::flip,
     "every Nth frame; without frame=, every= or random=,\nevery frame"},
    {RuleWord::pick, "random", "random=P", Action::flip,
     "each frame with chance P (above 0, at most 1)"},
    {RuleWord::pick, "from", "from=SIDE", Action::flip,
     "frames of SIDE only (connector or listener);\ndefault both"},
    {RuleWord::pick, "side", "side=SIDE", Action::flip, "the side that pause or close acts on"},
    {RuleWord::pick, "reset", "reset", Action::flip, "(cut, close) reset instead of closing (TCP)"},
};
// clang-format on
#undef KEZ_PROXY_FAULT_WORD

// Every fault has its word, once, and no two words share a name.
consteval bool every_fault_named() {
    for (const Action a : kActions) {
        int named = 0;
        for (const RuleWord &w : kRuleWords) named += w.kind == RuleWord::fault && w.action == a;
        if (named != 1) return false;
    }
    for (const RuleWord &w : kRuleWords)
        for (const RuleWord &v : kRuleWords)
            if (&w != &v && std::string_view(w.name) == v.name) return false;
    return true;
}
static_assert(every_fault_named(), "a fault without its word, or two words of one name");

// The rule that |text| gives ("flip,frame=2,from=listener"); throws
// UsageError saying what is wrong.
Rule parse_rule(const std::string &text);

// The rule words as the usage text lists them, a line or more each.
std::string rule_word_lines();

// What the rules do to one frame, decided when its first byte arrives.
struct Plan {
    bool drop = false, flip = false, twice = false, reset = false;
    std::optional<uint32_t> length;
    std::optional<size_t> cut;
    std::optional<std::pair<size_t, Millis>> stall;
    std::optional<Millis> delay;
    std::optional<std::pair<Side, Millis>> pause;
    std::optional<Side> close;
    std::vector<const Rule *> rules;  // the rules that chose it
    bool any() const { return !rules.empty(); }
};

// The plan for frame |number| sent by |from|; |draw| gives a number in [0, 1)
// for each random rule it asks.
Plan plan_for(const std::vector<Rule> &rules, Side from, uint64_t number,
              const std::function<double()> &draw);

// What a plan does, in words: "checksum flipped, sent twice".
std::string describe(const Plan &plan);

// A capture file that tshark and Wireshark read: each connection as a TCP
// stream from 127.0.0.1 (the connector) to 127.0.0.2 at the type's default
// port, each piece of bytes a packet at the time it was delivered.
class Recorder {
public:
    // Creates |path|; throws Failure when it cannot.
    Recorder(const std::string &path, uint16_t port);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    void opened(uint64_t connection);
    void bytes(uint64_t connection, Side from, std::span<const uint8_t> data);
    void closed(uint64_t connection, Side by, bool reset);

private:
    // The next sequence number of each side of a connection.
    struct Stream {
        uint32_t seq[2] = {};
        bool closed[2] = {};
    };
    void packet(uint64_t connection, Stream &s, Side from, uint8_t flags,
                std::span<const uint8_t> data);

    std::mutex mutex_;
    std::FILE *file_ = nullptr;
    uint16_t port_ = 0;
    std::map<uint64_t, Stream> streams_;
};

// One direction of one TCP connection of a capture, and the bytes it carried.
struct CapturedStream {
    std::string name;             // "127.0.0.1:49152 to 127.0.0.2:7000"
    std::string source;           // "127.0.0.1:49152", "[::1]:49152"
    std::string destination;      // the same for the other end
    uint64_t connection = 0;      // from 1, in the order of the connections' first packets
    Side side = Side::connector;  // who sent these bytes: the connector sent the first SYN
    // The bytes in order of their place in the stream, each piece without a
    // hole; before a piece that does not start where the last ended (or at
    // 0), bytes are missing from the capture.
    struct Piece {
        uint64_t offset = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces;
    // Where the stream ended (its FIN), when the capture holds it: bytes
    // beyond the last piece and before this are missing.
    std::optional<uint64_t> end;
    // Each packet's first byte in the stream, and when it was captured, in
    // the order of the bytes.
    std::vector<std::pair<uint64_t, timeval>> times;

    uint64_t present() const;  // the bytes the capture holds
    // When the byte at |offset| was captured.
    timeval time_at(uint64_t offset) const;
};

// True when the file |fd| begins as a pcap or a pcapng capture does.
bool is_capture(int fd);

// The bytes of each direction of each TCP connection of the capture
// |capture|: classic pcap, or pcapng (its section header, interface
// description and enhanced or simple packet blocks), of raw IP, Ethernet,
// Linux cooked or loopback packets, over IPv4 or IPv6. In the order of the
// directions' first packets; segments that came out of order are put in
// their place, retransmitted bytes taken once. Throws Failure when it is no
// such capture.
std::vector<CapturedStream> capture_streams(std::span<const uint8_t> capture);

// Serialises the proxy's lines on standard output.
void say(const std::string &line);

// What every proxied connection shares.
struct Settings {
    std::vector<Rule> rules;
    uint64_t seed = 0;
    bool frames = false;  // a line for every frame
    Endpoint target;      // the real listener
    Recorder *recorder = nullptr;
    int stop_fd = -1;  // readable once the proxy stops
    // TLS on the connector's side (a service context: the connectors show
    // certificates) or on the real listener's (a client context), or none.
    std::optional<kez::tls::context> tls_listen, tls_to;
};

// Bounds of the waits a connection adds beside its rules' own times.
inline constexpr Millis kConnectWait{5000};  // reaching the real listener
inline constexpr Millis kFlushWait{5000};    // a side taking what it is owed

// The links that run at once, unless --max-links says otherwise: a
// connection beyond them is accepted and closed at once. Each link is a
// thread and two descriptors.
inline constexpr size_t kMaxLinks = 64;
// Bytes a link holds for a side that does not read before it stops reading
// the other side. With what one read adds beyond it (kReadChunk) and, for
// each direction, the frame being checked and its copy for a twice rule
// (each at most a frame's length field, the largest payload and the
// checksum), a link holds at most 2 * (kHeldBytes + kReadChunk + 2 * largest
// frame) bytes: about 4.6 MiB; 64 links about 300 MiB at the very most.
inline constexpr size_t kHeldBytes = 256 * 1024;
inline constexpr size_t kReadChunk = 65536;
// Out of descriptors or memory, accepting pauses this long between tries.
inline constexpr Millis kAcceptPause{100};

// A socket for reaching |to|, made before a connection is accepted, so that
// every connection accepted has the descriptor its link needs; -1 with errno.
int target_socket(const Endpoint &to);

// Forwards connection |id|, whose connector is the descriptor |connector|,
// through |to_listener| (a socket of target_socket(), not yet connected) to
// the real listener until either side goes; closes both.
void run_link(uint64_t id, int connector, int to_listener, const Settings &settings);

}  // namespace kez::tool::proxy
