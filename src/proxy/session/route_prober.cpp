#include "session/route_prober.hpp"

#include <algorithm>

#include "base/logging.hpp"
#include "build_settings.hpp"
#include "protocol/transport.hpp"
#include "session/fallback.hpp"
#include "upstream/ws_pool.hpp"

namespace corvane {

namespace {

// "2m" -> 2, true.
std::pair<int, bool> parse_key(const std::string& key) {
  const bool media = !key.empty() && key.back() == 'm';
  try {
    return {std::stoi(key), media};
  } catch (const std::exception&) {
    return {0, media};
  }
}

}  // namespace

RouteProber::RouteProber(const asio::any_io_executor& executor, RunContext& run)
    : executor_(executor), run_(run), tasks_(executor) {}

void RouteProber::start() {
  tasks_.spawn(loop());
}

asio::awaitable<void> RouteProber::stop() {
  tasks_.cancel_all();
  co_await tasks_.wait_empty();
}

std::optional<RouteId> RouteProber::next_route() const {
  const auto& routing = run_.routing;
  const auto now = routing.now();
  const auto interval = run_.limits.route_probe_interval;
  const RouteId* best = nullptr;
  SteadyTime best_last{};
  for (const auto& [route, record] : routing.routes().records()) {
    if (!record.unproven() || now - record.last_wanted > ROUTE_PROBE_WANTED_WITHIN) continue;
    if (route.kind == RouteKind::gateway && routing.blacklisted(route.key)) continue;
    const auto last = std::max({record.last_probe, record.last_failure, record.last_lost});
    if (last != SteadyTime{} && now - last < interval) continue;
    // The preferred kinds first, then the one left waiting longest.
    if (!best || route.kind < best->kind || (route.kind == best->kind && last < best_last)) {
      best = &route;
      best_last = last;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

asio::awaitable<void> RouteProber::loop() {
  asio::steady_timer timer(executor_);
  for (;;) {
    if (auto route = next_route()) {
      const auto* record = run_.routing.routes().find(*route);
      const int dc = record ? record->dc : 0;
      run_.routing.routes().on_probe(*route, run_.routing.now());
      co_await probe(*route, dc);
      continue;
    }
    timer.expires_after(run_.limits.route_probe_tick);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> RouteProber::probe(RouteId route, int dc) {
  auto& log = logging::proxy();
  const int buffer_size = run_.settings.buffer_size;
  try {
    std::unique_ptr<RawWebSocket> ws;
    switch (route.kind) {
      case RouteKind::gateway: {
        // As a session connects: under the DC's first name, fronted during a fronting period.
        const auto [key_dc, media] = parse_key(route.key);
        const auto names = ws_domains(key_dc, media);
        std::optional<std::string> sni;
        if (run_.routing.fronting_active()) sni = std::string(build::FRONTING_SNI_HOST);
        ws = co_await RawWebSocket::connect(route.name, names[0], run_.limits.ws_connect_timeout, buffer_size, "/apiws",
                                            sni);
        break;
      }
      case RouteKind::worker: {
        const auto dst = dc_default_ip(dc);
        if (!dst) co_return;
        ws = co_await RawWebSocket::connect(route.name, route.name, CF_CONNECT_TIMEOUT, buffer_size,
                                            worker_request_path(std::string(*dst), dc));
        break;
      }
      case RouteKind::cfproxy:
        ws = co_await RawWebSocket::connect(route.name, route.name, CF_CONNECT_TIMEOUT, buffer_size);
        break;
      case RouteKind::dc_tcp: {
        const auto colon = route.name.rfind(':');
        const tcp::endpoint endpoint(asio::ip::make_address(route.name.substr(0, colon)),
                                     static_cast<uint16_t>(std::stoi(route.name.substr(colon + 1))));
        tcp::socket socket(executor_);
        co_await within(socket.async_connect(endpoint, asio::use_awaitable), TCP_CONNECT_LIMIT);
        asio::error_code ignored;
        socket.close(ignored);
        break;
      }
    }
    if (ws) co_await ws->close();
    log.debug("probe of {} ok", route_text(route));
    if (route.kind == RouteKind::gateway) run_.routing.on_success(route.key, route.name);
    note_route_success(run_, route, dc);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log.debug("probe of {} failed: {}", route_text(route), logging::describe(e));
    if (route.kind == RouteKind::gateway) {
      if (dynamic_cast<const TimeoutError*>(&e)) run_.routing.on_gateway_timeout(route.key, route.name);
      int status = 0;
      const auto kind = classify_failure(e, status);
      note_route_failure(run_, route, dc, kind, status, logging::describe(e), false);
    } else {
      note_route_failure(run_, route, dc, e);
    }
  }
}

}  // namespace corvane
