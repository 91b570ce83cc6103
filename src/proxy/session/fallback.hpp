// The ways to a DC besides its gateway (the user's Cloudflare Workers, the Cloudflare-proxied
// domains, plain TCP), each connected as one candidate of a session's route search, and what
// every candidate's outcome teaches the routing memory.
#pragma once

#include <optional>
#include <string>

#include "session/run_context.hpp"
#include "upstream/raw_websocket.hpp"

namespace corvane {

/// An open way to a DC that no session relays over yet: a WebSocket (gateway, Worker, proxied
/// domain) or a TCP connection to the DC's address. Dropping it closes the connection. Both by
/// pointer: it lives in the session's frame for as long as the session does.
struct Upstream {
  std::unique_ptr<RawWebSocket> ws;
  std::unique_ptr<tcp::socket> socket;
  bool pooled = false;  // taken idle from a pool: it may have died unnoticed
};

/// Who a candidate is connected for.
struct RouteSession {
  RunContext& run;
  const std::string& label;
  int dc;
  bool is_media;
  const std::string& key;
};

/// A Cloudflare name that does not answer within this is not worth waiting for: the edge is
/// close to the user.
inline constexpr auto CF_CONNECT_TIMEOUT = 10s;
/// A DC that does not answer within this is treated as unreachable.
inline constexpr auto TCP_CONNECT_LIMIT = 10s;

/// The kind of failure `error` stands for; `status` gets the HTTP status of a refused upgrade.
FailureKind classify_failure(const std::exception& error, int& status);

/// The candidate's id for the routing memory.
RouteId worker_route(const std::string& domain);
RouteId cfproxy_route(int dc, const std::string& base);
RouteId tcp_route(const std::string& address, uint16_t port);

/// Records a failure of `route` for `dc` and writes the line of a route that went down. `cools`
/// false: no cooldown (the gateway, whose address cooldown the routing memory keeps itself).
void note_route_failure(RunContext& run, const RouteId& route, int dc, FailureKind kind, int status,
                        const std::string& detail, bool cools = true);
void note_route_failure(RunContext& run, const RouteId& route, int dc, const std::exception& error);
/// Records a success of `route` and writes the line of a route that came back.
void note_route_success(RunContext& run, const RouteId& route, int dc);

/// An idle pooled connection to the Worker `domain` for the session's DC (whose default address
/// is `dst`), with the session's pool-hit line; nothing on a miss. Waits only for the pool's
/// check of a connection idle for a while (IdlePool::take).
asio::awaitable<std::unique_ptr<RawWebSocket>> pooled_worker(const RouteSession& s, std::string domain,
                                                             std::string dst);

/// The Worker `domain` for the session's DC, whose default address is `dst`: an idle pooled
/// connection (unless `ask_pool` is false: the caller asked already), else a connect within
/// CF_CONNECT_TIMEOUT. Nothing when it failed (recorded and logged at debug level); a cancelled
/// connect records the route as lost and rethrows.
asio::awaitable<std::optional<Upstream>> connect_worker(const RouteSession& s, const std::string& domain,
                                                        const std::string& dst, bool ask_pool = true);
/// "kws<dc>.<base>" within CF_CONNECT_TIMEOUT, as connect_worker does.
asio::awaitable<std::optional<Upstream>> connect_cfproxy(const RouteSession& s, const std::string& base);
/// TCP to `dst`:`port` within TCP_CONNECT_LIMIT, as connect_worker does.
asio::awaitable<std::optional<Upstream>> connect_tcp(const RouteSession& s, const std::string& dst, uint16_t port);

}  // namespace corvane
