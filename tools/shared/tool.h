// Shared pieces of the kez command-line tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kez::tool {

// A wrong command line: the message is printed with a pointer to `kez help`
// and the tool exits with status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure that ends the command: the message is printed on standard error
// and the tool exits with status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Each subcommand: what runs it, and its usage text, kept beside its code in
// its own source file. `kez help NAME` and `kez NAME --help` print the text.
int run_log(const std::vector<std::string> &args);
extern const char kLogUsage[];
int run_decode(const std::vector<std::string> &args);
extern const char kDecodeUsage[];
int run_demo(const std::vector<std::string> &args);
extern const char kDemoUsage[];
int run_listen(const std::vector<std::string> &args);
extern const char kListenUsage[];
int run_send(const std::vector<std::string> &args);
extern const char kSendUsage[];
int run_proxy(const std::vector<std::string> &args);
const char *proxy_usage();  // built with the fault rules' words
int run_status(const std::vector<std::string> &args);
extern const char kStatusUsage[];
int run_level(const std::vector<std::string> &args);
extern const char kLevelUsage[];

// Writes all of |text| to |fd| in as few writes as it takes, retrying after
// signals. False when the descriptor refuses (errno tells why).
bool write_all(int fd, std::string_view text);

// Reads all of |fd| until its end. Throws Failure naming |what| when the read
// fails or the input holds more than |limit| bytes.
std::vector<uint8_t> read_all(int fd, const std::string &what, size_t limit);

// |text| as an unsigned 32-bit number, decimal or hex after "0x"; nothing
// when it is not one.
std::optional<uint32_t> parse_u32(std::string_view text);

// |a| and |b| equal but for the case of ASCII letters.
bool same_name(std::string_view a, std::string_view b);

// |n| and the word for it: "1 record", "2 records".
std::string plural(size_t n, const char *one, const char *many);

}  // namespace kez::tool
