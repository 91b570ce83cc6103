#include "session/route.hpp"

#include <algorithm>

#include "base/logging.hpp"
#include "base/staggered_race.hpp"
#include "build_settings.hpp"
#include "protocol/transport.hpp"
#include "relay/relay.hpp"
#include "session/fallback.hpp"
#include "upstream/balancer.hpp"

namespace corvane {

namespace {

std::optional<MsgSplitter> make_splitter(const Init& relay_init, uint32_t proto, SplitterBudget& budget) {
  try {
    return MsgSplitter(relay_init, proto, &budget);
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

// Connects to the gateway address under the gateway's Host but another TLS server name, for
// networks that block the gateway by the name it is asked for.
asio::awaitable<std::unique_ptr<RawWebSocket>> fronted_connect(const Route& r, const std::string& target,
                                                               const std::string& host_name) {
  co_return co_await RawWebSocket::connect(target, host_name, r.run.limits.ws_connect_timeout,
                                           r.run.settings.buffer_size, "/apiws", std::string(build::FRONTING_SNI_HOST));
}

// Why the session may not use the WebSocket route at all: logs the reason and returns true, or
// returns false when the gateway is a candidate.
bool skip_websocket(const Route& r, const std::string* target) {
  auto& log = logging::proxy();
  if (!target) {
    log.info("[{}] DC{} not in config -> fallback", r.label, r.dc);
  } else if (r.run.routing.blacklisted(r.key)) {
    log.info("[{}] DC{}{} WS blacklisted -> fallback", r.label, r.dc, r.media_tag);
  } else {
    return false;
  }
  return true;
}

void note_failure(WsFailure& failure, const std::exception& error) {
  failure.kind = classify_failure(error, failure.status);
  failure.detail = logging::describe(error);
}

// One fronted connect; its outcome starts or ends the fronting period.
asio::awaitable<std::unique_ptr<RawWebSocket>> try_fronting(const Route& r, const std::string& target,
                                                            const std::string& name, WsFailure& failure) {
  try {
    auto ws = co_await fronted_connect(r, target, name);
    ++r.run.stats.connections_fronting;
    r.run.routing.on_fronting_success();
    co_return ws;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    ++r.run.stats.ws_errors;
    note_failure(failure, e);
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
      note_failure(failure, e);
      if (e.is_redirect()) {
        failure.redirect_seen = true;
        log.warn("[{}] DC{}{} got {} from {} -> {}", r.label, r.dc, r.media_tag, e.status_code(), name,
                 logging::escaped(e.location().value_or("?"), logging::MAX_PEER_TEXT_SHOWN));
      } else {
        failure.all_redirects = false;
        log.warn("[{}] DC{}{} WS handshake: {}", r.label, r.dc, r.media_tag,
                 logging::escaped(e.status_line(), logging::MAX_PEER_TEXT_SHOWN));
      }
    } catch (const TimeoutError& e) {
      ++r.run.stats.ws_errors;
      note_failure(failure, e);
      failure.timed_out = true;
      failure.all_redirects = false;
      log.warn("[{}] DC{}{} WS connect timed out via {}", r.label, r.dc, r.media_tag, name);
      co_return nullptr;
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      ++r.run.stats.ws_errors;
      note_failure(failure, e);
      failure.all_redirects = false;
      log.warn("[{}] DC{}{} WS connect failed: {}", r.label, r.dc, r.media_tag, logging::describe(e));
    }
  }
  co_return nullptr;
}

// An idle pooled WebSocket to the gateway, if the pool has one.
asio::awaitable<std::unique_ptr<RawWebSocket>> pooled_websocket(const Route& r, std::string target) {
  auto pooled = co_await r.run.ws_pool.get(r.dc, r.is_media, target, ws_domains(r.dc, r.is_media));
  if (pooled) logging::proxy().info("[{}] DC{}{} -> pool hit via {}", r.label, r.dc, r.media_tag, target);
  co_return pooled;
}

// Opens the WebSocket: from the pool (unless it was asked already), by domain fronting during a
// fronting period, or under each of the DC's names in turn, with a fronted try when a gateway did
// not answer.
asio::awaitable<std::unique_ptr<RawWebSocket>> connect_websocket(const Route& r, const std::string& target,
                                                                 WsFailure& failure, bool ask_pool, bool& pooled) {
  auto& log = logging::proxy();
  const auto names = ws_domains(r.dc, r.is_media);
  if (ask_pool) {
    if (auto ws = co_await pooled_websocket(r, target)) {
      pooled = true;
      co_return ws;
    }
  }
  if (r.run.routing.fronting_active()) {
    log.info("[{}] DC{}{} -> fronting / Host {}", r.label, r.dc, r.media_tag, names[0]);
    auto ws = co_await try_fronting(r, target, names[0], failure);
    if (!ws) failure.all_redirects = false;
    co_return ws;
  }
  const auto timeout = r.run.routing.dc_cooling(r.key) ? r.run.limits.ws_fail_timeout : r.run.limits.ws_connect_timeout;
  auto ws = co_await connect_by_name(r, target, names, timeout, failure);
  // A gateway that does not answer may be blocked by address only: try it under another name.
  if (!ws && failure.timed_out) {
    log.info("[{}] DC{}{} -> fronting fallback (Host {})", r.label, r.dc, r.media_tag, names[0]);
    ws = co_await try_fronting(r, target, names[0], failure);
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

// The gateway candidate: exactly the WebSocket route of the session (pool, fronting, each name),
// and what its outcome teaches the routing memory.
asio::awaitable<std::optional<Upstream>> attempt_gateway(Route& r, const RouteId& route, bool ask_pool) {
  const std::string& ip = route.name;
  WsFailure failure;
  std::unique_ptr<RawWebSocket> ws;
  bool pooled = false;
  try {
    ws = co_await connect_websocket(r, ip, failure, ask_pool, pooled);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) r.run.routing.route_lost(route, r.dc);
    throw;
  }
  if (ws) {
    r.run.routing.on_success(r.key, ip);
    note_route_success(r.run, route, r.dc);
    co_return Upstream{std::move(ws), nullptr, pooled};
  }
  learn_from_failure(r, ip, failure);
  note_route_failure(r.run, route, r.dc, failure.kind, failure.status, failure.detail, false);
  co_return std::nullopt;
}

// One way to the DC on a session's list.
struct Candidate {
  RouteId route;
  std::string base;  // the base domain of a proxied name
  bool cooling = false;
};

// A session walks at most this many proxied domains that do not cool (and notes at most as many
// that do): with a pool of hundreds of names, more would only delay TCP.
constexpr size_t CF_PROXY_PER_SESSION = 4;

// The session's candidates in the order of preference: gateway, Workers (in a fresh order per
// session, which spreads the load and keeps one broken Worker from being first for everybody),
// proxied domains (the DC's active one first), TCP. Every one is noted as wanted by the key.
std::vector<Candidate> list_candidates(Route& r) {
  const auto& cfg = r.run.settings;
  auto& routing = r.run.routing;
  std::vector<Candidate> list;

  auto target_entry = cfg.dc_redirects.find(r.dc);
  const std::string* target = target_entry == cfg.dc_redirects.end() ? nullptr : &target_entry->second;
  if (!skip_websocket(r, target)) {
    const bool cf_configured = cfg.fallback_cfproxy || !cfg.cfproxy_worker_domains.empty();
    // Without a Cloudflare route a timed-out address is still the best there is.
    list.push_back({{RouteKind::gateway, r.key, *target}, "", cf_configured && routing.ip_cooling(r.key, *target)});
  }
  const auto default_ip = dc_default_ip(r.dc);
  if (default_ip && !cfg.cfproxy_worker_domains.empty()) {
    auto workers = cfg.cfproxy_worker_domains;
    std::shuffle(workers.begin(), workers.end(), thread_rng());
    for (const auto& domain : workers) {
      auto route = worker_route(domain);
      const bool cooling = routing.route_cooling(route);
      list.push_back({std::move(route), "", cooling});
    }
  }
  if (cfg.fallback_cfproxy) {
    size_t live = 0, cooling = 0;
    for (const auto& base : balancer.get_domains_for_dc(r.dc)) {
      auto route = cfproxy_route(r.dc, base);
      const bool cools = routing.route_cooling(route);
      if (cools) {
        if (cooling == CF_PROXY_PER_SESSION) continue;
        ++cooling;
      }
      list.push_back({std::move(route), base, cools});
      if (!cools && ++live == CF_PROXY_PER_SESSION) break;
    }
  }
  if (default_ip) {
    auto route = tcp_route(std::string(*default_ip), 443);
    const bool cooling = routing.route_cooling(route);
    list.push_back({std::move(route), "", cooling});
  }
  for (const auto& c : list) routing.route_wanted(r.key, c.route, r.dc);
  return list;
}

// The candidates a session tries, in the order it starts them: those that cool are left out
// (every one when all cool: memory alone never refuses a client), and the route the key's last
// session took goes first, ahead of better ones that failed or lost since their last success:
// the background probe brings those back.
std::vector<Candidate> order_candidates(Route& r, std::vector<Candidate> list) {
  auto& log = logging::proxy();
  const bool all_cooling = std::all_of(list.begin(), list.end(), [](const Candidate& c) { return c.cooling; });
  std::vector<Candidate> live;
  for (auto& c : list) {
    if (c.cooling && !all_cooling) {
      if (c.route.kind == RouteKind::gateway)
        log.info("[{}] DC{}{} WS connect to {} was timed out -> fallback", r.label, r.dc, r.media_tag, c.route.name);
      else
        log.debug("[{}] DC{}{} skips {}: cooling down", r.label, r.dc, r.media_tag, route_text(c.route));
      continue;
    }
    live.push_back(std::move(c));
  }
  if (all_cooling && !live.empty())
    log.debug("[{}] DC{}{} every route cools down: trying them anyway", r.label, r.dc, r.media_tag);

  const auto in_use = r.run.routing.route_in_use(r.key);
  if (!in_use) return live;
  auto remembered = std::find_if(live.begin(), live.end(), [&](const Candidate& c) { return c.route == *in_use; });
  if (remembered == live.end()) return live;
  const auto& routes = r.run.routing.routes();
  // Better routes proven since their last failure stay ahead of the remembered one.
  std::stable_partition(live.begin(), remembered, [&](const Candidate& c) {
    const auto* record = routes.find(c.route);
    return record && record->last == RouteOutcome::success;
  });
  auto first_unproven = std::find_if(live.begin(), remembered, [&](const Candidate& c) {
    const auto* record = routes.find(c.route);
    return !(record && record->last == RouteOutcome::success);
  });
  std::rotate(first_unproven, remembered, remembered + 1);
  return live;
}

// What a session's route search found: kept for the whole session, so only what the relay needs.
struct StartOver {
  RouteId route;
  UnansweredReplay replay;
};

struct Found {
  std::optional<Upstream> upstream;
  RouteKind kind = RouteKind::gateway;
  bool gateway_tried = false;  // the gateway was one of the candidates started
  // For a connection taken from a pool, which may have died unnoticed: what starting the session
  // over on a fresh one takes. On the heap, so that the other sessions' frames do not grow.
  std::unique_ptr<StartOver> start_over;
};

// Shared by the attempts of one search.
struct SearchState {
  bool gateway_tried = false;
  bool cfproxy_announced = false;
  bool first_pool_asked = false;  // the first candidate's pool missed before the race began
};

asio::awaitable<std::optional<Upstream>> attempt(Route& r, SearchState& state, const Candidate& c, bool first) {
  auto& log = logging::proxy();
  const RouteSession s{r.run, r.label, r.dc, r.is_media, r.key};
  const std::string address(dc_default_ip(r.dc).value_or(""));
  switch (c.route.kind) {
    case RouteKind::gateway:
      state.gateway_tried = true;
      co_return co_await attempt_gateway(r, c.route, !(first && state.first_pool_asked));
    case RouteKind::worker:
      co_return co_await connect_worker(s, c.route.name, address, !(first && state.first_pool_asked));
    case RouteKind::cfproxy:
      if (!state.cfproxy_announced) {
        state.cfproxy_announced = true;
        log.info("[{}] DC{}{} -> trying CF proxy", r.label, r.dc, r.media_tag);
      }
      co_return co_await connect_cfproxy(s, c.base);
    case RouteKind::dc_tcp:
      log.info("[{}] DC{}{} -> TCP fallback to {}:443", r.label, r.dc, r.media_tag, address);
      co_return co_await connect_tcp(s, address, 443);
  }
  co_return std::nullopt;
}

// The books of the route that carries the session.
void count_winner(Route& r, const Candidate& winner) {
  auto& stats = r.run.stats;
  r.run.routing.route_won(r.key, winner.route);
  switch (winner.route.kind) {
    case RouteKind::gateway:
      ++stats.connections_ws;
      break;
    case RouteKind::cfproxy:
      // Later sessions of this DC start with the domain that just worked.
      if (balancer.update_domain_for_dc(r.dc, winner.base))
        logging::proxy().info("[{}] Switched active CF domain", r.label);
      ++stats.connections_cfproxy;
      break;
    case RouteKind::worker:
      ++stats.connections_cfproxy;
      break;
    case RouteKind::dc_tcp:
      ++stats.connections_tcp_fallback;
      break;
  }
}

// The first candidate's idle pooled connection, taken before any race: a pool hit starts the
// relay at once, ahead of whatever the pool's refill puts on the loop (a fresh hit completes
// without suspending; only the pool's check of a connection idle for a while waits).
asio::awaitable<std::optional<Upstream>> pooled_first(Route& r, SearchState& state, const Candidate& first) {
  std::unique_ptr<RawWebSocket> ws;
  if (first.route.kind == RouteKind::gateway) {
    state.gateway_tried = true;
    ws = co_await pooled_websocket(r, first.route.name);
    if (ws) r.run.routing.on_success(r.key, first.route.name);
  } else if (first.route.kind == RouteKind::worker) {
    const RouteSession s{r.run, r.label, r.dc, r.is_media, r.key};
    std::string dst(dc_default_ip(r.dc).value_or(""));
    ws = co_await pooled_worker(s, first.route.name, std::move(dst));
  } else {
    co_return std::nullopt;
  }
  state.first_pool_asked = true;
  if (!ws) co_return std::nullopt;
  note_route_success(r.run, first.route, r.dc);
  co_return Upstream{std::move(ws), nullptr, true};
}

// The route search: the candidates raced with a head start each, within the search limit. Its
// frame, and every attempt's, is gone before the relay starts.
asio::awaitable<Found> search_route(Route& r) {
  const auto candidates = order_candidates(r, list_candidates(r));
  SearchState state;
  Found found;
  std::optional<RaceWin<Upstream>> won;
  if (!candidates.empty()) {
    if (auto pooled = co_await pooled_first(r, state, candidates[0])) won = RaceWin<Upstream>{std::move(*pooled), 0};
  }
  if (!won) {
    won = co_await staggered_race<Upstream>(
        candidates.size(), [&](size_t i) { return attempt(r, state, candidates[i], i == 0); },
        r.run.limits.route_head_start, r.run.limits.route_search_limit);
  }
  found.gateway_tried = state.gateway_tried;
  if (!won) co_return found;
  const auto& winner = candidates[won->index];
  count_winner(r, winner);
  found.kind = winner.route.kind;
  found.upstream = std::move(won->value);
  if (found.upstream->pooled) found.start_over = std::make_unique<StartOver>(StartOver{winner.route, {}});
  co_return found;
}

// Sends the relay init. On a pooled connection a failure only means it was dead: it is noted for
// starting over rather than raised.
asio::awaitable<bool> send_relay_init(RawWebSocket& ws, const Init& relay_init, StartOver* again) {
  try {
    co_await ws.send(relay_init);
    co_return true;
  } catch (const std::exception& e) {
    if (!again || is_cancellation(e)) throw;
    again->replay.reason = {CloseCause::init_send_failed, std::current_exception()};
  }
  co_return false;
}

// A pooled connection that ended before anything came back from it was dead already: the same
// route, freshly connected, carries the session on from the client's kept bytes. Only once: a
// fresh connection that fails as well ends the session.
asio::awaitable<void> start_over(Route& r, RawWebSocket& dead, StartOver& again, bool split) {
  auto& log = logging::proxy();
  co_await dead.close();
  log.info("[{}] DC{}{} pooled connection ended before any answer ({}), {} bytes kept -> fresh connect", r.label, r.dc,
           r.media_tag, close_reason_text(again.replay.reason), again.replay.kept.size());
  std::optional<Upstream> fresh;
  if (again.route.kind == RouteKind::gateway) {
    fresh = co_await attempt_gateway(r, again.route, false);
  } else {
    const RouteSession s{r.run, r.label, r.dc, r.is_media, r.key};
    fresh = co_await connect_worker(s, again.route.name, std::string(dc_default_ip(r.dc).value_or("")), false);
  }
  if (!fresh || !fresh->ws) {
    log.warn("[{}] DC{}{} no fresh connection after the dead pooled one", r.label, r.dc, r.media_tag);
    co_return;
  }
  co_await resume_ws_reencrypt(r.client, *fresh->ws, r.label, r.ctx, r.run.stats, r.relay_init, r.proto, split,
                               again.replay, r.dc, r.is_media, &r.run.relay_watch, &r.run.splitter_budget);
}

}  // namespace

asio::awaitable<void> route_session(RunContext& run, ClientStream& client, const DecodedInit& decoded, ByteView secret,
                                    const std::string& label) {
  Route r = make_route(run, client, decoded, secret, label);
  const int dc = r.dc;
  const bool media = r.is_media;

  // The search runs in a frame of its own, freed before the relay starts: this one stays
  // allocated for the whole session.
  auto found = co_await search_route(r);
  if (!found.upstream) {
    if (!found.gateway_tried) logging::proxy().warn("[{}] DC{}{} no fallback available", label, dc, r.media_tag);
    co_return;
  }
  const bool by_gateway = found.kind == RouteKind::gateway;
  if (auto& ws = found.upstream->ws) {
    auto splitter = make_splitter(r.relay_init, r.proto, run.splitter_budget);
    if (splitter && by_gateway) logging::proxy().debug("[{}] MsgSplitter activated for proto 0x{:08X}", label, r.proto);
    // A pooled connection keeps the client's bytes until its first answer, and starts over when
    // it turns out dead before that, its init's send failing included.
    auto* again = found.start_over.get();
    bool unanswered = !co_await send_relay_init(*ws, r.relay_init, again);
    if (!unanswered)
      unanswered =
          co_await bridge_ws_reencrypt(client, *ws, label, r.ctx, run.stats, dc, media, splitter ? &*splitter : nullptr,
                                       &run.relay_watch, again ? &again->replay : nullptr) == RelayEnd::unanswered;
    if (unanswered) co_await start_over(r, *ws, *again, splitter.has_value());
  } else {
    auto& remote = *found.upstream->socket;
    co_await asio::async_write(remote, asio::buffer(r.relay_init), asio::use_awaitable);
    co_await bridge_tcp_reencrypt(client, remote, label, r.ctx, run.stats, &run.relay_watch);
  }
  if (found.gateway_tried && !by_gateway) logging::proxy().info("[{}] DC{}{} fallback closed", label, dc, r.media_tag);
}

}  // namespace corvane
