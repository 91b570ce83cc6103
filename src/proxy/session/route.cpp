#include "session/route.hpp"

#include "base/logging.hpp"
#include "build_settings.hpp"
#include "relay/relay.hpp"
#include "session/fallback.hpp"

namespace corvane {

namespace {

std::optional<MsgSplitter> make_splitter(const Init& relay_init, uint32_t proto) {
  try {
    return MsgSplitter(relay_init, proto);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What one session is about, fixed once its ciphers exist.
struct Route {
  RunContext& run;
  ClientStream& client;
  const std::string& label;
  int dc;
  bool is_media;
  const char* media_tag;
  std::string key;
  uint32_t proto;
  Init relay_init;
  CryptoCtx ctx;
};

// Built outside the session's coroutine, whose frame would otherwise keep room for each
// temporary of the construction for as long as the session lasts.
Route make_route(RunContext& run, ClientStream& client, const DecodedInit& decoded, ByteView secret,
                 const std::string& label) {
  const int dc = decoded.dc;
  const bool media = decoded.is_media;
  Init relay_init = generate_relay_init(decoded.tag, static_cast<int16_t>(media ? -dc : dc));
  return Route{run,
               client,
               label,
               dc,
               media,
               media ? " media" : "",
               dc_key(dc, media),
               proto_int_of(decoded.tag),
               relay_init,
               build_crypto_ctx(decoded.prekey_iv, secret, relay_init)};
}

asio::awaitable<bool> fall_back(Route& r) {
  auto splitter = make_splitter(r.relay_init, r.proto);
  co_return co_await do_fallback(
      {r.run, r.client, r.relay_init, r.label, r.dc, r.is_media, r.ctx, splitter ? &*splitter : nullptr});
}

// Connects to the gateway address under the gateway's Host but another TLS server name, for
// networks that block the gateway by the name it is asked for.
asio::awaitable<std::unique_ptr<RawWebSocket>> fronted_connect(const Route& r, const std::string& target,
                                                               const std::string& host_name) {
  co_return co_await RawWebSocket::connect(target, host_name, r.run.limits.ws_connect_timeout,
                                           r.run.settings.buffer_size, "/apiws", std::string(build::FRONTING_SNI_HOST));
}

// The WebSocket route of a session: the open connection, or none when the session must take the
// fallback chain. `tried` tells whether any connect was made (otherwise the routing memory sent
// the session straight to the fallback).
struct WsAttempt {
  std::unique_ptr<RawWebSocket> ws;
  bool tried = false;
};

// Why the session may not use the WebSocket route: logs the reason and returns true, or returns
// false when the gateway is worth a try.
bool skip_websocket(const Route& r, const std::string* target) {
  auto& log = logging::proxy();
  const auto& cfg = r.run.settings;
  const bool cf_configured = cfg.fallback_cfproxy || !cfg.cfproxy_worker_domains.empty();
  if (!target) {
    log.info("[{}] DC{} not in config -> fallback", r.label, r.dc);
  } else if (r.run.routing.blacklisted(r.key)) {
    log.info("[{}] DC{}{} WS blacklisted -> fallback", r.label, r.dc, r.media_tag);
  } else if (cf_configured && r.run.routing.ip_cooling(r.key, *target)) {
    log.info("[{}] DC{}{} WS connect to {} was timed out -> fallback", r.label, r.dc, r.media_tag, *target);
  } else {
    return false;
  }
  return true;
}

// One fronted connect; its outcome starts or ends the fronting period.
asio::awaitable<std::unique_ptr<RawWebSocket>> try_fronting(const Route& r, const std::string& target,
                                                            const std::string& name) {
  try {
    auto ws = co_await fronted_connect(r, target, name);
    ++r.run.stats.connections_fronting;
    r.run.routing.on_fronting_success();
    co_return ws;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    ++r.run.stats.ws_errors;
    logging::proxy().warn("[{}] DC{}{} fronting failed: {}", r.label, r.dc, r.media_tag, logging::describe(e));
    r.run.routing.on_fronting_failure();
  }
  co_return nullptr;
}

// Each of the DC's names in turn, until one opens or a connect times out. Records what the
// failures were like in `failure`.
asio::awaitable<std::unique_ptr<RawWebSocket>> connect_by_name(const Route& r, const std::string& target,
                                                               const std::array<std::string, 2>& names,
                                                               std::chrono::steady_clock::duration timeout,
                                                               WsFailure& failure) {
  auto& log = logging::proxy();
  for (const auto& name : names) {
    log.info("[{}] DC{}{} -> wss://{}/apiws via {}", r.label, r.dc, r.media_tag, name, target);
    try {
      co_return co_await RawWebSocket::connect(target, name, timeout, r.run.settings.buffer_size);
    } catch (const WsHandshakeError& e) {
      ++r.run.stats.ws_errors;
      if (e.is_redirect()) {
        failure.redirect_seen = true;
        log.warn("[{}] DC{}{} got {} from {} -> {}", r.label, r.dc, r.media_tag, e.status_code(), name,
                 logging::escaped(e.location().value_or("?"), logging::MAX_PEER_TEXT_SHOWN));
      } else {
        failure.all_redirects = false;
        log.warn("[{}] DC{}{} WS handshake: {}", r.label, r.dc, r.media_tag,
                 logging::escaped(e.status_line(), logging::MAX_PEER_TEXT_SHOWN));
      }
    } catch (const TimeoutError&) {
      ++r.run.stats.ws_errors;
      failure.timed_out = true;
      failure.all_redirects = false;
      log.warn("[{}] DC{}{} WS connect timed out via {}", r.label, r.dc, r.media_tag, name);
      co_return nullptr;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      ++r.run.stats.ws_errors;
      failure.all_redirects = false;
      log.warn("[{}] DC{}{} WS connect failed: {}", r.label, r.dc, r.media_tag, logging::describe(e));
    }
  }
  co_return nullptr;
}

// Opens the WebSocket: from the pool, by domain fronting during a fronting period, or under each
// of the DC's names in turn, with a fronted try when a gateway did not answer.
asio::awaitable<std::unique_ptr<RawWebSocket>> connect_websocket(const Route& r, const std::string& target,
                                                                 WsFailure& failure) {
  auto& log = logging::proxy();
  const auto names = ws_domains(r.dc, r.is_media);
  if (auto pooled = r.run.ws_pool.get(r.dc, r.is_media, target, names)) {
    log.info("[{}] DC{}{} -> pool hit via {}", r.label, r.dc, r.media_tag, target);
    co_return pooled;
  }
  if (r.run.routing.fronting_active()) {
    log.info("[{}] DC{}{} -> fronting / Host {}", r.label, r.dc, r.media_tag, names[0]);
    auto ws = co_await try_fronting(r, target, names[0]);
    if (!ws) failure.all_redirects = false;
    co_return ws;
  }
  const auto timeout = r.run.routing.dc_cooling(r.key) ? r.run.limits.ws_fail_timeout : r.run.limits.ws_connect_timeout;
  auto ws = co_await connect_by_name(r, target, names, timeout, failure);
  // A gateway that does not answer may be blocked by address only: try it under another name.
  if (!ws && failure.timed_out) {
    log.info("[{}] DC{}{} -> fronting fallback (Host {})", r.label, r.dc, r.media_tag, names[0]);
    ws = co_await try_fronting(r, target, names[0]);
    if (ws)
      log.info("[{}] DC{}{} fronting OK for {}s", r.label, r.dc, r.media_tag,
               static_cast<int>(FRONTING_COOLDOWN.count()));
  }
  co_return ws;
}

// What a failed attempt teaches the routing memory, with the line that says so.
void learn_from_failure(const Route& r, const std::string& target, const WsFailure& failure) {
  auto verdict = r.run.routing.on_failure(r.key, target, failure);
  if (verdict == WsVerdict::blacklisted)
    logging::proxy().warn("[{}] DC{}{} blacklisted for WS (all 302)", r.label, r.dc, r.media_tag);
  else if (!failure.redirect_seen)
    logging::proxy().info("[{}] DC{}{} WS cooldown for {}s", r.label, r.dc, r.media_tag,
                          static_cast<int>(DC_FAIL_COOLDOWN.count()));
}

// The WebSocket route: skipped, or connected, and either way the routing memory learns from it.
asio::awaitable<WsAttempt> attempt_websocket(Route& r) {
  const auto& redirects = r.run.settings.dc_redirects;
  auto target_entry = redirects.find(r.dc);
  const std::string* target = target_entry == redirects.end() ? nullptr : &target_entry->second;
  if (skip_websocket(r, target)) co_return WsAttempt{};

  const std::string ip = *target;
  WsFailure failure;
  auto ws = co_await connect_websocket(r, ip, failure);
  if (ws) {
    r.run.routing.on_success(r.key, ip);
    ++r.run.stats.connections_ws;
    co_return WsAttempt{std::move(ws), true};
  }
  learn_from_failure(r, ip, failure);
  co_return WsAttempt{nullptr, true};
}

}  // namespace

asio::awaitable<void> route_session(RunContext& run, ClientStream& client, const DecodedInit& decoded, ByteView secret,
                                    const std::string& label) {
  Route r = make_route(run, client, decoded, secret, label);
  const int dc = r.dc;
  const bool media = r.is_media;

  // The attempt runs in a frame of its own, freed before the relay starts: this one stays
  // allocated for the whole session.
  auto attempt = co_await attempt_websocket(r);
  if (attempt.ws) {
    auto splitter = make_splitter(r.relay_init, r.proto);
    if (splitter) logging::proxy().debug("[{}] MsgSplitter activated for proto 0x{:08X}", label, r.proto);
    co_await attempt.ws->send(r.relay_init);
    co_await bridge_ws_reencrypt(client, *attempt.ws, label, r.ctx, run.stats, dc, media,
                                 splitter ? &*splitter : nullptr);
  } else if (!attempt.tried) {
    if (!co_await fall_back(r)) logging::proxy().warn("[{}] DC{}{} no fallback available", label, dc, r.media_tag);
  } else if (co_await fall_back(r)) {
    logging::proxy().info("[{}] DC{}{} fallback closed", label, dc, r.media_tag);
  }
}

}  // namespace corvane
