// `kez decode`: prints the elements of a message or a frame.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "elements.h"
#include "tool.h"

namespace kez::tool {

// Reads the whole input into memory, turns hex text into bytes if asked, splits the result as one
// message or one frame and prints the elements. The listing is built as a single string and
// written first; damage then goes to standard error and makes the exit status 1. Wrong options and
// unusable input leave by exception instead.
const char kDecodeUsage[] = R"(usage: kez decode [--frame] [--hex] [FILE]

Prints every element (tag, length, value) of a message read from FILE or
standard input. Bad input gives the offset and what is wrong.

  --frame           the input is a whole frame: length field, payload and
                    checksum, checked as a receiver checks them
  --hex             the input is hex text (white space between bytes)
)";

namespace {

// Input beyond this is refused rather than read into memory: a frame that a
// receiver accepts is far smaller, and hex text of one is about three times it.
constexpr size_t kMaxInput = 64u << 20;

std::string damage_line(const Damage &d) {
    return "kez decode: offset " + std::to_string(d.offset) + ": " + d.what;
}

}  // namespace

int run_decode(const std::vector<std::string> &args) {
    bool frame = false;
    bool hex = false;
    std::string path;
    for (const std::string &a : args) {
        if (a == "--frame") {
            frame = true;
        } else if (a == "--hex") {
            hex = true;
        } else if (a != "-" && a.rfind("-", 0) == 0) {
            // A lone "-" does not come here: it counts as an operand and stands for standard
            // input.
            throw UsageError("kez decode: unknown option '" + a + "'");
        } else if (!path.empty()) {
            throw UsageError("kez decode: one input at a time ('" + path + "' and '" + a + "')");
        } else {
            path = a;
        }
    }

    int fd = STDIN_FILENO;
    std::string name = "standard input";
    if (!path.empty() && path != "-") {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw Failure("cannot open " + path + ": " + std::strerror(errno));
        name = path;
    }
    std::vector<uint8_t> input = read_all(fd, name, kMaxInput);
    if (fd != STDIN_FILENO) ::close(fd);

    std::vector<uint8_t> bytes = hex ? parse_hex(input) : std::move(input);
    // Checked after the hex step, so that hex text which yields no bytes ends here too.
    if (bytes.empty())
        throw Failure(std::string("empty input: no ") + (frame ? "frame" : "element") +
                      " to decode" + (hex ? " (no hex digits)" : ""));

    std::string out;
    std::optional<Damage> damage;
    if (frame) {
        Frame f = split_frame(bytes);
        if (f.damage) {
            // Damage to the frame itself leaves the listing empty; the complaint below is then the
            // whole result.
            damage = f.damage;
        } else {
            char head[128];
            // "correct" needs no test here: split_frame reports a wrong checksum as damage, which
            // took the branch above.
            std::snprintf(head, sizeof head,
                          "frame: length field %u (payload bytes), checksum 0x%02x (correct)\n",
                          f.length_field, f.checksum);
            out = head + format_message(f.message, f.length_field, "payload bytes");
            damage = f.message.damage;
        }
    } else {
        Message m = split_elements(bytes, 0);
        damage = m.damage;
        out = format_message(m, bytes.size(), "bytes");
    }
    // Elements found before the damage are still printed, ahead of the complaint about it.
    write_all(STDOUT_FILENO, out);
    if (damage) {
        std::cerr << damage_line(*damage) << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace kez::tool
