// Client intake: everything a new connection sends before its 64-byte obfuscated init.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/stats.hpp"
#include "client/client_stream.hpp"
#include "client/fake_tls_stream.hpp"
#include "client/replay_cache.hpp"
#include "protocol/handshake.hpp"

namespace corvane {

/// Every intake read has its own limit: a client that stalls before its init is dropped. Ten
/// seconds covers a slow mobile link's first round trips with room to spare.
inline constexpr std::chrono::steady_clock::duration INTAKE_READ_LIMIT = 10s;

struct ClientInit {
  Init init{};
  std::string label;
  /// Set when the client opened with a verified fake-TLS hello: the rest of the session reads
  /// and writes through it (it wraps the connection passed to read_client_init).
  std::unique_ptr<FakeTlsStream> tls;
};

/// Fake-TLS intake: on when `domain`, the masking domain, is not empty. `secret` holds the 16
/// secret bytes and must outlive the intake.
struct FakeTlsMode {
  ByteView secret;
  std::string domain;
  /// Where a connection relayed to the masking site is counted; needed when `domain` is set.
  Stats* stats = nullptr;
  /// The randoms of the run's accepted hellos, and the clock hellos are checked against; without
  /// it a hello is checked against the system clock and may be used again.
  ReplayCache* replays = nullptr;
};

/// Reads the client's init, after a PROXY protocol v1 line when `proxy_protocol` is on (its
/// source becomes the label when it is a valid address and port; a line longer than the
/// protocol allows ends the connection). In fake-TLS mode the connection must open with a TLS hello signed
/// with the secret: it is answered and the init is read from inside the TLS records; a hello
/// that fails the check, or whose random an accepted hello already carried, is relayed to the masking domain's site,
/// and any other first byte gets an HTTP redirect to that site. Returns nothing when the client left before sending its
/// init whole, or was answered or turned away here (the matching debug line is logged). Throws TimeoutError when one
/// read exceeds `read_limit`.
asio::awaitable<std::optional<ClientInit>> read_client_init(
    TcpClientStream& client, std::string label, bool proxy_protocol,
    std::chrono::steady_clock::duration read_limit = INTAKE_READ_LIMIT, FakeTlsMode fake_tls = {});

/// The whole answer to a non-TLS first byte in fake-TLS mode.
std::string masking_redirect(std::string_view domain);

}  // namespace corvane
