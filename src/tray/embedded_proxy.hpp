// The proxy inside the tray: started, stopped and restarted from the menu, the settings window
// and start-up, on the core's service; the deep link, the IPv6 warning and the start of a run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "build_settings.hpp"
#include "service/proxy_service.hpp"
#include "tray/desktop_open.hpp"
#include "tray/owned_threads.hpp"
#include "tray/tray_config.hpp"

namespace corvane::tray {

/// Shows a message to the user (the tray's error box). It may block until the user closes it.
using ErrorCallback = std::function<void(const std::string& text)>;
/// Shows (text, title) in the tray's information box.
using InfoCallback = std::function<void(const std::string& text, const std::string& title)>;

/// Between the stop and the start of a restart: the system releases the port meanwhile.
inline constexpr std::chrono::milliseconds RESTART_PAUSE{1000};

/// What a failed start tells the user.
struct ListenDiagnosis {
  std::optional<std::string> message;    // in the UI language
  std::optional<std::string> help_page;  // opened once the message has been shown
};

/// The diagnosis of a start that failed with the system error `code`: a busy port, a port this
/// user may not listen on, or a host that is not an address of this machine (with the help
/// page). Any other error, or one that is not a system error, gives neither.
ListenDiagnosis diagnose_listen_error(std::error_code code);

/// Why the last start did not give a running proxy.
enum class StartFailure { none, port_busy, no_permission, bad_address, bad_settings, other };

/// What the tray shows of its proxy.
struct ProxyStatus {
  ServiceState state = ServiceState::stopped;
  int64_t active_sessions = 0;
  uint64_t bytes_up = 0;
  uint64_t bytes_down = 0;
  StartFailure failure = StartFailure::none;
  std::string host;  // of the failed start
  long long port = 0;
};

/// The status in one short line of the UI language: running with the sessions and the bytes
/// carried each way, starting, stopped, or not running and why.
std::string status_line(const ProxyStatus& status);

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

  /// Copies `settings` into proxy_config and starts a run with them; returns once it listens or
  /// has failed. A run already going is kept as it is ("Proxy already running"). Settings that
  /// cannot be applied, and a failed start with a diagnosis, reach the user through `on_error`
  /// on a thread of their own, so the caller never waits for the user; a bad-address failure
  /// then opens the help page.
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
  mutable std::mutex failure_mutex_;  // the three below
  StartFailure failure_ = StartFailure::none;
  std::string failed_host_;
  long long failed_port_ = 0;
  void set_failure(StartFailure failure, const TraySettings& settings);
  std::optional<TraySettings> running_settings_;  // under failure_mutex_

  OwnedThreads reports_;  // messages of failed starts being shown
};

/// The "dd" deep link for Telegram from the tray settings' "host", "port" and "secret" (the
/// defaults for absent or mistyped ones): tg://proxy?server=<link host>&port=<port>&secret=dd<secret>.
std::string tg_proxy_url(const TraySettings& settings);

/// One address of a network interface.
struct InterfaceAddress {
  std::array<uint8_t, 16> ipv6{};  // the IPv6 address
  bool interface_up = false;
};

/// Whether IPv6 reaches beyond this machine, from what the system shows: a global unicast
/// address (2000::/3) on an interface that is up, or a default route (::/0, up, not a reject
/// route, not on the loopback device) in `ipv6_route`, text in the form of /proc/net/ipv6_route.
/// Loopback, link-local and unique-local addresses alone do not count: every machine has them.
bool ipv6_reaches_out(std::span<const InterfaceAddress> addresses, std::string_view ipv6_route);

/// ipv6_reaches_out over this machine's interfaces (getifaddrs) and /proc/net/ipv6_route.
bool has_ipv6();

/// Gives the IPv6 warning once per data directory `dir`: when the marker ".ipv6_warned" is
/// absent and `ipv6` answers true, the marker is made first, then `show_info` shows the warning
/// on the returned thread; the caller does not wait for the user. The thread, not joinable when
/// nothing is shown, is joined when dropped.
std::jthread check_ipv6_warning(InfoCallback show_info, const std::filesystem::path& dir,
                                const std::function<bool()>& ipv6 = has_ipv6);
std::jthread check_ipv6_warning(InfoCallback show_info);

/// The start of a tray run in `dir` (APP_DIR() by default): the settings written as they are in
/// effect, then a fresh log with the three start lines (start_run_log; `packaged` as there).
/// Throws when the settings cannot be written or the log not opened.
void bootstrap(const TraySettings& settings, const std::filesystem::path& dir, bool packaged = build::IS_PACKAGED);
void bootstrap(const TraySettings& settings);

}  // namespace corvane::tray
