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
  // Nothing is scheduled from here on, not even by a task that ends while stop waits: a
  // keepalive started then would never end.
  stopped_ = true;
  ++generation_;
  refilling_.clear();
  refill_again_.clear();
  connecting_ = 0;
  keepalive_running_ = false;
  if (tasks_) {
    tasks_->cancel_all();
    co_await tasks_->wait_empty();
    // The group's timers belong to this loop, which may be gone before the pool is destroyed:
    // release them while the loop still runs.
    tasks_.reset();
  }
  // Only now: a keepalive ping reads its connection in place until its task has ended.
  idle_.clear();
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
asio::awaitable<std::unique_ptr<RawWebSocket>> IdlePool<Key, Target>::take(Key key, Target target) {
  const uint64_t generation = generation_;
  bool path_silent = false;  // a check of this key ran out its limit
  for (;;) {
    if (generation != generation_) co_return nullptr;
    auto& queue = idle_[key];
    auto free = std::find_if(queue.begin(), queue.end(), [](const Entry& e) { return !e.checking; });
    if (free == queue.end()) {
      if (queue.empty() || path_silent) break;
      // Every connection left has a keepalive ping out: its answer is as good as one of ours.
      auto done = queue.front().checking;
      try {
        co_await within(done->wait(), HAND_OUT_PING_LIMIT);
      } catch (const TimeoutError&) {
        break;
      }
      continue;
    }
    Entry entry = std::move(*free);
    queue.erase(free);
    const SteadyTime at = now();
    if (at - entry.created > max_age_) {
      quiet_close(std::move(entry.ws));
      continue;
    }
    const auto state = entry.ws->idle_state();
    if (state == RawWebSocket::IdleState::gone) {
      quiet_close(std::move(entry.ws));
      continue;
    }
    if (state == RawWebSocket::IdleState::quiet && at - entry.alive_at <= POOL_LIVENESS_AGE)
      co_return hand_out(key, target, std::move(entry), at);
    if (path_silent) {
      quiet_close(std::move(entry.ws));
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    const bool alive = co_await entry.ws->check_alive(HAND_OUT_PING_LIMIT);
    if (generation != generation_) co_return nullptr;
    if (alive) co_return hand_out(key, target, std::move(entry), at);
    path_silent = std::chrono::steady_clock::now() - started >= HAND_OUT_PING_LIMIT;
    quiet_close(std::move(entry.ws));
  }
  count(false);
  schedule_refill(key, target, true);
  co_return nullptr;
}

template <typename Key, typename Target>
std::unique_ptr<RawWebSocket> IdlePool<Key, Target>::hand_out(const Key& key, const Target& target, Entry entry,
                                                              SteadyTime at) {
  count(true);
  log_hit(key, at - entry.created, idle_count(key));
  schedule_refill(key, target, true);
  return std::move(entry.ws);
}

template <typename Key, typename Target>
void IdlePool<Key, Target>::schedule_refill(const Key& key, const Target& target, bool at_once) {
  if (!tasks_ || stopped_) return;
  targets_.insert_or_assign(key, target);
  start_keepalive();
  if (refilling_.count(key)) return;
  refilling_.insert(key);
  tasks_->spawn(refill(key, target, generation_, at_once));
}

template <typename Key, typename Target>
void IdlePool<Key, Target>::plan_warmup(const std::string& address, size_t count) {
  if (count == 0) return;
  const auto spread = std::chrono::duration_cast<std::chrono::steady_clock::duration>(WARMUP_SPREAD);
  paces_[address].spacing = std::min<std::chrono::steady_clock::duration>(DIAL_SPACING, spread / count);
}

template <typename Key, typename Target>
std::chrono::steady_clock::duration IdlePool<Key, Target>::dial_delay(const std::string& address, bool at_once) {
  const auto at = std::chrono::steady_clock::now();
  Pace& pace = paces_[address];
  if (at_once) {
    pace.next = std::max(pace.next, at + pace.spacing);
    return {};
  }
  const auto start = std::max(at, pace.next);
  pace.next = start + pace.spacing;
  return start - at;
}

template <typename Key, typename Target>
asio::awaitable<void> IdlePool<Key, Target>::refill(Key key, Target target, uint64_t generation, bool at_once) {
  // However the refill ends, the key may be refilled again (unless a stop already forgot it),
  // and is at once when a connection it counted as pooled died meanwhile.
  struct Release {
    IdlePool* pool;
    const Key& key;
    const Target& target;
    uint64_t generation;
    ~Release() {
      if (pool->generation_ != generation) return;
      pool->refilling_.erase(key);
      if (pool->refill_again_.erase(key)) pool->schedule_refill(key, target);
    }
  } release{this, key, target, generation};

  const size_t pooled = pooled_total();
  const long room = pooled >= POOLED_CONNECTIONS_MAX ? 0 : static_cast<long>(POOLED_CONNECTIONS_MAX - pooled);
  const long needed = std::min(static_cast<long>(settings_.pool_size) - static_cast<long>(idle_count(key)), room);
  if (needed <= 0) co_return;
  connecting_ += static_cast<size_t>(needed);
  const bool fronting = fronting_now();

  auto batch = std::make_shared<Batch>();
  for (long i = 0; i < needed; ++i) batch->slots.push_back(std::make_unique<typename Batch::Slot>(executor_));
  // Each attempt waits only for its turn at the address, not for the attempts before it: a
  // refill costs one connect time plus the spacing, not `needed` connect times.
  const std::string address = address_of(key, target);
  for (size_t i = 0; i < batch->slots.size(); ++i)
    tasks_->spawn(attempt(batch, i, dial_delay(address, at_once && i == 0), connect_one(key, target, fronting)));

  for (auto& slot : batch->slots) {
    co_await slot->done.wait();
    if (generation != generation_) continue;
    --connecting_;
    if (slot->ws) {
      const SteadyTime at = now();
      idle_[key].push_back({std::move(slot->ws), at, at, nullptr});
    } else {
      note_refill_failure(key, slot->failure);
    }
  }
  if (generation == generation_) log_refilled(key, idle_count(key));
}

template <typename Key, typename Target>
void IdlePool<Key, Target>::start_keepalive() {
  if (keepalive_running_ || !tasks_ || settings_.pool_size <= 0) return;
  keepalive_running_ = true;
  tasks_->spawn(keepalive(generation_));
}

template <typename Key, typename Target>
asio::awaitable<void> IdlePool<Key, Target>::keepalive(uint64_t generation) {
  const std::chrono::seconds interval{std::clamp(settings_.ws_keepalive_interval, WS_KEEPALIVE_MIN, WS_KEEPALIVE_MAX)};
  asio::steady_timer timer(executor_);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (generation != generation_) co_return;
    const SteadyTime at = now();
    for (auto& [key, queue] : idle_) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->checking) {
          ++it;
        } else if (at - it->created > max_age_) {
          // It will never be handed out: no use keeping the gateway's side of it open.
          quiet_close(std::move(it->ws));
          it = queue.erase(it);
        } else {
          it->checking = std::make_shared<Event>(executor_);
          tasks_->spawn(ping_idle(key, it->ws.get(), it->checking, generation));
          ++it;
        }
      }
    }
  }
}

template <typename Key, typename Target>
asio::awaitable<void> IdlePool<Key, Target>::ping_idle(Key key, RawWebSocket* ws, std::shared_ptr<Event> done,
                                                       uint64_t generation) {
  // The entry stays in its queue meanwhile, owning `ws`; nobody else touches a connection under
  // check, and stop waits for this task before it drops the queues.
  const bool alive = co_await ws->check_alive(KEEPALIVE_PONG_LIMIT);
  if (generation != generation_) co_return;
  auto& queue = idle_[key];
  auto it = std::find_if(queue.begin(), queue.end(), [ws](const Entry& e) { return e.ws.get() == ws; });
  if (it != queue.end()) {
    if (alive) {
      it->alive_at = now();
      it->checking.reset();
    } else {
      quiet_close(std::move(it->ws));
      queue.erase(it);
      auto target = targets_.find(key);
      // A refill that runs now counted this one as pooled: it refills once more when it ends.
      if (refilling_.count(key))
        refill_again_.insert(key);
      else if (target != targets_.end())
        schedule_refill(key, target->second);
    }
  }
  done->set();
}

template <typename Key, typename Target>
asio::awaitable<void> IdlePool<Key, Target>::attempt(std::shared_ptr<Batch> batch, size_t index,
                                                     std::chrono::steady_clock::duration delay,
                                                     asio::awaitable<std::unique_ptr<RawWebSocket>> connect) {
  auto& slot = *batch->slots[index];
  try {
    if (delay > std::chrono::steady_clock::duration::zero()) {
      asio::steady_timer turn(co_await asio::this_coro::executor, delay);
      co_await turn.async_wait(asio::use_awaitable);
    }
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

asio::awaitable<std::unique_ptr<RawWebSocket>> WsPool::get(int dc, bool is_media, std::string target_ip,
                                                           std::array<std::string, 2> domains) {
  // Not a coroutine of its own: take's frame holds the arguments.
  return take(WsPoolKey{dc, is_media}, WsPoolTarget{std::move(target_ip), std::move(domains)});
}

void WsPool::warmup() {
  const auto& redirects = settings_.dc_redirects;
  std::map<std::string, size_t> per_address;
  for (const auto& [dc, ip] : redirects) per_address[ip] += 2 * static_cast<size_t>(std::max(0, settings_.pool_size));
  for (const auto& [ip, count] : per_address) plan_warmup(ip, std::min(count, POOLED_CONNECTIONS_MAX));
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

asio::awaitable<std::unique_ptr<RawWebSocket>> CfWorkerPool::get(int dc, std::string worker_domain,
                                                                 std::string fallback_dst) {
  return take(CfWorkerPoolKey{dc, std::move(worker_domain)}, std::move(fallback_dst));
}

void CfWorkerPool::warmup() {
  const auto& workers = settings_.cfproxy_worker_domains;
  std::vector<std::pair<int, std::string>> dcs;
  for (const auto& [dc, ip] : DC_DEFAULT_IPS) {
    if (!settings_.dc_redirects.count(dc)) dcs.emplace_back(dc, ip);
  }
  if (dcs.empty() || workers.empty()) return;
  for (const auto& domain : workers)
    plan_warmup(domain,
                std::min(dcs.size() * static_cast<size_t>(std::max(0, settings_.pool_size)), POOLED_CONNECTIONS_MAX));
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
