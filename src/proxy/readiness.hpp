// Waiting for a socket to become readable without holding a buffer.
#pragma once

#include <asio.hpp>

namespace corvane {

/// True when a read on `socket` would not block now: bytes are waiting, the peer ended the
/// stream, or an error waits to be read. Check it before an async_wait for readability: the
/// reactor is edge-triggered, so data (or a FIN) that arrived while nobody waited would never
/// wake a bare wait.
///
/// The callers wait in their own frame (`if (!readable_now(s)) co_await s.async_wait(...)`)
/// rather than through a coroutine of this file: every idle session waits like this on both of
/// its connections, and each frame in that chain stays allocated for as long as it idles.
bool readable_now(asio::ip::tcp::socket& socket);

}  // namespace corvane
