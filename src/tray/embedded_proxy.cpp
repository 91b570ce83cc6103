#include "tray/embedded_proxy.hpp"

#include "base/logging.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/settings_schema.hpp"

namespace corvane::tray {

namespace {

// The tray's log goes to a file: the secret stays out of it (the menu copies the link).
ServerTiming without_secret_in_banner(ServerTiming timing) {
  timing.banner_shows_secret = false;
  return timing;
}

// Counts one start, stop or restart for as long as it is called.
class Change {
 public:
  explicit Change(std::atomic<int>& changes) : changes_(changes) { ++changes_; }
  ~Change() { --changes_; }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  std::atomic<int>& changes_;
};

}  // namespace

EmbeddedProxy::EmbeddedProxy(ServerTiming timing, std::function<bool(const std::string&)> open_page)
    : open_page_(std::move(open_page)), service_(without_secret_in_banner(timing)) {}

EmbeddedProxy::~EmbeddedProxy() {
  {
    std::lock_guard lock(lifecycle_);
    service_.stop();
  }
  reports_.join_all();
}

void EmbeddedProxy::start_proxy(const TraySettings& settings, ErrorCallback on_error) {
  const Change change(changes_);
  std::lock_guard lock(lifecycle_);
  if (closed()) return;
  start_locked(settings, on_error);
}

void EmbeddedProxy::stop_proxy() {
  const Change change(changes_);
  std::lock_guard lock(lifecycle_);
  stop_locked();
}

void EmbeddedProxy::restart_proxy(const TraySettings& settings, ErrorCallback on_error,
                                  std::chrono::milliseconds pause) {
  const Change change(changes_);
  std::lock_guard lock(lifecycle_);
  if (closed()) return;
  log().info("Restarting proxy...");
  stop_locked();
  std::unique_lock wait(closed_mutex_);
  if (closed_changed_.wait_for(wait, pause, [&] { return closed_; })) return;
  wait.unlock();
  // The log level belongs to the run like every other setting: a saved "verbose" applies here.
  if (const auto verbose = setting::VERBOSE.find(settings))
    logging::set_level(*verbose ? spdlog::level::debug : spdlog::level::info);
  start_locked(settings, on_error);
}

void EmbeddedProxy::shut_down() {
  {
    std::lock_guard lock(closed_mutex_);
    closed_ = true;
  }
  closed_changed_.notify_all();
  stop_proxy();
}

bool EmbeddedProxy::closed() {
  std::lock_guard lock(closed_mutex_);
  return closed_;
}

void EmbeddedProxy::start_locked(const TraySettings& settings, const ErrorCallback& on_error) {
  if (service_.state() == ServiceState::running) {
    log().info("Proxy already running");
    return;
  }
  const std::optional<ProxySettings> run_settings = proxy_settings_from(settings);
  if (!run_settings) {
    set_failure(std::nullopt, true, settings);
    report(on_error, t("error.dc_config"), std::nullopt);
    return;
  }
  log().info("Starting proxy on {}:{} ...", run_settings->host, run_settings->port);
  try {
    service_.start(*run_settings);
    set_failure(std::nullopt, false, settings);
    std::lock_guard lock(failure_mutex_);
    running_settings_ = settings;
    started_at_ = std::chrono::steady_clock::now();
  } catch (const StartError& error) {
    log().error("Proxy failed to start: {}", error.what());
    set_failure(error.kind(), false, settings);
    ListenDiagnosis diagnosis = diagnose_start_failure(error.kind());
    if (diagnosis.message) report(on_error, std::move(*diagnosis.message), std::move(diagnosis.help_page));
  }
}

void EmbeddedProxy::stop_locked() {
  service_.stop();
  set_failure(std::nullopt, false, {});
  {
    std::lock_guard lock(failure_mutex_);
    running_settings_.reset();
  }
  log().info("Proxy stopped");
}

void EmbeddedProxy::set_failure(std::optional<StartErrorKind> failure, bool dc_list_refused,
                                const TraySettings& settings) {
  const bool failed = failure || dc_list_refused;
  std::lock_guard lock(failure_mutex_);
  failure_ = failure;
  dc_list_refused_ = dc_list_refused;
  failed_host_ = failed ? setting::HOST.get(settings) : "";
  failed_port_ = failed ? setting::PORT.get(settings) : 0;
}

std::optional<TraySettings> EmbeddedProxy::running_settings() const {
  if (service_.state() != ServiceState::running) return std::nullopt;
  std::lock_guard lock(failure_mutex_);
  return running_settings_;
}

ProxyStatus EmbeddedProxy::status() const {
  ProxyStatus status;
  status.state = service_.state();
  const Stats stats = service_.stats();
  status.active_sessions = stats.connections_active;
  status.bytes_up = stats.bytes_up;
  status.bytes_down = stats.bytes_down;
  std::lock_guard lock(failure_mutex_);
  status.failure = failure_;
  status.dc_list_refused = dc_list_refused_;
  status.host = failed_host_;
  status.port = failed_port_;
  return status;
}

StatusSnapshot EmbeddedProxy::snapshot() const {
  StatusSnapshot snapshot;
  snapshot.changing = changes_ > 0;
  snapshot.status = status();
  snapshot.routes = service_.routes();
  snapshot.taken = std::chrono::steady_clock::now();
  if (snapshot.status.state == ServiceState::running) {
    std::lock_guard lock(failure_mutex_);
    if (running_settings_) {
      snapshot.host = setting::HOST.get(*running_settings_);
      snapshot.port = setting::PORT.get(*running_settings_);
      snapshot.uptime = snapshot.taken - started_at_;
    }
  } else if (snapshot.status.port > 0) {
    snapshot.host = snapshot.status.host;
    snapshot.port = snapshot.status.port;
  }
  return snapshot;
}

void EmbeddedProxy::report(ErrorCallback on_error, std::string message, std::optional<std::string> help_page) {
  reports_.start([on_error = std::move(on_error), message = std::move(message), help_page = std::move(help_page),
                  open_page = open_page_](std::stop_token) {
    try {
      if (on_error) on_error(message);
      // After the box: the page opens once the user has read why.
      if (help_page && open_page) open_page(*help_page);
    } catch (...) {
      log().warn("Cannot show the start failure: {}", logging::describe(std::current_exception()));
    }
  });
}

}  // namespace corvane::tray
