// The loopback peer's owner read from the socket table as text, as
// kez::peer_owner::owner_of does where no netlink query can be made: for the
// tests, which show that both ways give the same answers. Not exported.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "kez/status.hpp"

namespace kez::peer_owner::detail {

result<uid_t> owner_from_table_text(int fd, std::chrono::milliseconds bound) noexcept;

}  // namespace kez::peer_owner::detail
