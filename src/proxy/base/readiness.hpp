// Reading and sending on a non-blocking socket without waiting inside the kernel, so that a
// caller waits for readiness in its own frame, holding no buffer while it does.
#pragma once

#include <sys/uio.h>

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane {

/// Takes what `socket` holds now, up to `out.size()` bytes (not empty), in one recv(2) that
/// does not block: the count, 0 when the peer ended the stream, nullopt when nothing is waiting.
/// Throws std::system_error when the connection failed; a reset is raised, never taken for an
/// end.
///
/// Readers try this first and wait for readability (`async_wait(wait_read)`) only when it
/// answers nullopt: a busy connection then costs one system call per read and no readiness
/// check, and the buffer goes back before the wait. The callers wait in their own frame rather
/// than through a coroutine of this file: every idle session waits like this on both of its
/// connections, and each frame in that chain stays allocated for as long as it idles.
std::optional<size_t> receive_now(asio::ip::tcp::socket& socket, std::span<uint8_t> out);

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
