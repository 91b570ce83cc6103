// The proxy core as a service a program embeds: one run at a time on a thread of its own,
// started and stopped from any thread, as often as the program likes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/settings.hpp"
#include "base/stats.hpp"
#include "service/server.hpp"

namespace corvane {

/// Why a start failed.
enum class StartErrorKind {
  settings,           // validate_settings refused the snapshot
  address_in_use,     // another socket holds the port
  permission_denied,  // a port below 1024 without the right to bind it, say
  bad_address,        // the host is not an address of this machine, or does not resolve
  other,
};

/// A start that failed. `code()` is the error of the failed step (empty for settings errors),
/// `cause()` the exception it came as, for a caller that reports it as it was.
class StartError : public std::runtime_error {
 public:
  StartError(StartErrorKind kind, std::error_code code, std::exception_ptr cause, const std::string& message)
      : std::runtime_error(message), kind_(kind), code_(code), cause_(std::move(cause)) {}
  StartErrorKind kind() const noexcept { return kind_; }
  std::error_code code() const noexcept { return code_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  StartErrorKind kind_;
  std::error_code code_;
  std::exception_ptr cause_;
};

/// The kind of a start failure that came as `error`.
StartErrorKind classify_start_error(const std::exception_ptr& error, std::error_code* code = nullptr);

enum class ServiceState {
  stopped,   // no run, or the last one was stopped
  starting,  // start() is under way
  running,   // the listener is open
  failed,    // the last start failed, or the run ended by itself (its listener could not be reopened)
};

/// Runs the proxy's server loop on a thread of its own ("proxy") with an event loop of its own.
///
/// @par Thread safety
/// Every member may be called from any thread, the run's own included (where stop() only asks
/// the run to end, since the thread cannot wait for itself). The traffic counters belong to the
/// service and keep counting across its runs; everything else a run has is its own.
class ProxyService {
 public:
  explicit ProxyService(ServerTiming timing = {});
  /// Stops a run still going.
  ~ProxyService();
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  /// Starts a run with `settings` and returns once the listener is open and the banner logged.
  /// First raises the process's soft open-file limit to its hard limit (raise_open_file_limit).
  /// Throws StartError when the settings are refused or the run cannot start; the service is
  /// `failed` then, with nothing left running. A run already going is stopped first. A stop()
  /// from another thread while this waits ends the new run as soon as it is ready.
  void start(ProxySettings settings);

  /// Ends the run: every client task cancelled and finished, the pools stopped, the domain
  /// refresh thread and the run's thread joined. Returns at once when nothing runs; idempotent.
  void stop();

  ServiceState state() const noexcept { return state_.load(); }

  /// A copy of the traffic counters, taken on the loop while a run goes (directly when called
  /// there); with no loop, nothing writes them and they are copied as they are.
  Stats stats() const;

  /// What the run knows of its routes per DC key (RoutingMemory::snapshot), taken on the loop as
  /// `stats` is; empty when no run goes (each run starts with a fresh memory).
  RouteSnapshot routes() const;

 private:
  void run_thread(ProxySettings settings);
  void join_run(std::unique_lock<std::mutex>& lock);
  // Marks the run as asked to stop and, once it is ready, sets its stop event; `mutex_` held.
  void request_stop();

  const ServerTiming timing_;
  std::atomic<ServiceState> state_{ServiceState::stopped};

  // Held by start() and stop() for their whole length, so that one run's life is never
  // interleaved with another's start or stop. Guards thread_.
  std::mutex lifecycle_;
  std::thread thread_;

  // Between the run's thread and its callers.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  asio::io_context* io_ = nullptr;  // while the loop of a run exists
  Server* server_ = nullptr;        // likewise; its members are read on the loop only
  Event* stop_event_ = nullptr;     // while the run is ready to be stopped
  bool stop_requested_ = false;
  bool ready_ = false;
  bool ended_ = false;
  std::thread::id loop_thread_;
  std::exception_ptr start_error_;
  // Written by the run's loop only; read there, or under `mutex_` when no loop runs.
  Stats stats_;
};

}  // namespace corvane
