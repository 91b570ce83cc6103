// Client intake: everything a new connection sends before its 64-byte obfuscated init.
#pragma once

#include <optional>
#include <string>

#include "proxy/client_stream.hpp"
#include "proxy/handshake.hpp"

namespace corvane {

/// Every intake read has its own limit: a client that stalls before its init is dropped. Ten
/// seconds covers a slow mobile link's first round trips with room to spare.
inline constexpr std::chrono::steady_clock::duration INTAKE_READ_LIMIT = 10s;
/// A PROXY header line is about a hundred bytes; a longer "line" is not one.
inline constexpr size_t MAX_PROXY_LINE = 64 * 1024;

struct ClientInit {
  Init init{};
  std::string label;
};

/// Reads the client's init, after a PROXY protocol v1 line when `proxy_protocol` is on (its
/// source becomes the label). Returns nothing when the client left before sending it whole (the
/// matching debug line is logged). Throws TimeoutError when one read exceeds `read_limit`.
asio::awaitable<std::optional<ClientInit>> read_client_init(
    TcpClientStream& client, std::string label, bool proxy_protocol,
    std::chrono::steady_clock::duration read_limit = INTAKE_READ_LIMIT);

}  // namespace corvane
