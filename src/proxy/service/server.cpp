#include "service/server.hpp"

#include <fmt/ranges.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "protocol/transport.hpp"
#include "service/domain_refresh.hpp"
#include "service/open_files.hpp"
#include "session/session.hpp"

namespace corvane {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int LISTEN_BACKLOG = 100;
constexpr std::string_view RULE = "============================================================";

bool is_listening(int fd) {
  int accepting = 0;
  socklen_t len = sizeof accepting;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting == 1;
}

// Errors after which the listening socket is still good: a connection that died while queued, or
// a shortage of descriptors or memory that passes as sessions end.
bool is_transient_accept_error(const asio::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ec.category() == asio::system_category();
    default:
      return false;
  }
}

bool is_shortage(const asio::error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

std::vector<tcp::endpoint> listen_endpoints(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw std::invalid_argument("port must be 0-65535");
  auto service = static_cast<unsigned short>(port);
  if (host.empty()) return {{asio::ip::address_v4::any(), service}, {asio::ip::address_v6::any(), service}};
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return {{address, service}};
  asio::io_context io;
  tcp::resolver resolver(io);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : resolver.resolve(host, std::to_string(port), tcp::resolver::passive)) {
    if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end())
      endpoints.push_back(entry.endpoint());
  }
  return endpoints;
}

}  // namespace

std::string proxy_link(const std::string& link_host, int port, const std::string& secret,
                       const std::string& fake_tls_domain) {
  std::string link = "tg://proxy?server=" + link_host + "&port=" + std::to_string(port) + "&secret=";
  if (fake_tls_domain.empty()) return link + "dd" + secret;
  for (unsigned char c : fake_tls_domain) {
    if (c >= 0x80) throw std::invalid_argument("fake TLS domain must be ASCII: " + fake_tls_domain);
  }
  return link + "ee" + secret + encode_hex(fake_tls_domain);
}

// ---------------------------------------------------------------------------------------------

Listener::Listener(const asio::any_io_executor& executor, const std::string& host, int port, AcceptCallback on_accept)
    : executor_(executor), on_accept_(std::move(on_accept)), ended_(executor) {
  for (const auto& endpoint : listen_endpoints(host, port)) {
    auto acceptor = std::make_unique<tcp::acceptor>(executor_);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    if (endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true));
    acceptor->bind(endpoint);
    acceptor->listen(LISTEN_BACKLOG);
    asio::error_code ignored;
    acceptor->set_option(tcp::no_delay(true), ignored);
    acceptors_.push_back(std::move(acceptor));
  }
}

Listener::~Listener() {
  asio::error_code ignored;
  for (auto& acceptor : acceptors_) acceptor->close(ignored);
}

asio::awaitable<void> Listener::serve() {
  if (!serving_) {
    serving_ = true;
    for (auto& acceptor : acceptors_) {
      ++running_loops_;
      asio::co_spawn(executor_, accept_loop(*acceptor), asio::detached);
    }
  }
  co_await ended_.wait();
}

asio::awaitable<void> Listener::accept_loop(tcp::acceptor& acceptor) {
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (!ec) {
      on_accept_(std::move(socket));
      continue;
    }
    if (!acceptor.is_open() || !is_transient_accept_error(ec)) break;
    if (is_shortage(ec)) {
      auto now = std::chrono::steady_clock::now();
      // One line per stretch of shortage, not one per retry.
      if (!last_warning || now - *last_warning > 10s) {
        last_warning = now;
        logging::proxy().warn("accept failed: {}; new clients wait until sessions end", ec.message());
      }
      // The queued connection stays pending; without a pause the loop would spin on it.
      asio::steady_timer pause(executor_, 100ms);
      co_await pause.async_wait(use_tuple);
    }
  }
  ended_.set();
  if (--running_loops_ == 0 && loops_done_) loops_done_->set();
}

bool Listener::dead() const {
  for (const auto& acceptor : acceptors_) {
    if (acceptor->is_open() && is_listening(const_cast<tcp::acceptor&>(*acceptor).native_handle())) return false;
  }
  return true;
}

asio::awaitable<void> Listener::close() {
  asio::error_code ignored;
  for (auto& acceptor : acceptors_) acceptor->close(ignored);
  if (running_loops_ > 0) {
    loops_done_ = std::make_shared<Event>(executor_);
    auto done = loops_done_;
    co_await done->wait();
  }
}

std::vector<int> Listener::native_handles() {
  std::vector<int> handles;
  for (auto& acceptor : acceptors_) handles.push_back(acceptor->is_open() ? acceptor->native_handle() : -1);
  return handles;
}

// ---------------------------------------------------------------------------------------------

Server::Server(const asio::any_io_executor& executor, ProxySettings settings, Stats& stats, ServerTiming timing)
    : executor_(executor),
      timing_(timing),
      run_(executor, std::move(settings), stats, timing.session),
      prober_(executor, run_),
      client_tasks_(executor),
      background_tasks_(executor) {}

void Server::open_listener() {
  listener_ = std::make_unique<Listener>(executor_, run_.settings.host, run_.settings.port, [this](tcp::socket socket) {
    if (stopping_) return;  // the socket closes as it goes out of scope
    client_tasks_.spawn(handle_client(run_, std::move(socket), secret_));
  });
}

void Server::log_capacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Counted with the listener open and the loop's own descriptors made: what the run starts with.
  const auto capacity = session_capacity(limit.rlim_cur, open_descriptor_count(), run_.settings);
  logging::proxy().info(
      "Open-file limit {}: room for {} concurrent sessions ({} descriptors each, {} kept for the rest)", capacity.limit,
      capacity.sessions, DESCRIPTORS_PER_SESSION, capacity.reserved);
}

void Server::log_banner() {
  const auto& cfg = run_.settings;
  const std::string secret = timing_.banner_shows_secret ? cfg.secret : std::string(cfg.secret.size(), '*');
  std::string link = proxy_link(get_link_host(cfg.host), cfg.port, secret, cfg.fake_tls_domain);
  auto& log = logging::proxy();
  log.info(RULE);
  log.info("  Corvane");
  log.info("  Listening on   {}:{}", cfg.host, cfg.port);
  log.info("  Secret:        {}", secret);
  if (!cfg.fake_tls_domain.empty()) log.info("  Fake TLS:      {}", cfg.fake_tls_domain);
  log.info("  Target DC IPs:");
  for (const auto& [dc, ip] : cfg.dc_redirects) log.info("    DC{}: {}", dc, ip);
  if (cfg.fallback_cfproxy)
    log.info("  CF proxy:      enabled ({})", cfg.cfproxy_user_domains.empty() ? "auto" : "user");
  if (!cfg.cfproxy_worker_domains.empty())
    log.info("  CF worker:     enabled ({})", fmt::join(cfg.cfproxy_worker_domains, ", "));
  log.info(RULE);
  log.info("  Connect:");
  log.info("    {}", link);
  log.info(RULE);
}

asio::awaitable<void> Server::run(Event* stop_event, std::function<void()> on_ready) {
  stopping_ = false;
  // A cancelled run() must still reach its clean-up below (stop the logger, close the
  // listener); by default every co_await after a cancellation would throw instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  validate_settings(run_.settings);
  const std::string secret_bytes = decode_hex(run_.settings.secret);
  secret_ = std::make_shared<const Bytes>(secret_bytes.begin(), secret_bytes.end());

  open_listener();
  // Held by this frame so that every way out of the run -- its end, an error, the frame
  // destroyed with its loop -- ends the refresh thread before the run is over. Started only
  // once the listener is open: a run that cannot start has nothing to refresh for.
  CfproxyDomainRefresh domain_refresh;
  std::exception_ptr error;
  try {
    domain_refresh = install_cfproxy_domain_source(run_.settings);
    log_capacity();
    log_banner();
    // In a group that outlives this frame: a task's cancellation signal must live until the
    // task has finished, and run() may end before the logger notices its cancellation.
    background_tasks_.spawn(log_stats());
    // Both only schedule refills; nothing on the start path waits for the network.
    if (timing_.warm_pools) {
      run_.ws_pool.warmup();
      run_.cf_worker_pool.warmup();
    }
    prober_.start();
    if (on_ready) on_ready();
    co_await serve_until_stopped(stop_event);
  } catch (...) {
    error = std::current_exception();
  }
  // The thread winds down (abandoning any fetch) while the loop closes the rest.
  domain_refresh.request_stop();
  background_tasks_.cancel_all();
  co_await background_tasks_.wait_empty();
  co_await prober_.stop();
  // Pooled connections and refills live on this loop, which may end with this run.
  co_await run_.ws_pool.stop();
  co_await run_.cf_worker_pool.stop();
  // A pending return would keep the loop running after everything else has ended.
  run_.memory_return.stop();
  if (listener_) co_await listener_->close();
  listener_.reset();
  domain_refresh.stop();
  if (error) std::rethrow_exception(error);
}

asio::awaitable<void> Server::serve_until_stopped(Event* stop_event) {
  for (;;) {
    bool stopped = false;
    if (stop_event) {
      auto winner = co_await (listener_->serve() || stop_event->wait() || listener_watchdog());
      stopped = winner.index() == 1;
    } else {
      co_await (listener_->serve() || listener_watchdog());
    }

    if (stopped) {
      // Connections accepted from now on are closed at once: they would otherwise start tasks
      // that the cancellation below never reaches.
      stopping_ = true;
      client_tasks_.cancel_all();
      co_await client_tasks_.wait_empty();
      co_return;
    }

    logging::proxy().warn("Listening socket died, restarting server");
    co_await listener_->close();
    listener_.reset();
    asio::steady_timer pause(executor_, timing_.listener_restart_delay);
    co_await pause.async_wait(asio::use_awaitable);
    try {
      open_listener();
    } catch (const std::system_error& e) {
      logging::proxy().error("Failed to restart server: {}", logging::describe(e));
      co_return;
    }
    logging::proxy().warn("Server restored, listening on {}:{}", run_.settings.host, run_.settings.port);
  }
}

asio::awaitable<void> Server::listener_watchdog() {
  asio::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(timing_.listener_check_interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (!listener_ || listener_->dead()) co_return;
  }
}

asio::awaitable<void> Server::log_stats() {
  asio::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(timing_.stats_interval);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    logging::proxy().info("stats: {} | ws_bl: {} | routes: {}", run_.stats.summary(), run_.routing.blacklist_text(),
                          routes_in_use_text(run_.routing.snapshot()));
  }
}

}  // namespace corvane
