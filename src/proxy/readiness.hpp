// Waiting for a socket to become readable without holding a buffer.
#pragma once

#include <asio.hpp>

namespace corvane {

/// Returns once a read on `socket` would not block: bytes are waiting or the peer ended the
/// stream. A bare async_wait is not enough on its own: the reactor is edge-triggered, so data
/// (or a FIN) that arrived while nobody waited would never wake it. A non-blocking peek first
/// catches that case.
asio::awaitable<void> wait_readable(asio::ip::tcp::socket& socket);

}  // namespace corvane
