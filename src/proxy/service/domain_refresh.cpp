#include "service/domain_refresh.hpp"

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "service/https_client.hpp"
#include "upstream/balancer.hpp"

namespace corvane {

namespace {

constexpr size_t CACHE_BUSTER_LENGTH = 7;
// The kernel keeps 15 characters of a thread name.
constexpr size_t THREAD_NAME_MAX = 15;

// The stop event of one refresh thread.
class StopEvent {
 public:
  // The flag changes under the mutex, so a waiter cannot miss the wake-up between testing the flag
  // and going to sleep.
  void set() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  /// True when the event was set (at once or during the wait).
  bool wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so an earlier set() returns
    // at once and a spurious wake-up does not end the wait.
    return changed_.wait_for(lock, limit, [this] { return stop_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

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
  request.max_body_bytes = CFPROXY_MAX_LIST_BYTES;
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

// A fetch that gives enough good names replaces the pool; anything else keeps it.
void refresh(std::string_view url, const std::function<bool()>& should_abort) {
  auto fetched = fetch_entries(url, should_abort);
  if (!fetched || (should_abort && should_abort())) return;

  auto pool = normalize_domain_pool(*fetched);
  if (pool.size() > CFPROXY_MAX_DOMAINS) {
    logging::proxy().warn("Fetched CF proxy domain list holds {} valid names; keeping the first {}", pool.size(),
                          CFPROXY_MAX_DOMAINS);
    pool.resize(CFPROXY_MAX_DOMAINS);
  }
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

void refresh_loop(StopEvent& stop, const DomainRefreshOptions& options) {
  // Cut to "cfproxy-domains", since pthread_setname_np rejects a longer name instead of shortening
  // it.
  std::string name(CFPROXY_REFRESH_THREAD_NAME.substr(0, THREAD_NAME_MAX));
  pthread_setname_np(pthread_self(), name.c_str());
  auto stopped = [&stop] { return stop.is_set(); };
  // The body runs before the first wait, so the first refresh does not sit out a whole period.
  do {
    try {
      refresh(options.url, stopped);
    } catch (...) {
      // Only an out-of-memory or a bug gets here; the next period tries again.
      logging::proxy().error("CF proxy domain refresh failed: {}", logging::describe(std::current_exception()));
    }
  } while (!stop.wait_for(options.period));
}

}  // namespace

std::vector<std::string> fetch_cfproxy_domain_list(std::string_view url) {
  return fetch_entries(url, {}).value_or(std::vector<std::string>{});
}

void refresh_cfproxy_domains(const std::vector<std::string>& user_domains, std::string_view url) {
  if (!user_domains.empty()) {
    logging::proxy().debug("CF proxy domain refresh skipped: user domains are configured");
    return;
  }
  refresh(url, {});
}

// The thread and what it reads; the thread is joined before this is destroyed.
struct CfproxyDomainRefresh::Thread {
  // The lambda keeps `this`, so the object must stay at one address; the owner holds it by pointer
  // and moves only that.
  explicit Thread(DomainRefreshOptions refresh_options)
      : options(std::move(refresh_options)), thread([this] { refresh_loop(stop, options); }) {}

  StopEvent stop;
  const DomainRefreshOptions options;
  // Declared last: members are built in this order, so the event and options exist before the
  // thread starts reading them.
  std::thread thread;
};

CfproxyDomainRefresh::CfproxyDomainRefresh() noexcept = default;
CfproxyDomainRefresh::CfproxyDomainRefresh(CfproxyDomainRefresh&& other) noexcept = default;

CfproxyDomainRefresh& CfproxyDomainRefresh::operator=(CfproxyDomainRefresh&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined first, because destroying a joinable std::thread terminates
    // the process.
    stop();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CfproxyDomainRefresh::~CfproxyDomainRefresh() {
  stop();
}

void CfproxyDomainRefresh::request_stop() noexcept {
  if (thread_) thread_->stop.set();
}

void CfproxyDomainRefresh::stop() noexcept {
  if (!thread_) return;
  thread_->stop.set();
  thread_->thread.join();
  thread_.reset();
}

bool CfproxyDomainRefresh::running() const noexcept {
  return thread_ != nullptr;
}

CfproxyDomainRefresh start_cfproxy_domain_refresh(DomainRefreshOptions options) {
  // libcurl's set-up is not thread-safe: it runs here, before the thread that uses it.
  init_https_client();
  // Installed before the thread exists, so it cannot overwrite a list that the thread has already
  // fetched.
  balancer.update_domains_list(cfproxy_default_domains());
  CfproxyDomainRefresh refresh;
  refresh.thread_ = std::make_unique<CfproxyDomainRefresh::Thread>(std::move(options));
  return refresh;
}

CfproxyDomainRefresh install_cfproxy_domain_source(const ProxySettings& settings) {
  if (!settings.fallback_cfproxy) return {};
  if (settings.cfproxy_user_domains.empty()) return start_cfproxy_domain_refresh();
  balancer.update_domains_list(settings.cfproxy_user_domains);
  return {};
}

}  // namespace corvane
