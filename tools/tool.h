// Shared pieces of the kez command-line tool.
#pragma once

#include <cstddef>
#include <cstdint>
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

int run_log(const std::vector<std::string> &args);
int run_decode(const std::vector<std::string> &args);
int run_demo(const std::vector<std::string> &args);
int run_listen(const std::vector<std::string> &args);
int run_send(const std::vector<std::string> &args);

// The usage texts of the subcommands that keep theirs beside their code.
extern const char *const kListenUsage;
extern const char *const kSendUsage;

// Writes all of |text| to |fd| in as few writes as it takes, retrying after
// signals. False when the descriptor refuses (errno tells why).
bool write_all(int fd, std::string_view text);

// Reads all of |fd| until its end. Throws Failure naming |what| when the read
// fails or the input holds more than |limit| bytes.
std::vector<uint8_t> read_all(int fd, const std::string &what, size_t limit);

}  // namespace kez::tool
