// The background probe of routes that failed, or lost a session's race, since their last
// success: one at a time, off every session's path, it connects to each as a session would,
// closes the connection again and records the outcome, so that a route that is healthy again is
// used again.
#pragma once

#include <optional>

#include "session/run_context.hpp"

namespace corvane {

/// One per run. Probes a route at most every `route_probe_interval` (SessionLimits), and only
/// routes some session wanted within ROUTE_PROBE_WANTED_WITHIN.
///
/// @par Thread safety
/// Loop thread only. The run context must outlive it.
class RouteProber {
 public:
  RouteProber(const asio::any_io_executor& executor, RunContext& run);
  RouteProber(const RouteProber&) = delete;
  RouteProber& operator=(const RouteProber&) = delete;

  /// Starts the probe task.
  void start();
  /// Cancels the probe task (and a probe under way) and waits until it has ended.
  asio::awaitable<void> stop();

  /// The route the probe would try now, if any.
  std::optional<RouteId> next_route() const;

 private:
  asio::awaitable<void> loop();
  asio::awaitable<void> probe(RouteId route, int dc);

  asio::any_io_executor executor_;
  RunContext& run_;
  TaskGroup tasks_;
};

}  // namespace corvane
