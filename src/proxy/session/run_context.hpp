// What one run of the proxy owns, handed down to every session it serves.
#pragma once

#include "base/memory_return.hpp"
#include "base/net.hpp"
#include "base/settings.hpp"
#include "base/stats.hpp"
#include "client/intake.hpp"
#include "client/replay_cache.hpp"
#include "protocol/fake_tls.hpp"
#include "relay/relay.hpp"
#include "upstream/routing_memory.hpp"
#include "upstream/ws_pool.hpp"

namespace corvane {

/// Connect timeout while the DC key cools down: a gateway that just failed gets less patience.
inline constexpr std::chrono::steady_clock::duration WS_FAIL_TIMEOUT = 2s;
inline constexpr std::chrono::steady_clock::duration WS_CONNECT_TIMEOUT = 5s;

/// How long a session's route candidate has to connect before the next one starts as well: a
/// gateway or a Worker nearby completes its upgrade within it, a silent one costs no more.
inline constexpr std::chrono::steady_clock::duration ROUTE_HEAD_START = 250ms;
/// The longest a session searches for a route before it gives up: Telegram's clients wait not
/// much longer for a connection before they try again themselves.
inline constexpr std::chrono::steady_clock::duration ROUTE_SEARCH_LIMIT = 10s;

/// How often the background probe tries one route again at most: a route that is healthy again
/// is found within this (so a gateway that answers again carries sessions within half a minute),
/// and a route that stays down costs one connect per this span.
inline constexpr std::chrono::steady_clock::duration ROUTE_PROBE_INTERVAL = 15s;
/// How often the probe looks for a route to try.
inline constexpr std::chrono::steady_clock::duration ROUTE_PROBE_TICK = 1s;
/// Routes no session wanted for this long are left alone: the probe watches the routes in use
/// now, not every name of a pool of hundreds.
inline constexpr std::chrono::steady_clock::duration ROUTE_PROBE_WANTED_WITHIN = 5min;

/// The time limits of a run's sessions; tests shorten them.
struct SessionLimits {
  std::chrono::steady_clock::duration intake_read = INTAKE_READ_LIMIT;
  std::chrono::steady_clock::duration ws_connect_timeout = WS_CONNECT_TIMEOUT;
  std::chrono::steady_clock::duration ws_fail_timeout = WS_FAIL_TIMEOUT;
  std::chrono::steady_clock::duration route_head_start = ROUTE_HEAD_START;
  std::chrono::steady_clock::duration route_search_limit = ROUTE_SEARCH_LIMIT;
  std::chrono::steady_clock::duration route_probe_interval = ROUTE_PROBE_INTERVAL;
  std::chrono::steady_clock::duration route_probe_tick = ROUTE_PROBE_TICK;
  // How long the run stays without a session before it gives freed memory back.
  std::chrono::steady_clock::duration memory_return_delay = IdleMemoryReturn::DEFAULT_DELAY;
  std::chrono::steady_clock::duration keepalive_answer_limit = WS_KEEPALIVE_ANSWER_LIMIT;
};

/// The settings a run started with, its sessions' time limits, the counters it adds to, what it learned about failing
/// routes, its pools of open connections and the return of memory when its sessions are gone. Made when the run starts
/// and dropped when it ends, so every run starts with fresh routing memory and empty pools; the counters belong to the
/// run's owner and keep counting across its runs.
///
/// @par Thread safety
/// The run's event-loop thread only; `settings` never changes and may be read anywhere.
struct RunContext {
  RunContext(const asio::any_io_executor& executor, ProxySettings run_settings, Stats& run_stats,
             SessionLimits session_limits = {})
      : settings(std::move(run_settings)),
        limits(session_limits),
        stats(run_stats),
        ws_pool(executor, settings, stats, routing),
        cf_worker_pool(executor, settings, stats),
        memory_return(executor, limits.memory_return_delay),
        relay_watch(
            executor,
            std::chrono::seconds(std::clamp(settings.ws_keepalive_interval, WS_KEEPALIVE_MIN, WS_KEEPALIVE_MAX)),
            limits.keepalive_answer_limit) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const ProxySettings settings;
  const SessionLimits limits;
  Stats& stats;
  RoutingMemory routing;
  WsPool ws_pool;
  CfWorkerPool cf_worker_pool;
  IdleMemoryReturn memory_return;
  RelayWatch relay_watch;
  /// The randoms of the handshakes the run accepted: fake-TLS hellos, or the inits of plain
  /// obfuscated sessions.
  ReplayCache replays{unix_seconds};
  /// What the splitters of the run's sessions hold together.
  SplitterBudget splitter_budget;
};

}  // namespace corvane
