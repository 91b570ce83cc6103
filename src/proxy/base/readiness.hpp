// Waiting for a socket to become readable without holding a buffer, and sending on a
// non-blocking socket without waiting inside the kernel.
#pragma once

#include <sys/uio.h>

#include <asio.hpp>
#include <cstdint>
#include <span>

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

/// An awaitable that completes at once. A wait that is either this or another awaitable can be
/// a plain function returning one of the two rather than a coroutine awaiting it: an idle session
/// then holds no frame of that function while it waits.
asio::awaitable<void> ready_now();

/// Hands as much of `data` (not empty) to the kernel as the socket's buffer takes now, in one
/// send(2) that neither blocks nor raises SIGPIPE; returns how much it took, 0 when the buffer
/// is full. Throws std::system_error when the connection failed.
///
/// Callers loop in their own frame, as for reads: send what goes, and wait for writability
/// (`async_wait(wait_write)`) when nothing did. Sending directly rather than through
/// asio::async_write keeps a large write to as few system calls as the buffer allows.
size_t send_now(asio::ip::tcp::socket& socket, std::span<const uint8_t> data);

/// The same for pieces gathered in one sendmsg(2): returns how many bytes of them, in order,
/// the kernel took; the caller drops those from the front of `pieces` (see `drop_sent`).
size_t send_now(asio::ip::tcp::socket& socket, std::span<const iovec> pieces);

/// Drops the first `n` bytes from `pieces`: whole pieces from the front, then part of the next.
std::span<iovec> drop_sent(std::span<iovec> pieces, size_t n);

}  // namespace corvane
