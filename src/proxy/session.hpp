// One client session, from the accepted connection to its close.
#pragma once

#include "proxy/aes.hpp"
#include "proxy/net.hpp"

namespace corvane {

/// Serves one accepted client: counts it, runs intake and validation, and closes the
/// connection on every path. Raises nothing: every failure ends in one log line.
/// `secret` holds the 16 secret bytes and must outlive the task.
asio::awaitable<void> handle_client(tcp::socket client, ByteView secret);

}  // namespace corvane
