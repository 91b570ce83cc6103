// The server loop: listener, banner, client tasks, the listener watchdog and the statistics line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net.hpp"
#include "protocol/aes.hpp"
#include "session/route_prober.hpp"
#include "session/run_context.hpp"
#include "session/session.hpp"

namespace corvane {

/// The deep link that makes Telegram use this proxy: the "dd" form, or the "ee" form when a
/// fake-TLS domain is given. Throws std::invalid_argument for a non-ASCII domain.
std::string proxy_link(const std::string& link_host, int port, const std::string& secret,
                       const std::string& fake_tls_domain = {});

/// The listening sockets of one host and port (several when the host names several addresses).
/// Loop thread only.
class Listener {
 public:
  using AcceptCallback = std::function<void(tcp::socket)>;

  /// Binds and listens with address reuse and a backlog of 100; throws std::system_error
  /// (address in use, not available) or std::invalid_argument (port out of range).
  Listener(const asio::any_io_executor& executor, const std::string& host, int port, AcceptCallback on_accept);
  ~Listener();

  /// Accepts until a listening socket dies (closed, shut down from outside) or close() is called.
  /// Transient accept errors, such as running out of descriptors, are logged and retried.
  asio::awaitable<void> serve();
  /// True when no socket is left listening.
  bool dead() const;
  /// Closes every socket and waits until the accept loops have let go of them.
  asio::awaitable<void> close();
  std::vector<int> native_handles();

 private:
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);

  asio::any_io_executor executor_;
  AcceptCallback on_accept_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  Event ended_;
  size_t running_loops_ = 0;
  bool serving_ = false;
  std::shared_ptr<Event> loops_done_;
};

/// Tunable intervals of the server loop; tests shorten them.
struct ServerTiming {
  // Cheap enough to run often, slow enough not to matter on an idle laptop.
  std::chrono::steady_clock::duration listener_check_interval = 5s;
  // Gives the system a moment to release the port before it is bound again.
  std::chrono::steady_clock::duration listener_restart_delay = 1s;
  std::chrono::steady_clock::duration stats_interval = 60s;
  // Off for tests that drive each pool refill themselves.
  bool warm_pools = true;
  // Whether the banner shows the secret and the link in full. A program whose log goes only to
  // a file turns it off, so the file never holds the secret; the console program shows it, as
  // the user needs it to set up Telegram.
  bool banner_shows_secret = true;
  SessionLimits session;
};

/// One run of the proxy on one event loop, with `settings` as they were when it was made, adding
/// to `stats`, which must outlive it. Runs on different loops do not share anything but the
/// process-wide domain pool (`balancer`), which serialises its own operations.
class Server {
 public:
  Server(const asio::any_io_executor& executor, ProxySettings settings, Stats& stats, ServerTiming timing = {});

  /// Serves until `stop_event` is set (then cancels every client task and waits for them), or
  /// until the listener died and could not be re-opened. Runs once per Server. Start errors
  /// (settings refused by validate_settings, listener not opened) propagate to the caller. When the task itself
  /// is cancelled, it still stops the statistics logger and closes the listener before it ends
  /// with the cancellation; client tasks are left to the caller. The domain refresh thread that
  /// install_cfproxy_domain_source may start belongs to the run: it has ended (joined) whenever
  /// the run does, however it ends, and also when its frame is destroyed unfinished.
  /// `on_ready`, when given, is called on the loop once the listener is open and the banner
  /// logged.
  asio::awaitable<void> run(Event* stop_event, std::function<void()> on_ready = {});

  TaskGroup& client_tasks() { return client_tasks_; }
  /// The run's settings, routing memory, pools and counters; loop thread only.
  RunContext& context() { return run_; }
  /// The listening sockets, for tests that break them from outside.
  std::vector<int> listener_handles() { return listener_ ? listener_->native_handles() : std::vector<int>{}; }

 private:
  asio::awaitable<void> serve_until_stopped(Event* stop_event);
  asio::awaitable<void> listener_watchdog();
  asio::awaitable<void> log_stats();
  void open_listener();
  // The one start line that says how many sessions fit within the open-file limit.
  void log_capacity();
  void log_banner();

  asio::any_io_executor executor_;
  ServerTiming timing_;
  // Before the task groups: sessions and pool refills use it until they are gone.
  RunContext run_;
  RouteProber prober_;
  TaskGroup client_tasks_;
  TaskGroup background_tasks_;  // the statistics logger
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<const Bytes> secret_;
  bool stopping_ = false;
};

}  // namespace corvane
