#include "session/fallback.hpp"

#include <algorithm>

#include "base/logging.hpp"
#include "protocol/transport.hpp"
#include "upstream/balancer.hpp"

namespace corvane {

namespace {
// A DC that does not answer within this is treated as unreachable.
constexpr auto TCP_CONNECT_LIMIT = 10s;
// Cloudflare's edge is close to the user; a route slower than this is not worth waiting for.
constexpr auto CF_CONNECT_TIMEOUT = 10s;
// A pool of hundreds of names that all fail would bury the log in one session's lines: the
// first few show what goes wrong, one summary line counts the rest.
constexpr size_t CF_FAILURES_SHOWN = 3;

const char* media_tag(const FallbackSession& s) {
  return s.is_media ? " media" : "";
}

// Once a WebSocket is open the session is committed to it, however the relay ends.
asio::awaitable<void> relay_over(FallbackSession s, RawWebSocket& ws) {
  ++s.run.stats.connections_cfproxy;
  co_await ws.send(s.relay_init);
  co_await bridge_ws_reencrypt(s.client, ws, s.label, s.ctx, s.run.stats, s.dc, s.is_media, s.splitter);
}

}  // namespace

asio::awaitable<bool> tcp_fallback(FallbackSession s, const std::string& dst, uint16_t port) {
  const std::string& label = s.label;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket remote(executor);
  try {
    const tcp::endpoint endpoint(asio::ip::make_address(dst), port);
    co_await within(remote.async_connect(endpoint, asio::use_awaitable), TCP_CONNECT_LIMIT);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    logging::proxy().warn("[{}] TCP fallback to {}:{} failed: {}", label, dst, port, logging::describe(e));
    co_return false;
  } catch (const std::exception& e) {
    logging::proxy().warn("[{}] TCP fallback to {}:{} failed: {}", label, dst, port, logging::describe(e));
    co_return false;
  }

  set_upstream_sock_opts(remote, s.run.settings.buffer_size);
  ++s.run.stats.connections_tcp_fallback;
  co_await asio::async_write(remote, asio::buffer(s.relay_init), asio::use_awaitable);
  co_await bridge_tcp_reencrypt(s.client, remote, label, s.ctx, s.run.stats);
  co_return true;
}

asio::awaitable<bool> cfproxy_worker_fallback(FallbackSession s, const std::string& fallback_dst) {
  auto& log = logging::proxy();
  auto workers = s.run.settings.cfproxy_worker_domains;
  if (workers.empty()) co_return false;
  // A fresh order per session spreads the load and keeps one broken Worker from being first
  // for everybody.
  std::shuffle(workers.begin(), workers.end(), thread_rng());
  const std::string path = worker_request_path(fallback_dst, s.dc);

  for (const auto& domain : workers) {
    std::unique_ptr<RawWebSocket> ws = s.run.cf_worker_pool.get(s.dc, domain, fallback_dst);
    if (ws) {
      log.info("[{}] DC{}{} -> CF worker pool hit for {}", s.label, s.dc, media_tag(s), fallback_dst);
    } else {
      log.info("[{}] DC{}{} -> trying CF worker {} for {}", s.label, s.dc, media_tag(s), domain, fallback_dst);
      try {
        ws = co_await RawWebSocket::connect(domain, domain, CF_CONNECT_TIMEOUT, s.run.settings.buffer_size, path);
      } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        log.warn("[{}] DC{}{} CF worker {} failed: {}", s.label, s.dc, media_tag(s), domain, logging::describe(e));
        continue;
      }
    }
    co_await relay_over(s, *ws);
    co_return true;
  }
  co_return false;
}

asio::awaitable<bool> cfproxy_fallback(FallbackSession s) {
  auto& log = logging::proxy();
  log.info("[{}] DC{}{} -> trying CF proxy", s.label, s.dc, media_tag(s));

  std::unique_ptr<RawWebSocket> ws;
  std::string chosen;
  size_t failures = 0;
  std::string last_failure;
  for (const auto& base : balancer.get_domains_for_dc(s.dc)) {
    const std::string name = "kws" + std::to_string(s.dc) + "." + base;
    try {
      ws = co_await RawWebSocket::connect(name, name, CF_CONNECT_TIMEOUT, s.run.settings.buffer_size);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      if (++failures <= CF_FAILURES_SHOWN)
        log.warn("[{}] DC{}{} CF proxy failed: {}", s.label, s.dc, media_tag(s), logging::describe(e));
      else
        last_failure = logging::describe(e);
      continue;
    }
    chosen = base;
    break;
  }
  if (failures > CF_FAILURES_SHOWN) {
    log.warn("[{}] DC{}{} CF proxy failed on {} more domains, the last with: {}", s.label, s.dc, media_tag(s),
             failures - CF_FAILURES_SHOWN, last_failure);
  }
  if (!ws) co_return false;

  // Later sessions of this DC start with the domain that just worked.
  if (balancer.update_domain_for_dc(s.dc, chosen)) log.info("[{}] Switched active CF domain", s.label);
  co_await relay_over(s, *ws);
  co_return true;
}

asio::awaitable<bool> do_fallback(FallbackSession s) {
  const auto default_ip = dc_default_ip(s.dc);
  const bool has_address = default_ip.has_value();
  const std::string address(default_ip.value_or(""));

  if (has_address && !s.run.settings.cfproxy_worker_domains.empty()) {
    if (co_await cfproxy_worker_fallback(s, address)) co_return true;
  }
  if (s.run.settings.fallback_cfproxy) {
    if (co_await cfproxy_fallback(s)) co_return true;
  }
  if (has_address) {
    logging::proxy().info("[{}] DC{}{} -> TCP fallback to {}:443", s.label, s.dc, media_tag(s), address);
    if (co_await tcp_fallback(s, address, 443)) co_return true;
  }
  co_return false;
}

}  // namespace corvane
