// The fallback chain: ways to reach a DC when its WebSocket gateway cannot be used.
#pragma once

#include <string>

#include "relay/relay.hpp"
#include "session/run_context.hpp"

namespace corvane {

/// What a session hands to the chain.
struct FallbackSession {
  RunContext& run;
  ClientStream& client;
  const Init& relay_init;
  const std::string& label;
  int dc;
  bool is_media;
  CryptoCtx& ctx;
  MsgSplitter* splitter;
};

/// Tries the ways to the DC in order and relays the session over the first that connects:
/// the user's Cloudflare Workers (when some are configured and the DC has a default address),
/// the Cloudflare-proxied domains (when `fallback_cfproxy` is on), then plain TCP to the DC's
/// default address (when it has one). Returns false when none connected (nothing was read from
/// or written to the client then); true once one connected, however the relay ended. A failure
/// to send the relay init on an opened WebSocket propagates.
asio::awaitable<bool> do_fallback(FallbackSession session);

/// The Worker step: the Worker domains in a fresh random order, each asked of the Worker pool
/// first, else connected to with the request path for `fallback_dst` within 10 s. False when
/// every domain failed (each with a warning), or when none is configured.
asio::awaitable<bool> cfproxy_worker_fallback(FallbackSession session, const std::string& fallback_dst);

/// The proxied-domain step: "kws<dc>.<base>" for the base domains of the process-wide `balancer`, the DC's active
/// one first, each within 10 s. The base domain that connects becomes the DC's active one.
/// False when none connected.
asio::awaitable<bool> cfproxy_fallback(FallbackSession session);

/// Plain TCP to `dst`:`port` within 10 s, the relay init first, then the TCP relay. False (with
/// a warning) when the connection could not be made.
asio::awaitable<bool> tcp_fallback(FallbackSession session, const std::string& dst, uint16_t port);

}  // namespace corvane
