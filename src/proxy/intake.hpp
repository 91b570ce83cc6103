// Client intake: everything a new connection sends before its 64-byte obfuscated init.
#pragma once

#include <optional>
#include <string>

#include "proxy/handshake.hpp"
#include "proxy/net.hpp"

namespace corvane {

/// Every intake read has its own limit: a client that stalls before its init is dropped. Ten
/// seconds covers a slow mobile link's first round trips with room to spare.
inline constexpr std::chrono::steady_clock::duration INTAKE_READ_LIMIT = 10s;

struct ClientInit {
  Init init{};
  std::string label;
};

/// Reads the client's init. Returns nothing when the client left before sending it whole (the
/// matching debug line is logged). Throws TimeoutError when one read exceeds `read_limit`.
asio::awaitable<std::optional<ClientInit>> read_client_init(
    tcp::socket& client, std::string label, std::chrono::steady_clock::duration read_limit = INTAKE_READ_LIMIT);

}  // namespace corvane
