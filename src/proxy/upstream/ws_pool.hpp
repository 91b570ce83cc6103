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

/// A pooled connection last known alive (made, or answered a ping) longer ago than this is pinged
/// before it is handed out: after a network change, packets of the old connections vanish without
/// a reset, and a session started on one would wait for an answer that never comes. Within a few
/// seconds such a change is unlikely, and the hand-out costs nothing.
inline constexpr std::chrono::seconds POOL_LIVENESS_AGE{5};
/// How long a session waits for the pong of a pooled connection it is about to take: one round
/// trip of a slow mobile path. Past it, a fresh connection is the better bet.
inline constexpr std::chrono::seconds HAND_OUT_PING_LIMIT{1};
/// How long a keepalive ping of an idle connection may go unanswered before the connection is
/// closed and replaced; nobody waits on it, so it allows for a path that is only slow.
inline constexpr std::chrono::seconds KEEPALIVE_PONG_LIMIT{5};
/// The least time between two connects of a pool to one address, so that a warm-up does not
/// open a burst of connections at once (a gateway answers too many from one address with -429).
inline constexpr std::chrono::milliseconds DIAL_SPACING{200};
/// The warm-up's connects to one address all start within this, however many there are: they
/// are spaced closer than DIAL_SPACING when it would take longer.
inline constexpr std::chrono::seconds WARMUP_SPREAD{3};

/// The request path of a Cloudflare Worker that forwards to `dst`: "/apiws?dst=<dst>&dc=<dc>",
/// the values form-encoded.
std::string worker_request_path(const std::string& dst, int dc);

/// What both pools share: per key a first-in first-out queue of idle connections with their
/// creation times, and at most one refill per key at a time. A refill opens what its key lacks
/// of `pool_size`, but never more than keeps the pool within POOLED_CONNECTIONS_MAX. A pool belongs to one run: it
/// reads that run's settings and counts into its counters, both of which must outlive it.
///
/// Idle connections are kept honest: every `ws_keepalive_interval` seconds each one gets a ping
/// (KEEPALIVE_PONG_LIMIT to answer, else it is closed and its key refilled), and `take` pings one
/// last known alive more than POOL_LIVENESS_AGE ago before handing it out. Connects to one
/// address are spaced DIAL_SPACING apart, except the first of a refill that a session's `take`
/// started.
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

  /// Idle connections queued for `key` (aged or dead ones included until a `get` or a keepalive
  /// ping meets them).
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

  /// The oldest idle connection of `key` that is not older than the age limit and still alive;
  /// older or dead ones met on the way are closed in the background. Returns at once for a
  /// connection known alive within POOL_LIVENESS_AGE that has received nothing; any other is
  /// pinged first (at most HAND_OUT_PING_LIMIT), and so is one that received something (a close
  /// frame, a ping) while it waited. One whose keepalive ping is out is waited for, as long.
  /// After one check ran out its limit, the key's other unconfirmed connections are closed
  /// rather than checked: they share the path. Counts a hit or a miss and, either way,
  /// schedules a refill of `key` towards `target`, whose first connect starts at once.
  asio::awaitable<std::unique_ptr<RawWebSocket>> take(Key key, Target target);

  /// Starts a refill of `key` unless one is running. `at_once`: its first connect does not wait
  /// for its turn at the address.
  void schedule_refill(const Key& key, const Target& target, bool at_once = false);
  /// Spaces the warm-up's connects to `address`, `count` of them, over WARMUP_SPREAD at most.
  void plan_warmup(const std::string& address, size_t count);
  /// Where the connects of `key` go, for spacing them: the same address shares one pace.
  virtual std::string address_of(const Key& key, const Target& target) const = 0;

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
    SteadyTime alive_at;  // made, or answered a ping
    // Set while a keepalive ping is out: that task reads the connection, nobody else may. Set
    // when it has decided.
    std::shared_ptr<Event> checking;
  };
  struct Batch;
  // The connects of a pool to one address: when the next may start, and how far apart.
  struct Pace {
    std::chrono::steady_clock::time_point next{};
    std::chrono::steady_clock::duration spacing = DIAL_SPACING;
  };
  // When a key's last failure warning went out, and how many failures came since.
  struct FailureNote {
    SteadyTime warned_at{};
    size_t unlogged = 0;
  };

  asio::awaitable<void> refill(Key key, Target target, uint64_t generation, bool at_once);
  static asio::awaitable<void> attempt(std::shared_ptr<Batch> batch, size_t index,
                                       std::chrono::steady_clock::duration delay,
                                       asio::awaitable<std::unique_ptr<RawWebSocket>> connect);
  // How long a connect to `address` waits for its turn; takes the turn.
  std::chrono::steady_clock::duration dial_delay(const std::string& address, bool at_once);
  // Pings every idle connection at each interval, for the life of the pool.
  asio::awaitable<void> keepalive(uint64_t generation);
  asio::awaitable<void> ping_idle(Key key, RawWebSocket* ws, std::shared_ptr<Event> done, uint64_t generation);
  void start_keepalive();
  // Hands `entry` out of `queue` at `at`: counts the hit and refills.
  std::unique_ptr<RawWebSocket> hand_out(const Key& key, const Target& target, Entry entry, SteadyTime at);
  void quiet_close(std::unique_ptr<RawWebSocket> ws);
  void note_refill_failure(const Key& key, const std::string& error);
  // Idle connections of every key plus the attempts of running refills.
  size_t pooled_total() const;

  const std::chrono::steady_clock::duration max_age_;
  std::map<Key, std::deque<Entry>> idle_;
  std::set<Key> refilling_;
  std::set<Key> refill_again_;  // refilling keys to refill once more when their refill ends
  std::map<Key, FailureNote> failure_notes_;
  std::map<Key, Target> targets_;  // where each key was last refilled towards
  std::map<std::string, Pace> paces_;
  bool keepalive_running_ = false;
  bool stopped_ = false;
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
  asio::awaitable<std::unique_ptr<RawWebSocket>> get(int dc, bool is_media, std::string target_ip,
                                                     std::array<std::string, 2> domains);

  /// Schedules a refill for every DC of the settings' `dc_redirects`, non-media and media, their
  /// connects spread over WARMUP_SPREAD per address.
  void warmup();

 private:
  std::string address_of(const WsPoolKey&, const WsPoolTarget& target) const override { return target.ip; }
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
  asio::awaitable<std::unique_ptr<RawWebSocket>> get(int dc, std::string worker_domain, std::string fallback_dst);

  /// For each configured Worker domain, schedules a refill for every DC of DC_DEFAULT_IPS that
  /// has no entry in the settings' `dc_redirects`, their connects spread over WARMUP_SPREAD per
  /// Worker domain. Does nothing (and logs nothing) when there is no such DC or no Worker domain.
  void warmup();

 private:
  std::string address_of(const CfWorkerPoolKey& key, const std::string&) const override { return key.second; }
  asio::awaitable<std::unique_ptr<RawWebSocket>> connect_one(CfWorkerPoolKey key, std::string fallback_dst,
                                                             bool fronting) override;
  void count(bool hit) override;
  void log_hit(const CfWorkerPoolKey& key, std::chrono::duration<double> age, size_t left) const override;
  void log_refilled(const CfWorkerPoolKey& key, size_t ready) const override;
  void log_refill_failed(const CfWorkerPoolKey& key, const std::string& error, size_t unlogged) const override;
};

}  // namespace corvane
