// The proxy inside the tray: started, stopped and restarted from the menu, the settings window
// and start-up, on the core's service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "service/proxy_service.hpp"
#include "tray/desktop_open.hpp"
#include "tray/owned_threads.hpp"
#include "tray/proxy_status.hpp"
#include "tray/status_snapshot.hpp"
#include "tray/tray_config.hpp"

namespace corvane::tray {

/// Shows a message to the user (the tray's error box). It may block until the user closes it.
using ErrorCallback = std::function<void(const std::string& text)>;
/// Between the stop and the start of a restart: the system releases the port meanwhile.
inline constexpr std::chrono::milliseconds RESTART_PAUSE{1000};

/// The tray's proxy: one run at a time on the core's "proxy" thread. Its banner shows the
/// secret as asterisks.
///
/// @par Thread safety
/// Every member may be called from any thread. Starts, stops and restarts are serialised by one
/// lock, so concurrent restarts follow each other and a stop always meets a run that is either
/// fully up or not started.
class EmbeddedProxy {
 public:
  explicit EmbeddedProxy(ServerTiming timing = {}, std::function<bool(const std::string&)> open_page = open_https_url);
  /// Stops the run, and waits for messages of failed starts still shown.
  ~EmbeddedProxy();
  EmbeddedProxy(const EmbeddedProxy&) = delete;
  EmbeddedProxy& operator=(const EmbeddedProxy&) = delete;

  /// Starts a run with the proxy settings built from `settings` (proxy_settings_from); returns
  /// once it listens or has failed. A run already going is kept as it is ("Proxy already
  /// running"). Settings that cannot be applied, and a failed start with a diagnosis, reach the
  /// user through `on_error` on a thread of their own, so the caller never waits for the user; a
  /// bad-address failure then opens the help page.
  void start_proxy(const TraySettings& settings, ErrorCallback on_error);
  /// Ends the run, if any, and waits for it; then logs "Proxy stopped".
  void stop_proxy();
  /// Stop, `pause`, start, as one step: nothing else starts or stops the proxy in between. The
  /// log level follows the settings' "verbose" from here on.
  void restart_proxy(const TraySettings& settings, ErrorCallback on_error,
                     std::chrono::milliseconds pause = RESTART_PAUSE);
  /// Ends the proxy for good (the program is ending): a restart in its pause gives up at once,
  /// restarts still waiting for their turn and later starts do nothing; then stop_proxy().
  void shut_down();

  ServiceState state() const noexcept { return service_.state(); }
  /// The state, the counters and the last start's failure, for the tray's status line. Never
  /// waits for a start, stop or restart.
  ProxyStatus status() const;
  /// The settings the running proxy was started with, or nothing while none runs: what it
  /// listens on, whatever has been saved since.
  std::optional<TraySettings> running_settings() const;
  /// A copy of the traffic counters, consistent; they add up across runs.
  Stats stats() const { return service_.stats(); }
  /// status() with the listening address (of the running proxy, else of the failed start, else
  /// empty), the run's uptime and routes, and whether a start, stop or restart is under way.
  /// Never waits for a start, stop or restart; the counters and routes are read on the loop.
  StatusSnapshot snapshot() const;

 private:
  void start_locked(const TraySettings& settings, const ErrorCallback& on_error);
  void stop_locked();
  void report(ErrorCallback on_error, std::string message, std::optional<std::string> help_page);

  std::function<bool(const std::string&)> open_page_;
  std::mutex lifecycle_;
  std::mutex closed_mutex_;  // closed_
  std::condition_variable closed_changed_;
  bool closed_ = false;
  bool closed();
  ProxyService service_;
  mutable std::mutex failure_mutex_;  // the four below
  std::optional<StartErrorKind> failure_;
  bool dc_list_refused_ = false;
  std::string failed_host_;
  long long failed_port_ = 0;
  void set_failure(std::optional<StartErrorKind> failure, bool dc_list_refused, const TraySettings& settings);
  std::optional<TraySettings> running_settings_;      // under failure_mutex_
  std::chrono::steady_clock::time_point started_at_;  // of the current run; under failure_mutex_
  // Starts, stops and restarts called and not yet returned, waiting for their turn or not.
  std::atomic<int> changes_{0};

  OwnedThreads reports_;  // messages of failed starts being shown
};

}  // namespace corvane::tray
