// Choosing a validated session's way to Telegram and carrying it there.
#pragma once

#include <string>

#include "client/client_stream.hpp"
#include "protocol/handshake.hpp"
#include "session/run_context.hpp"

namespace corvane {

/// Builds the relay init and the ciphers, picks the route (WebSocket to the DC's gateway, or the
/// fallback chain) using and updating the run's routing memory, and relays until the session
/// ends. Errors other than failed connect attempts propagate to the session's boundary.
asio::awaitable<void> route_session(RunContext& run, ClientStream& client, const DecodedInit& decoded, ByteView secret,
                                    const std::string& label);

}  // namespace corvane
