#include "session/fallback.hpp"

#include "base/logging.hpp"
#include "protocol/transport.hpp"
#include "upstream/tls_stream.hpp"
#include "upstream/ws_pool.hpp"

namespace corvane {

namespace {

const char* media_tag(const RouteSession& s) {
  return s.is_media ? " media" : "";
}

// Runs `connect` for the candidate `route` and records what came of it. The per-session line of
// a failure is a debug one: the route's own down line says it once for all sessions.
template <typename Connect, typename OnFailure>
asio::awaitable<std::optional<Upstream>> recorded(const RouteSession& s, const RouteId& route, Connect connect,
                                                  OnFailure on_failure) {
  try {
    Upstream upstream = co_await connect();
    note_route_success(s.run, route, s.dc);
    co_return upstream;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) {
      s.run.routing.route_lost(route, s.dc);
      throw;
    }
    on_failure(e);
    note_route_failure(s.run, route, s.dc, e);
  }
  co_return std::nullopt;
}

}  // namespace

FailureKind classify_failure(const std::exception& error, int& status) {
  status = 0;
  if (const auto* ws = dynamic_cast<const WsHandshakeError*>(&error)) {
    status = ws->status_code();
    return FailureKind::http_status;
  }
  if (dynamic_cast<const TimeoutError*>(&error)) return FailureKind::timeout;
  if (dynamic_cast<const TlsError*>(&error)) return FailureKind::tls;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    if (system->code() == asio::error::connection_refused || system->code() == asio::error::connection_reset)
      return FailureKind::refused;
  }
  return FailureKind::other;
}

RouteId worker_route(const std::string& domain) {
  return {RouteKind::worker, "", domain};
}

RouteId cfproxy_route(int dc, const std::string& base) {
  return {RouteKind::cfproxy, "", proxied_domain_name(dc, base)};
}

RouteId tcp_route(const std::string& address, uint16_t port) {
  return {RouteKind::dc_tcp, "", address + ":" + std::to_string(port)};
}

void note_route_failure(RunContext& run, const RouteId& route, int dc, FailureKind kind, int status,
                        const std::string& detail, bool cools) {
  const auto change = run.routing.route_failed(route, dc, kind, status, detail, cools);
  if (change.kind == RouteChange::Kind::down)
    logging::proxy().warn("route {} down: {} ({})", route_text(route), failure_text(kind, status), detail);
}

void note_route_failure(RunContext& run, const RouteId& route, int dc, const std::exception& error) {
  int status = 0;
  const auto kind = classify_failure(error, status);
  note_route_failure(run, route, dc, kind, status, logging::describe(error));
}

void note_route_success(RunContext& run, const RouteId& route, int dc) {
  const auto change = run.routing.route_succeeded(route, dc);
  if (change.kind == RouteChange::Kind::back)
    logging::proxy().info("route {} back after {} failure{}", route_text(route), change.failures,
                          change.failures == 1 ? "" : "s");
}

asio::awaitable<std::unique_ptr<RawWebSocket>> pooled_worker(const RouteSession& s, std::string domain,
                                                             std::string dst) {
  auto pooled = co_await s.run.cf_worker_pool.get(s.dc, domain, dst);
  if (pooled) logging::proxy().info("[{}] DC{}{} -> CF worker pool hit for {}", s.label, s.dc, media_tag(s), dst);
  co_return pooled;
}

asio::awaitable<std::optional<Upstream>> connect_worker(const RouteSession& s, const std::string& domain,
                                                        const std::string& dst, bool ask_pool) {
  auto& log = logging::proxy();
  const auto route = worker_route(domain);
  if (ask_pool) {
    if (auto pooled = co_await pooled_worker(s, domain, dst)) {
      note_route_success(s.run, route, s.dc);
      co_return Upstream{std::move(pooled), nullptr, true};
    }
  }
  log.info("[{}] DC{}{} -> trying CF worker {} for {}", s.label, s.dc, media_tag(s), domain, dst);
  co_return co_await recorded(
      s, route,
      [&]() -> asio::awaitable<Upstream> {
        auto ws = co_await RawWebSocket::connect(domain, domain, CF_CONNECT_TIMEOUT, s.run.settings.buffer_size,
                                                 worker_request_path(dst, s.dc));
        co_return Upstream{std::move(ws), nullptr};
      },
      [&](const std::exception& e) {
        log.debug("[{}] DC{}{} CF worker {} failed: {}", s.label, s.dc, media_tag(s), domain, logging::describe(e));
      });
}

asio::awaitable<std::optional<Upstream>> connect_cfproxy(const RouteSession& s, const std::string& base) {
  const auto route = cfproxy_route(s.dc, base);
  const std::string& name = route.name;
  co_return co_await recorded(
      s, route,
      [&]() -> asio::awaitable<Upstream> {
        auto ws = co_await RawWebSocket::connect(name, name, CF_CONNECT_TIMEOUT, s.run.settings.buffer_size);
        co_return Upstream{std::move(ws), nullptr};
      },
      [&](const std::exception& e) {
        logging::proxy().debug("[{}] DC{}{} CF proxy {} failed: {}", s.label, s.dc, media_tag(s), name,
                               logging::describe(e));
      });
}

asio::awaitable<std::optional<Upstream>> connect_tcp(const RouteSession& s, const std::string& dst, uint16_t port) {
  co_return co_await recorded(
      s, tcp_route(dst, port),
      [&]() -> asio::awaitable<Upstream> {
        auto executor = co_await asio::this_coro::executor;
        tcp::socket remote(executor);
        const tcp::endpoint endpoint(asio::ip::make_address(dst), port);
        co_await within(remote.async_connect(endpoint, asio::use_awaitable), TCP_CONNECT_LIMIT);
        set_upstream_sock_opts(remote, s.run.settings.buffer_size);
        co_return Upstream{nullptr, std::make_unique<tcp::socket>(std::move(remote))};
      },
      [&](const std::exception& e) {
        logging::proxy().debug("[{}] TCP fallback to {}:{} failed: {}", s.label, dst, port, logging::describe(e));
      });
}

}  // namespace corvane
