#include "proxy/domain_refresh.hpp"

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "proxy/balancer.hpp"
#include "proxy/config.hpp"
#include "proxy/github_opener.hpp"
#include "proxy/logging.hpp"

namespace corvane {

namespace {

constexpr size_t CACHE_BUSTER_LENGTH = 7;
// The kernel keeps 15 characters of a thread name.
constexpr size_t THREAD_NAME_MAX = 15;

// The stop event of one refresh thread, and whether the thread has finished.
class RefreshThreadState {
 public:
  void request_stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  bool stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  /// True when the stop event was set (at once or during the wait).
  bool wait_for_stop(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stop_; });
  }
  void mark_finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  bool wait_finished(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return finished_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool finished_ = false;
};

// Every refresh thread that may still run. The threads are detached (they must not hold up the
// process), so this is how the exit path makes sure none of them is still using `balancer` or the
// loggers while those are destroyed.
class RefreshThreads {
 public:
  RefreshThreads() {
    // Construct the loggers first so that they are destroyed after this object.
    logging::proxy();
  }
  ~RefreshThreads() { stop_all(std::chrono::milliseconds{2000}); }

  std::shared_ptr<RefreshThreadState> replace() {
    std::lock_guard lock(mutex_);
    prune();
    for (auto& state : states_) state->request_stop();
    states_.push_back(std::make_shared<RefreshThreadState>());
    return states_.back();
  }

  bool stop_all(std::chrono::milliseconds wait) {
    std::vector<std::shared_ptr<RefreshThreadState>> states;
    {
      std::lock_guard lock(mutex_);
      prune();
      states = states_;
    }
    for (auto& state : states) state->request_stop();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool all = true;
    for (auto& state : states) all = state->wait_finished(deadline) && all;
    std::lock_guard lock(mutex_);
    prune();
    return all;
  }

 private:
  void prune() {
    std::erase_if(states_, [](const auto& state) { return state->finished(); });
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<RefreshThreadState>> states_;
};

RefreshThreads& refresh_threads() {
  static RefreshThreads threads;
  return threads;
}

std::string cache_buster() {
  static constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<size_t> pick(0, LETTERS.size() - 1);
  std::string out;
  for (size_t i = 0; i < CACHE_BUSTER_LENGTH; ++i) out.push_back(LETTERS[pick(thread_rng())]);
  return out;
}

// nullopt when the fetch was abandoned because its thread was told to stop.
std::optional<std::vector<std::string>> fetch_entries(std::string_view url, const std::function<bool()>& should_abort) {
  HttpsRequest request;
  request.url = std::string(url) + "?" + cache_buster();
  request.headers = {{"User-Agent", "corvane"}};
  request.timeout = CFPROXY_FETCH_TIMEOUT;
  request.should_abort = should_abort;
  try {
    return parse_domain_list(build_github_opener().get(request).body);
  } catch (const HttpsError& e) {
    if (e.kind() == HttpsError::Kind::aborted) return std::nullopt;
    logging::proxy().warn("Failed to fetch CF proxy domain list: {}", logging::describe(e));
  } catch (const std::exception& e) {
    logging::proxy().warn("Failed to fetch CF proxy domain list: {}", logging::describe(e));
  }
  return std::vector<std::string>{};
}

bool user_domains_configured() {
  if (proxy_config.cfproxy_user_domains.empty()) return false;
  logging::proxy().debug("CF proxy domain refresh skipped: user domains are configured");
  return true;
}

void refresh(std::string_view url, const std::function<bool()>& should_abort) {
  if (user_domains_configured()) return;
  auto fetched = fetch_entries(url, should_abort);
  if (!fetched || (should_abort && should_abort())) return;
  // The user's domains may have been installed while the fetch ran (a proxy restart); the
  // fetched pool must not replace them.
  if (user_domains_configured()) return;

  auto pool = normalize_domain_pool(*fetched);
  if (pool.size() >= CFPROXY_MIN_VALID_DOMAINS) {
    const size_t count = pool.size();
    balancer.update_domains_list(std::move(pool));
    logging::proxy().info("CF proxy domain pool updated from GitHub ({} domains)", count);
  } else if (!fetched->empty()) {
    logging::proxy().warn(
        "Ignoring fetched CF proxy domains due to low-quality payload (total={}, valid={}, required>={}); "
        "keeping current domain pool",
        fetched->size(), pool.size(), CFPROXY_MIN_VALID_DOMAINS);
  } else {
    logging::proxy().warn("CF proxy domain refresh failed or empty response; keeping current domain pool");
  }
}

void refresh_loop(std::shared_ptr<RefreshThreadState> state, DomainRefreshOptions options) {
  std::string name(CFPROXY_REFRESH_THREAD_NAME.substr(0, THREAD_NAME_MAX));
  pthread_setname_np(pthread_self(), name.c_str());
  struct MarkFinished {
    RefreshThreadState& state;
    ~MarkFinished() { state.mark_finished(); }
  } mark_finished{*state};
  auto stopped = [&state] { return state->stop_requested(); };
  do {
    try {
      refresh(options.url, stopped);
    } catch (...) {
      // Only an out-of-memory or a bug gets here; the next period tries again.
      logging::proxy().error("CF proxy domain refresh failed: {}", logging::describe(std::current_exception()));
    }
  } while (!state->wait_for_stop(options.period));
}

}  // namespace

std::vector<std::string> fetch_cfproxy_domain_list(std::string_view url) {
  return fetch_entries(url, {}).value_or(std::vector<std::string>{});
}

void refresh_cfproxy_domains(std::string_view url) {
  refresh(url, {});
}

void start_cfproxy_domain_refresh(DomainRefreshOptions options) {
  init_https_client();
  auto state = refresh_threads().replace();
  balancer.update_domains_list(cfproxy_default_domains());
  try {
    std::thread(refresh_loop, state, std::move(options)).detach();
  } catch (...) {
    state->mark_finished();
    throw;
  }
}

bool stop_cfproxy_domain_refresh(std::chrono::milliseconds wait) {
  return refresh_threads().stop_all(wait);
}

void install_cfproxy_domain_source() {
  if (!proxy_config.fallback_cfproxy) return;
  if (!proxy_config.cfproxy_user_domains.empty()) {
    balancer.update_domains_list(proxy_config.cfproxy_user_domains);
  } else {
    start_cfproxy_domain_refresh();
  }
}

}  // namespace corvane
