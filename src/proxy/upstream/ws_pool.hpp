// Pools of upgraded, idle WebSocket connections: a session that finds one ready skips the TCP
// connect, the TLS handshake and the upgrade exchange at its start.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/net.hpp"
#include "base/settings.hpp"
#include "base/stats.hpp"
#include "upstream/raw_websocket.hpp"
#include "upstream/routing_memory.hpp"

namespace corvane {

/// Connections one pool holds at most, idle and being opened, over all its keys together: the
/// product of pool_size, DCs and Worker domains can reach thousands, and each is a descriptor
/// the sessions cannot use. 128 ready connections outlast any burst of session starts within one
/// refill's connect time, and both pools together leave most of even a 1024-descriptor limit.
inline constexpr size_t POOLED_CONNECTIONS_MAX = 128;

/// The request path of a Cloudflare Worker that forwards to `dst`: "/apiws?dst=<dst>&dc=<dc>",
/// the values form-encoded.
std::string worker_request_path(const std::string& dst, int dc);

/// What both pools share: per key a first-in first-out queue of idle connections with their
/// creation times, and at most one refill per key at a time. A refill opens what its key lacks
/// of `pool_size`, but never more than keeps the pool within POOLED_CONNECTIONS_MAX. A pool belongs to one run: it
/// reads that run's settings and counts into its counters, both of which must outlive it.
///
/// @par Thread safety
/// Loop thread only: every member runs on the event loop given at construction, and so do the
/// refills and background closes the pool starts there.
template <typename Key, typename Target>
class IdlePool {
 public:
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  /// Cancels the running refills and background closes, waits until they have ended, and drops
  /// every idle connection: pooled sockets belong to the loop, which is about to end. Must have
  /// run before the pool's loop is destroyed; the pool schedules nothing afterwards.
  asio::awaitable<void> stop();

  /// Replaces the clock the pool ages connections by; an empty function restores the steady
  /// clock. Tests age connections without sleeping.
  void set_clock(Clock clock);

  /// Idle connections queued for `key` (aged or dead ones included until a `get` meets them).
  size_t idle_count(const Key& key) const;

  /// Connection attempts of refills that failed (refused, redirected on every name, timed out,
  /// broken). Attempts cut short by `stop` do not count.
  /// Each failure is also logged as a warning, at most once a minute per key (by the pool's
  /// clock); the warning tells how many failures of the key went unlogged before it.
  uint64_t refill_failures() const { return refill_failures_; }

 protected:
  IdlePool(std::chrono::steady_clock::duration max_age, const asio::any_io_executor& executor,
           const ProxySettings& settings, Stats& stats);
  virtual ~IdlePool() = default;

  SteadyTime now() const { return now_of(clock_); }

  /// The oldest idle connection of `key` that is not older than the age limit and still open;
  /// older or dead ones met on the way are closed in the background. Never waits. Counts a hit
  /// or a miss and, either way, schedules a refill of `key` towards `target`.
  std::unique_ptr<RawWebSocket> take(const Key& key, const Target& target);

  /// Starts a refill of `key` unless one is running.
  void schedule_refill(const Key& key, const Target& target);

  /// One connection attempt of a refill; throws what made it fail.
  virtual asio::awaitable<std::unique_ptr<RawWebSocket>> connect_one(Key key, Target target, bool fronting) = 0;
  /// Whether the attempts of a refill starting now use the fronting server name.
  virtual bool fronting_now() const { return false; }
  virtual void count(bool hit) = 0;
  virtual void log_hit(const Key& key, std::chrono::duration<double> age, size_t left) const = 0;
  virtual void log_refilled(const Key& key, size_t ready) const = 0;
  /// `unlogged`: failures of the key since its last warning.
  virtual void log_refill_failed(const Key& key, const std::string& error, size_t unlogged) const = 0;

 private:
  struct Entry {
    std::unique_ptr<RawWebSocket> ws;
    SteadyTime created;
  };
  struct Batch;
  // When a key's last failure warning went out, and how many failures came since.
  struct FailureNote {
    SteadyTime warned_at{};
    size_t unlogged = 0;
  };

  asio::awaitable<void> refill(Key key, Target target, uint64_t generation);
  static asio::awaitable<void> attempt(std::shared_ptr<Batch> batch, size_t index,
                                       asio::awaitable<std::unique_ptr<RawWebSocket>> connect);
  void quiet_close(std::unique_ptr<RawWebSocket> ws);
  void note_refill_failure(const Key& key, const std::string& error);
  // Idle connections of every key plus the attempts of running refills.
  size_t pooled_total() const;

  const std::chrono::steady_clock::duration max_age_;
  std::map<Key, std::deque<Entry>> idle_;
  std::set<Key> refilling_;
  std::map<Key, FailureNote> failure_notes_;
  uint64_t refill_failures_ = 0;
  size_t connecting_ = 0;  // attempts of running refills not yet collected
  // Bumped by stop: a refill of an older generation must not touch the pool any more.
  uint64_t generation_ = 0;
  Clock clock_;
  asio::any_io_executor executor_;
  std::unique_ptr<TaskGroup> tasks_;

 protected:
  const ProxySettings& settings_;
  Stats& stats_;
};

/// Key of the gateway pool: DC number and media flag.
using WsPoolKey = std::pair<int, bool>;
/// Where a gateway refill connects: the DC's target address and its gateway names in order.
struct WsPoolTarget {
  std::string ip;
  std::array<std::string, 2> domains;
};

/// Idle connections to Telegram's WebSocket gateways, per DC and media flag.
class WsPool final : public IdlePool<WsPoolKey, WsPoolTarget> {
 public:
  /// Gateways may drop a connection that stays silent for long; older ones are not handed out.
  static constexpr std::chrono::seconds WS_POOL_MAX_AGE{120};

  /// Refills read the fronting period from `routing`, which must outlive the pool.
  WsPool(const asio::any_io_executor& executor, const ProxySettings& settings, Stats& stats,
         const RoutingMemory& routing)
      : IdlePool(WS_POOL_MAX_AGE, executor, settings, stats), routing_(routing) {}

  /// An idle connection to the gateway of `dc` (see IdlePool::take), or nothing. The refill it
  /// schedules connects to `target_ip` under `domains`, in order.
  std::unique_ptr<RawWebSocket> get(int dc, bool is_media, const std::string& target_ip,
                                    const std::array<std::string, 2>& domains);

  /// Schedules a refill for every DC of the settings' `dc_redirects`, non-media and media.
  void warmup();

 private:
  asio::awaitable<std::unique_ptr<RawWebSocket>> connect_one(WsPoolKey key, WsPoolTarget target,
                                                             bool fronting) override;
  bool fronting_now() const override { return routing_.fronting_active(); }
  void count(bool hit) override;
  void log_hit(const WsPoolKey& key, std::chrono::duration<double> age, size_t left) const override;
  void log_refilled(const WsPoolKey& key, size_t ready) const override;
  void log_refill_failed(const WsPoolKey& key, const std::string& error, size_t unlogged) const override;

  const RoutingMemory& routing_;
};

/// Key of the Worker pool: DC number and Worker domain (media and non-media share connections).
using CfWorkerPoolKey = std::pair<int, std::string>;

/// Idle connections to the user's Cloudflare Workers, per DC and Worker domain. The refill
/// target is the DC's default address, which the Worker is asked to forward to.
class CfWorkerPool final : public IdlePool<CfWorkerPoolKey, std::string> {
 public:
  /// Shorter than the gateways' limit: Workers end idle connections sooner.
  static constexpr std::chrono::seconds WS_POOL_MAX_AGE{100};

  CfWorkerPool(const asio::any_io_executor& executor, const ProxySettings& settings, Stats& stats)
      : IdlePool(WS_POOL_MAX_AGE, executor, settings, stats) {}

  /// An idle connection to `worker_domain` that forwards to `fallback_dst` for `dc`, or nothing.
  std::unique_ptr<RawWebSocket> get(int dc, const std::string& worker_domain, const std::string& fallback_dst);

  /// For each configured Worker domain, schedules a refill for every DC of DC_DEFAULT_IPS that
  /// has no entry in the settings' `dc_redirects`. Does nothing (and logs nothing) when there is
  /// no such DC or no Worker domain.
  void warmup();

 private:
  asio::awaitable<std::unique_ptr<RawWebSocket>> connect_one(CfWorkerPoolKey key, std::string fallback_dst,
                                                             bool fronting) override;
  void count(bool hit) override;
  void log_hit(const CfWorkerPoolKey& key, std::chrono::duration<double> age, size_t left) const override;
  void log_refilled(const CfWorkerPoolKey& key, size_t ready) const override;
  void log_refill_failed(const CfWorkerPoolKey& key, const std::string& error, size_t unlogged) const override;
};

}  // namespace corvane
