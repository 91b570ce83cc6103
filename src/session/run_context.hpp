// What one run of the proxy owns, handed down to every session it serves.
#pragma once

#include "base/settings.hpp"
#include "base/net.hpp"
#include "upstream/routing_memory.hpp"
#include "base/stats.hpp"
#include "upstream/ws_pool.hpp"

namespace corvane {

/// The settings a run started with, the counters it adds to, what it learned about failing
/// routes and its pools of open connections. Made when the run starts and dropped when it ends,
/// so every run starts with fresh routing memory and empty pools; the counters belong to the
/// run's owner and keep counting across its runs.
///
/// @par Thread safety
/// The run's event-loop thread only; `settings` never changes and may be read anywhere.
struct RunContext {
  RunContext(const asio::any_io_executor& executor, ProxySettings run_settings, Stats& run_stats)
      : settings(std::move(run_settings)),
        stats(run_stats),
        ws_pool(executor, settings, stats, routing),
        cf_worker_pool(executor, settings, stats) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const ProxySettings settings;
  Stats& stats;
  RoutingMemory routing;
  WsPool ws_pool;
  CfWorkerPool cf_worker_pool;
};

}  // namespace corvane
