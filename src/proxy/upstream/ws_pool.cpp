#include "upstream/ws_pool.hpp"

#include <algorithm>
#include <cctype>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "base/stats.hpp"
#include "build_settings.hpp"
#include "protocol/transport.hpp"
#include "upstream/routing_memory.hpp"

namespace corvane {

namespace {

// Long enough for a TLS handshake over a slow mobile link; nobody waits on a refill.
constexpr auto POOL_CONNECT_TIMEOUT = 8s;
// A route that stays down fails at every refill, that is at every session start: one line a
// minute per key tells the user without drowning the log.
constexpr std::chrono::seconds REFILL_WARNING_INTERVAL{60};

// application/x-www-form-urlencoded, as a query string is written.
std::string form_encode(const std::string& value) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 0xF];
    }
  }
  return out;
}

// " (N more since the last warning)", or nothing when there were none.
std::string unlogged_note(size_t unlogged) {
  return unlogged ? fmt::format(" ({} more since the last warning)", unlogged) : std::string();
}

// An idle connection nobody reads: only a peek at the socket tells whether the far side left.
bool is_dead(RawWebSocket& ws) {
  return ws.idle_state() == RawWebSocket::IdleState::gone;
}

}  // namespace

std::string worker_request_path(const std::string& dst, int dc) {
  return "/apiws?dst=" + form_encode(dst) + "&dc=" + std::to_string(dc);
}

// ---------------------------------------------------------------------------------------------

// The attempts of one refill. Shared with the attempt tasks, so a refill that is cancelled while
// they run leaves them something to write into; connections nobody collected close with it.
template <typename Key, typename Target>
struct IdlePool<Key, Target>::Batch {
  struct Slot {
    explicit Slot(const asio::any_io_executor& executor) : done(executor) {}
    Event done;
    std::unique_ptr<RawWebSocket> ws;
    std::string failure;  // what ended an attempt that brought no connection
  };
  std::vector<std::unique_ptr<Slot>> slots;
};

template <typename Key, typename Target>
IdlePool<Key, Target>::IdlePool(std::chrono::steady_clock::duration max_age, const asio::any_io_executor& executor,
                                const ProxySettings& settings, Stats& stats)
    : max_age_(max_age),
      executor_(executor),
      tasks_(std::make_unique<TaskGroup>(executor)),
      settings_(settings),
      stats_(stats) {}

template <typename Key, typename Target>
asio::awaitable<void> IdlePool<Key, Target>::stop() {
  ++generation_;
  idle_.clear();
  refilling_.clear();
  connecting_ = 0;
  if (!tasks_) co_return;
  tasks_->cancel_all();
  co_await tasks_->wait_empty();
  // The group's timers belong to this loop, which may be gone before the pool is destroyed:
  // release them while the loop still runs.
  tasks_.reset();
}

template <typename Key, typename Target>
void IdlePool<Key, Target>::set_clock(Clock clock) {
  clock_ = std::move(clock);
}

template <typename Key, typename Target>
size_t IdlePool<Key, Target>::idle_count(const Key& key) const {
  auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

template <typename Key, typename Target>
std::unique_ptr<RawWebSocket> IdlePool<Key, Target>::take(const Key& key, const Target& target) {
  const SteadyTime at = now();
  auto& queue = idle_[key];
  while (!queue.empty()) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    const auto age = at - entry.created;
    if (age > max_age_ || is_dead(*entry.ws)) {
      quiet_close(std::move(entry.ws));
      continue;
    }
    count(true);
    log_hit(key, age, queue.size());
    schedule_refill(key, target);
    return std::move(entry.ws);
  }
  count(false);
  schedule_refill(key, target);
  return nullptr;
}

template <typename Key, typename Target>
void IdlePool<Key, Target>::schedule_refill(const Key& key, const Target& target) {
  if (!tasks_ || refilling_.count(key)) return;
  refilling_.insert(key);
  tasks_->spawn(refill(key, target, generation_));
}

template <typename Key, typename Target>
asio::awaitable<void> IdlePool<Key, Target>::refill(Key key, Target target, uint64_t generation) {
  // However the refill ends, the key may be refilled again (unless a stop already forgot it).
  struct Release {
    IdlePool* pool;
    const Key& key;
    uint64_t generation;
    ~Release() {
      if (pool->generation_ == generation) pool->refilling_.erase(key);
    }
  } release{this, key, generation};

  const size_t pooled = pooled_total();
  const long room = pooled >= POOLED_CONNECTIONS_MAX ? 0 : static_cast<long>(POOLED_CONNECTIONS_MAX - pooled);
  const long needed = std::min(static_cast<long>(settings_.pool_size) - static_cast<long>(idle_count(key)), room);
  if (needed <= 0) co_return;
  connecting_ += static_cast<size_t>(needed);
  const bool fronting = fronting_now();

  auto batch = std::make_shared<Batch>();
  for (long i = 0; i < needed; ++i) batch->slots.push_back(std::make_unique<typename Batch::Slot>(executor_));
  // All at once: a refill costs one connect time, not `needed` of them.
  for (size_t i = 0; i < batch->slots.size(); ++i) tasks_->spawn(attempt(batch, i, connect_one(key, target, fronting)));

  for (auto& slot : batch->slots) {
    co_await slot->done.wait();
    if (generation != generation_) continue;
    --connecting_;
    if (slot->ws)
      idle_[key].push_back({std::move(slot->ws), now()});
    else
      note_refill_failure(key, slot->failure);
  }
  if (generation == generation_) log_refilled(key, idle_count(key));
}

template <typename Key, typename Target>
asio::awaitable<void> IdlePool<Key, Target>::attempt(std::shared_ptr<Batch> batch, size_t index,
                                                     asio::awaitable<std::unique_ptr<RawWebSocket>> connect) {
  auto& slot = *batch->slots[index];
  try {
    slot.ws = co_await std::move(connect);
  } catch (const std::exception& e) {
    // Only noted: the queue stays shorter, and the next get schedules another refill.
    slot.failure = logging::describe(e);
  }
  if (!slot.ws && slot.failure.empty()) slot.failure = "no connection";
  slot.done.set();
}

template <typename Key, typename Target>
size_t IdlePool<Key, Target>::pooled_total() const {
  size_t total = connecting_;
  for (const auto& [key, queue] : idle_) total += queue.size();
  return total;
}

template <typename Key, typename Target>
void IdlePool<Key, Target>::note_refill_failure(const Key& key, const std::string& error) {
  ++refill_failures_;
  const SteadyTime at = now();
  auto [it, first] = failure_notes_.try_emplace(key);
  FailureNote& note = it->second;
  if (!first && at - note.warned_at < REFILL_WARNING_INTERVAL) {
    ++note.unlogged;
    return;
  }
  log_refill_failed(key, error, note.unlogged);
  note = {at, 0};
}

template <typename Key, typename Target>
void IdlePool<Key, Target>::quiet_close(std::unique_ptr<RawWebSocket> ws) {
  if (!tasks_) return;  // dropping it closes the socket
  tasks_->spawn(
      [](std::unique_ptr<RawWebSocket> closing) -> asio::awaitable<void> { co_await closing->close(); }(std::move(ws)));
}

template class IdlePool<WsPoolKey, WsPoolTarget>;
template class IdlePool<CfWorkerPoolKey, std::string>;

// ---------------------------------------------------------------------------------------------

std::unique_ptr<RawWebSocket> WsPool::get(int dc, bool is_media, const std::string& target_ip,
                                          const std::array<std::string, 2>& domains) {
  return take({dc, is_media}, WsPoolTarget{target_ip, domains});
}

void WsPool::warmup() {
  const auto& redirects = settings_.dc_redirects;
  for (const auto& [dc, ip] : redirects) {
    schedule_refill({dc, false}, WsPoolTarget{ip, ws_domains(dc, false)});
    schedule_refill({dc, true}, WsPoolTarget{ip, ws_domains(dc, true)});
  }
  logging::proxy().info("WS pool warmup started for {} DC(s)", redirects.size());
}

asio::awaitable<std::unique_ptr<RawWebSocket>> WsPool::connect_one(WsPoolKey, WsPoolTarget target, bool fronting) {
  std::optional<std::string> sni;
  if (fronting) sni = std::string(build::FRONTING_SNI_HOST);
  const std::string path = "/apiws";
  std::exception_ptr redirected;
  for (const auto& name : target.domains) {
    try {
      co_return co_await RawWebSocket::connect(target.ip, name, POOL_CONNECT_TIMEOUT, settings_.buffer_size, path, sni);
    } catch (const WsHandshakeError& e) {
      // A redirecting name may have a sibling that serves; any other answer ends the attempt.
      if (!e.is_redirect()) throw;
      redirected = std::current_exception();
    }
  }
  if (redirected) std::rethrow_exception(redirected);
  throw std::invalid_argument("no gateway name to connect to");
}

void WsPool::count(bool hit) {
  ++(hit ? stats_.pool_hits : stats_.pool_misses);
}

void WsPool::log_hit(const WsPoolKey& key, std::chrono::duration<double> age, size_t left) const {
  logging::proxy().debug("WS pool hit DC{}{} (age={:.1f}s, left={})", key.first, key.second ? "m" : "", age.count(),
                         left);
}

void WsPool::log_refilled(const WsPoolKey& key, size_t ready) const {
  logging::proxy().debug("WS pool refilled DC{}{}: {} ready", key.first, key.second ? "m" : "", ready);
}

void WsPool::log_refill_failed(const WsPoolKey& key, const std::string& error, size_t unlogged) const {
  logging::proxy().warn("WS pool refill DC{}{} failed: {}{}", key.first, key.second ? "m" : "", error,
                        unlogged_note(unlogged));
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<RawWebSocket> CfWorkerPool::get(int dc, const std::string& worker_domain,
                                                const std::string& fallback_dst) {
  return take({dc, worker_domain}, fallback_dst);
}

void CfWorkerPool::warmup() {
  const auto& workers = settings_.cfproxy_worker_domains;
  std::vector<std::pair<int, std::string>> dcs;
  for (const auto& [dc, ip] : DC_DEFAULT_IPS) {
    if (!settings_.dc_redirects.count(dc)) dcs.emplace_back(dc, ip);
  }
  if (dcs.empty() || workers.empty()) return;
  for (const auto& domain : workers) {
    for (const auto& [dc, ip] : dcs) schedule_refill({dc, domain}, ip);
  }
  logging::proxy().info("CF worker pool warmup started for {} DC(s)", dcs.size());
}

asio::awaitable<std::unique_ptr<RawWebSocket>> CfWorkerPool::connect_one(CfWorkerPoolKey key, std::string fallback_dst,
                                                                         bool) {
  const std::string path = worker_request_path(fallback_dst, key.first);
  co_return co_await RawWebSocket::connect(key.second, key.second, POOL_CONNECT_TIMEOUT, settings_.buffer_size, path);
}

void CfWorkerPool::count(bool hit) {
  ++(hit ? stats_.cf_pool_hits : stats_.cf_pool_misses);
}

void CfWorkerPool::log_hit(const CfWorkerPoolKey& key, std::chrono::duration<double> age, size_t left) const {
  logging::proxy().debug("CF worker pool hit DC{} (age={:.1f}s, left={})", key.first, age.count(), left);
}

void CfWorkerPool::log_refilled(const CfWorkerPoolKey& key, size_t ready) const {
  logging::proxy().debug("CF worker pool refilled DC{}: {} ready", key.first, ready);
}

void CfWorkerPool::log_refill_failed(const CfWorkerPoolKey& key, const std::string& error, size_t unlogged) const {
  logging::proxy().warn("CF worker pool refill DC{} via {} failed: {}{}", key.first, key.second, error,
                        unlogged_note(unlogged));
}

}  // namespace corvane
