// Choosing a validated session's way to Telegram and carrying it there.
#pragma once

#include <string>

#include "proxy/client_stream.hpp"
#include "proxy/handshake.hpp"

namespace corvane {

/// How long a gateway IP is avoided after a connect timeout.
inline constexpr double IP_FAIL_COOLDOWN = 3600.0;
/// How long a DC key connects with the short timeout after a failed WebSocket attempt.
inline constexpr double DC_FAIL_COOLDOWN = 60.0;
/// Connect timeout while the DC key cools down: a gateway that just failed gets less patience.
inline constexpr auto WS_FAIL_TIMEOUT = 2s;
inline constexpr auto WS_CONNECT_TIMEOUT = 5s;
/// How long sessions keep using domain fronting after a fronted connect worked.
inline constexpr double FRONTING_COOLDOWN = 1800.0;

/// Builds the relay init and the ciphers, picks the route (WebSocket to the DC's gateway, or the
/// fallback chain) using and updating the routing memory, and relays until the session ends.
/// Errors other than failed connect attempts propagate to the session's boundary.
asio::awaitable<void> route_session(ClientStream& client, const ClientHello& hello, ByteView secret,
                                    const std::string& label);

}  // namespace corvane
