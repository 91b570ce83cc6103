#include "service/proxy_service.hpp"

#include <pthread.h>

#include <memory>

#include "service/open_files.hpp"

namespace corvane {

namespace {

// The kernel keeps 15 characters of a thread's name.
constexpr const char* LOOP_THREAD_NAME = "proxy";

// asio reports system errors in a category of its own, which std::errc does not match; the same
// number in the standard system category does.
std::error_code as_system_code(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) return {ec.value(), std::system_category()};
  return ec;
}

}  // namespace

StartErrorKind classify_start_error(const std::exception_ptr& error, std::error_code* code) {
  try {
    std::rethrow_exception(error);
  } catch (const SettingsError&) {
    return StartErrorKind::settings;
  } catch (const std::system_error& e) {
    const std::error_code ec = as_system_code(e.code());
    if (code) *code = ec;
    if (ec == std::errc::address_in_use) return StartErrorKind::address_in_use;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
      return StartErrorKind::permission_denied;
    if (ec == std::errc::address_not_available || ec.category() == asio::error::get_netdb_category() ||
        ec.category() == asio::error::get_addrinfo_category())
      return StartErrorKind::bad_address;
    return StartErrorKind::other;
  } catch (const std::invalid_argument&) {
    // The server's own checks of what validate_settings lets through.
    return StartErrorKind::settings;
  } catch (...) {
    return StartErrorKind::other;
  }
}

ProxyService::ProxyService(ServerTiming timing) : timing_(timing) {}

ProxyService::~ProxyService() {
  stop();
}

void ProxyService::start(ProxySettings settings) {
  std::unique_lock life(lifecycle_);
  join_run(life);
  // The run checks its settings (validate_settings) before it opens anything; a refusal comes
  // back below as a start error of kind `settings`.
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = false;
    ready_ = false;
    ended_ = false;
    start_error_ = nullptr;
  }
  state_ = ServiceState::starting;
  // Every program that embeds the core holds as many sessions as the system lets it.
  raise_open_file_limit();
  thread_ = std::thread([this, snapshot = std::move(settings)]() mutable { run_thread(std::move(snapshot)); });

  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_ || ended_; });
  if (ready_) {
    state_ = ServiceState::running;
    return;
  }
  std::exception_ptr error = start_error_;
  lock.unlock();
  thread_.join();
  state_ = ServiceState::failed;
  if (!error) throw StartError(StartErrorKind::other, {}, nullptr, "the run ended before it was ready");
  std::error_code code;
  const auto kind = classify_start_error(error, &code);
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  throw StartError(kind, code, error, message);
}

void ProxyService::stop() {
  {
    // Asked first, so that a run still starting ends as soon as it is ready.
    std::lock_guard lock(mutex_);
    request_stop();
    // The loop's own thread cannot wait for itself: the request is all it can make.
    if (std::this_thread::get_id() == loop_thread_) return;
  }
  std::unique_lock life(lifecycle_);
  join_run(life);
}

void ProxyService::request_stop() {
  stop_requested_ = true;
  // The event belongs to the loop: only its thread sets it.
  if (io_ && stop_event_) asio::post(*io_, [event = stop_event_] { event->set(); });
}

void ProxyService::join_run(std::unique_lock<std::mutex>&) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    request_stop();
  }
  thread_.join();
  // A run that ended by itself stays `failed` until the next start.
  if (state_ != ServiceState::failed) state_ = ServiceState::stopped;
}

Stats ProxyService::stats() const {
  std::unique_lock lock(mutex_);
  // The loop's thread reads its own counters; with no loop, nothing writes them.
  if (std::this_thread::get_id() == loop_thread_ || !io_ || ended_) return stats_;
  auto copy = std::make_shared<std::optional<Stats>>();
  asio::post(*io_, [this, copy] {
    Stats now = stats_;
    std::lock_guard inner(mutex_);
    *copy = now;
    changed_.notify_all();
  });
  // A loop that ends before it took the request leaves the counters to this thread.
  changed_.wait(lock, [&] { return copy->has_value() || ended_; });
  return copy->has_value() ? **copy : stats_;
}

RouteSnapshot ProxyService::routes() const {
  std::unique_lock lock(mutex_);
  if (!io_ || !server_ || ended_) return {};
  if (std::this_thread::get_id() == loop_thread_) return server_->context().routing.snapshot();
  auto copy = std::make_shared<std::optional<RouteSnapshot>>();
  auto* server = server_;
  asio::post(*io_, [this, copy, server] {
    RouteSnapshot now = server->context().routing.snapshot();
    std::lock_guard inner(mutex_);
    *copy = std::move(now);
    changed_.notify_all();
  });
  changed_.wait(lock, [&] { return copy->has_value() || ended_; });
  return copy->has_value() ? std::move(**copy) : RouteSnapshot{};
}

void ProxyService::run_thread(ProxySettings settings) {
  pthread_setname_np(pthread_self(), LOOP_THREAD_NAME);
  asio::io_context io(1);
  Server server(io.get_executor(), std::move(settings), stats_, timing_);
  Event stop_event(io.get_executor());
  bool stopped_on_request = false;
  {
    std::lock_guard lock(mutex_);
    io_ = &io;
    server_ = &server;
    loop_thread_ = std::this_thread::get_id();
  }

  auto on_ready = [this, &stop_event] {
    std::lock_guard lock(mutex_);
    ready_ = true;
    stop_event_ = &stop_event;
    if (stop_requested_) stop_event.set();
    changed_.notify_all();
  };
  asio::co_spawn(io, server.run(&stop_event, on_ready), [&](std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    stop_event_ = nullptr;
    stopped_on_request = stop_requested_;
    if (!ready_) start_error_ = error;
    // Sessions left after a listener that could not be reopened end with the run.
    server.client_tasks().cancel_all();
  });
  io.run();

  std::lock_guard lock(mutex_);
  if (ready_ && !stopped_on_request) state_ = ServiceState::failed;
  io_ = nullptr;
  server_ = nullptr;
  loop_thread_ = {};
  ended_ = true;
  changed_.notify_all();
}

}  // namespace corvane
