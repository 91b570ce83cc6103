#include "proxy/route.hpp"

#include "build_settings.hpp"
#include "proxy/bridge.hpp"
#include "proxy/config.hpp"
#include "proxy/fallback.hpp"
#include "proxy/logging.hpp"
#include "proxy/routing.hpp"
#include "proxy/stats.hpp"
#include "proxy/ws_pool.hpp"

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
  ClientStream& client;
  const std::string& label;
  int dc;
  bool is_media;
  const char* media_tag;
  std::string key;
  uint32_t proto;
  Init relay_init;
  CryptoCtx ctx;
  double now;
};

// Built outside the session's coroutine, whose frame would otherwise keep room for each
// temporary of the construction for as long as the session lasts.
Route make_route(ClientStream& client, const ClientHello& hello, ByteView secret, const std::string& label) {
  const int dc = hello.dc;
  const bool media = hello.is_media;
  Init relay_init = generate_relay_init(hello.tag, static_cast<int16_t>(media ? -dc : dc));
  return Route{client,
               label,
               dc,
               media,
               media ? " media" : "",
               dc_key(dc, media),
               proto_int_of(hello.tag),
               relay_init,
               build_crypto_ctx(hello.prekey_iv, secret, relay_init),
               monotonic_seconds()};
}

asio::awaitable<bool> fall_back(Route& r) {
  auto splitter = make_splitter(r.relay_init, r.proto);
  co_return co_await do_fallback(
      {r.client, r.relay_init, r.label, r.dc, r.is_media, r.ctx, splitter ? &*splitter : nullptr});
}

// Pool refills follow the fronting period too.
void set_fronting_until(double deadline) {
  routing.fronting_until = deadline;
  ws_pool.fronting_until = deadline;
}

// Connects to the gateway address under the gateway's Host but another TLS server name, for
// networks that block the gateway by the name it is asked for.
asio::awaitable<std::unique_ptr<RawWebSocket>> fronted_connect(const std::string& target, const std::string& host_name) {
  co_return co_await RawWebSocket::connect(target, host_name, WS_CONNECT_TIMEOUT, "/apiws",
                                           std::string(build::FRONTING_SNI_HOST));
}

// The WebSocket route of a session: the open connection, or none when the session must take the
// fallback chain. `tried` tells whether any connect was made (otherwise the routing memory sent
// the session straight to the fallback).
struct WsAttempt {
  std::unique_ptr<RawWebSocket> ws;
  bool tried = false;
};

// Picks the gateway and connects to it, from the pool, by domain fronting, or under each of the
// DC's names in turn, updating the routing memory on success and on failure.
asio::awaitable<WsAttempt> attempt_websocket(Route& r) {
  auto& log = logging::proxy();
  const auto& label = r.label;
  const int dc = r.dc;
  const bool media = r.is_media;
  const auto& cfg = proxy_config;
  const bool cf_configured = cfg.fallback_cfproxy || !cfg.cfproxy_worker_domains.empty();
  auto target_entry = cfg.dc_redirects.find(dc);
  auto deadline = [&](const std::map<std::string, double>& table, const std::string& k) {
    auto it = table.find(k);
    return it == table.end() ? 0.0 : it->second;
  };

  // Sessions that cannot use the WebSocket route go straight to the fallback chain.
  bool direct_fallback = true;
  if (target_entry == cfg.dc_redirects.end())
    log.info("[{}] DC{} not in config -> fallback", label, dc);
  else if (routing.ws_blacklist.count(r.key))
    log.info("[{}] DC{}{} WS blacklisted -> fallback", label, dc, r.media_tag);
  else if (r.now < deadline(routing.ip_fail_until, target_entry->second) && cf_configured)
    log.info("[{}] DC{}{} WS connect to {} was timed out -> fallback", label, dc, r.media_tag, target_entry->second);
  else
    direct_fallback = false;
  if (direct_fallback) co_return WsAttempt{};

  const std::string target = target_entry->second;
  const auto timeout = r.now < deadline(routing.dc_fail_until, r.key) ? std::chrono::steady_clock::duration(WS_FAIL_TIMEOUT)
                                                                       : std::chrono::steady_clock::duration(WS_CONNECT_TIMEOUT);
  const bool fronting_active = r.now < routing.fronting_until;
  const auto names = ws_domains(dc, media);
  bool redirect_seen = false, timed_out = false, all_redirects = true;
  std::unique_ptr<RawWebSocket> ws = ws_pool.get(dc, media, target, names);

  if (ws) {
    log.info("[{}] DC{}{} -> pool hit via {}", label, dc, r.media_tag, target);
  } else if (fronting_active) {
    log.info("[{}] DC{}{} -> fronting / Host {}", label, dc, r.media_tag, names[0]);
    try {
      ws = co_await fronted_connect(target, names[0]);
      ++stats.connections_fronting;
      set_fronting_until(r.now + FRONTING_COOLDOWN);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      ++stats.ws_errors;
      all_redirects = false;
      log.warn("[{}] DC{}{} fronting failed: {}", label, dc, r.media_tag, logging::describe(e));
      set_fronting_until(0);
    }
  } else {
    for (const auto& name : names) {
      log.info("[{}] DC{}{} -> wss://{}/apiws via {}", label, dc, r.media_tag, name, target);
      try {
        ws = co_await RawWebSocket::connect(target, name, timeout);
        break;
      } catch (const WsHandshakeError& e) {
        ++stats.ws_errors;
        if (e.is_redirect()) {
          redirect_seen = true;
          log.warn("[{}] DC{}{} got {} from {} -> {}", label, dc, r.media_tag, e.status_code(), name,
                   logging::escaped(e.location().value_or("?"), logging::MAX_PEER_TEXT_SHOWN));
        } else {
          all_redirects = false;
          log.warn("[{}] DC{}{} WS handshake: {}", label, dc, r.media_tag,
                   logging::escaped(e.status_line(), logging::MAX_PEER_TEXT_SHOWN));
        }
      } catch (const TimeoutError&) {
        ++stats.ws_errors;
        timed_out = true;
        all_redirects = false;
        log.warn("[{}] DC{}{} WS connect timed out via {}", label, dc, r.media_tag, name);
        break;
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        ++stats.ws_errors;
        all_redirects = false;
        log.warn("[{}] DC{}{} WS connect failed: {}", label, dc, r.media_tag, logging::describe(e));
      }
    }
  }

  // A gateway that does not answer may be blocked by address only: try it under another name.
  if (!ws && timed_out && !fronting_active) {
    log.info("[{}] DC{}{} -> fronting fallback (Host {})", label, dc, r.media_tag, names[0]);
    try {
      ws = co_await fronted_connect(target, names[0]);
      set_fronting_until(r.now + FRONTING_COOLDOWN);
      ++stats.connections_fronting;
      log.info("[{}] DC{}{} fronting OK for {}s", label, dc, r.media_tag, static_cast<int>(FRONTING_COOLDOWN));
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      ++stats.ws_errors;
      log.warn("[{}] DC{}{} fronting failed: {}", label, dc, r.media_tag, logging::describe(e));
    }
  }

  if (ws) {
    routing.dc_fail_until.erase(r.key);
    routing.ip_fail_until.erase(target);
    ++stats.connections_ws;
    co_return WsAttempt{std::move(ws), true};
  }

  if (timed_out) routing.ip_fail_until[target] = r.now + IP_FAIL_COOLDOWN;
  if (redirect_seen && all_redirects) {
    routing.ws_blacklist.insert(r.key);
    log.warn("[{}] DC{}{} blacklisted for WS (all 302)", label, dc, r.media_tag);
  } else if (redirect_seen) {
    routing.dc_fail_until[r.key] = r.now + DC_FAIL_COOLDOWN;
  } else {
    routing.dc_fail_until[r.key] = r.now + DC_FAIL_COOLDOWN;
    log.info("[{}] DC{}{} WS cooldown for {}s", label, dc, r.media_tag, static_cast<int>(DC_FAIL_COOLDOWN));
  }
  co_return WsAttempt{nullptr, true};
}

}  // namespace

asio::awaitable<void> route_session(ClientStream& client, const ClientHello& hello, ByteView secret,
                                    const std::string& label) {
  Route r = make_route(client, hello, secret, label);
  const int dc = r.dc;
  const bool media = r.is_media;

  // The attempt runs in a frame of its own, freed before the relay starts: this one stays
  // allocated for the whole session.
  auto attempt = co_await attempt_websocket(r);
  if (attempt.ws) {
    auto splitter = make_splitter(r.relay_init, r.proto);
    if (splitter) logging::proxy().debug("[{}] MsgSplitter activated for proto 0x{:08X}", label, r.proto);
    co_await attempt.ws->send(r.relay_init);
    co_await bridge_ws_reencrypt(client, *attempt.ws, label, r.ctx, dc, media, splitter ? &*splitter : nullptr);
  } else if (!attempt.tried) {
    if (!co_await fall_back(r)) logging::proxy().warn("[{}] DC{}{} no fallback available", label, dc, r.media_tag);
  } else if (co_await fall_back(r)) {
    logging::proxy().info("[{}] DC{}{} fallback closed", label, dc, r.media_tag);
  }
}

}  // namespace corvane
