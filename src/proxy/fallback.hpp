// The fallback chain: ways to reach a DC when its WebSocket gateway cannot be used.
#pragma once

#include <string>

#include "proxy/bridge.hpp"

namespace corvane {

/// What a session hands to the chain.
struct FallbackSession {
  ClientStream& client;
  const Init& relay_init;
  const std::string& label;
  int dc;
  bool is_media;
  CryptoCtx& ctx;
  MsgSplitter* splitter;
};

/// Tries the ways to the DC in order and relays the session over the first that connects.
/// Returns false when none connected (nothing was read from or written to the client then);
/// true once one connected, however the relay ended.
asio::awaitable<bool> do_fallback(FallbackSession session);

/// Plain TCP to `dst`:`port` within 10 s, the relay init first, then the TCP relay. False (with
/// a warning) when the connection could not be made.
asio::awaitable<bool> tcp_fallback(ClientStream& client, const std::string& dst, uint16_t port, const Init& relay_init,
                                   const std::string& label, CryptoCtx& ctx);

}  // namespace corvane
