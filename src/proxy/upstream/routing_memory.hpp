// Routing memory: what recent sessions learned about failing routes, and for how long it holds.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "upstream/route_memory.hpp"
#include "upstream/route_snapshot.hpp"

namespace corvane {

/// A source of monotonic time. An empty function stands for std::chrono::steady_clock::now;
/// tests put a clock of their own in its place to let cooldowns pass without sleeping.
using Clock = std::function<SteadyTime()>;

/// The current time of `clock`, or of the steady clock when `clock` is empty.
SteadyTime now_of(const Clock& clock);

/// How long a DC key's gateway address is first avoided after a connect timeout: long enough
/// that the sessions of a burst behind a hung gateway fall back at once instead of each waiting out
/// a timeout of its own, short enough that a gateway that answers again is used within half a
/// minute.
inline constexpr std::chrono::seconds IP_FAIL_COOLDOWN_FIRST{30};
/// The longest such span. Each further timeout after a span has run out doubles it up to here, so a
/// gateway that stays down costs one timed-out session per key every quarter of an hour.
inline constexpr std::chrono::seconds IP_FAIL_COOLDOWN_MAX{900};
/// How long a DC key connects with the short timeout after a failed WebSocket attempt.
inline constexpr std::chrono::seconds DC_FAIL_COOLDOWN{60};
/// How long sessions keep using domain fronting after a fronted connect worked.
inline constexpr std::chrono::seconds FRONTING_COOLDOWN{1800};

/// What one failed WebSocket attempt (every name of the DC tried, fronting included) saw.
struct WsFailure {
  bool timed_out = false;      // a connect ran into its time limit
  bool redirect_seen = false;  // some name answered with a redirect
  bool all_redirects = true;   // every answer was a redirect
  // The last failure, for the gateway's record in the route table.
  FailureKind kind = FailureKind::other;
  int status = 0;
  std::string detail{};
};

/// What the memory concluded from a failure, for the session's log line.
enum class WsVerdict {
  blacklisted,  // every name only redirects: the key leaves the WebSocket route for the run
  cooling,      // the key connects with the short timeout for DC_FAIL_COOLDOWN
};

/// A DC key and the gateway address its connects went to.
using KeyAddress = std::pair<std::string, std::string>;

/// An address cooldown: its deadline and how many timeouts in a row made it.
struct AddressCooldown {
  SteadyTime until{};
  int timeouts = 0;
};

/// The memory of failed routes of one run: DC keys whose gateways only redirect (the blacklist),
/// DC keys that failed lately (they connect with a shorter timeout), gateway addresses that timed
/// out for a DC key (skipped for that key while a Cloudflare fallback exists, for a span that grows
/// with each timeout in a row), and the fronting period (connects use the fronting server name).
/// Every deadline is read against the injected clock.
///
/// The address cooldown is kept per DC key: the DCs that share one address are served under names
/// of their own, and one name that hangs says nothing about the others.
///
/// @par Thread safety
/// Not synchronised: one run's event-loop thread uses it. A copy is a snapshot for inspection.
class RoutingMemory {
 public:
  explicit RoutingMemory(Clock clock = {}) : clock_(std::move(clock)) {}

  SteadyTime now() const { return now_of(clock_); }
  /// Replaces the clock; an empty function restores the steady clock.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  /// The key's gateways only redirect: its sessions skip the WebSocket route.
  bool blacklisted(const std::string& key) const { return blacklist_.count(key) > 0; }
  /// The key failed within DC_FAIL_COOLDOWN: its connects get the short timeout.
  bool dc_cooling(const std::string& key) const { return before(dc_fail_until_, key); }
  /// A connect for `key` to the gateway address timed out and its span has not run out yet.
  bool ip_cooling(const std::string& key, const std::string& ip) const;
  /// Within FRONTING_COOLDOWN of the last fronted connect that worked.
  bool fronting_active() const { return now() < fronting_until_; }

  /// A WebSocket to `ip` for `key` opened: both cooldowns of the key end, and its next timeout
  /// starts again from IP_FAIL_COOLDOWN_FIRST.
  void on_success(const std::string& key, const std::string& ip);
  /// Every attempt for `key` towards `ip` failed as `failure` tells.
  WsVerdict on_failure(const std::string& key, const std::string& ip, const WsFailure& failure);
  /// A fronted connect worked: the fronting period runs FRONTING_COOLDOWN from now.
  void on_fronting_success() { fronting_until_ = now() + FRONTING_COOLDOWN; }
  /// A fronted connect failed: the fronting period ends.
  void on_fronting_failure() { fronting_until_ = {}; }

  /// Seeds a cooldown directly, for tests that start from a remembered failure.
  void cool_dc(const std::string& key, std::chrono::steady_clock::duration span) { dc_fail_until_[key] = now() + span; }
  void cool_ip(const std::string& key, const std::string& ip, std::chrono::steady_clock::duration span) {
    auto& cooldown = ip_fail_until_[{key, ip}];
    cooldown.until = now() + span;
    cooldown.timeouts = std::max(cooldown.timeouts, 1);
  }

  /// Forgets everything.
  void clear();

  // Every candidate route of the sessions and probes (see RouteMemory), read against this
  // memory's clock.

  /// The route failed (for a session, or a probe) for `dc`.
  RouteChange route_failed(const RouteId& route, int dc, FailureKind kind, int status, const std::string& detail,
                           bool cools = true) {
    return routes_.on_failure(route, dc, kind, status, detail, now(), cools);
  }
  /// The route connected.
  RouteChange route_succeeded(const RouteId& route, int dc) { return routes_.on_success(route, dc, now()); }
  /// The route was still connecting when another won the session.
  void route_lost(const RouteId& route, int dc) { routes_.on_lost(route, dc, now()); }
  /// A session of `key` put the route on its list, tried or skipped.
  void route_wanted(const std::string& key, const RouteId& route, int dc);
  /// The route carries a session of `key`: later sessions of the key start with it.
  void route_won(const std::string& key, const RouteId& route);
  bool route_cooling(const RouteId& route) const { return routes_.cooling(route, now()); }
  /// The route the last session of `key` took, if any.
  std::optional<RouteId> route_in_use(const std::string& key) const;
  /// Seeds a cooldown directly, for tests that start from a remembered failure.
  void cool_route(const RouteId& route, int dc, std::chrono::steady_clock::duration span) {
    routes_.cool(route, dc, span, now());
  }
  RouteMemory& routes() { return routes_; }
  const RouteMemory& routes() const { return routes_; }
  /// A gateway probe timed out: the key's address cooldown grows as after a session's timeout.
  void on_gateway_timeout(const std::string& key, const std::string& ip) { on_timeout(key, ip, now()); }

  /// Per DC key: the route in use and since when, the candidates its sessions wanted lately with
  /// their last results and cooldowns (the gateway's is its address cooldown), session counts.
  RouteSnapshot snapshot() const;

  /// "DC2, DC4m" in ascending text order of the keys, or "none".
  std::string blacklist_text() const;

  const std::set<std::string>& blacklist() const { return blacklist_; }
  /// Deadlines as stored; expired ones stay until the key or address succeeds or fails again.
  const std::map<std::string, SteadyTime>& dc_cooldowns() const { return dc_fail_until_; }
  const std::map<KeyAddress, AddressCooldown>& ip_cooldowns() const { return ip_fail_until_; }
  /// The end of the fronting period; the epoch when none ran or the last one failed.
  SteadyTime fronting_until() const { return fronting_until_; }

 private:
  // Past this many the span is at its longest anyway; the count stops so it cannot overflow.
  static constexpr int MAX_COUNTED_TIMEOUTS = 64;

  void on_timeout(const std::string& key, const std::string& ip, SteadyTime at);
  bool before(const std::map<std::string, SteadyTime>& table, const std::string& k) const {
    auto it = table.find(k);
    return it != table.end() && now() < it->second;
  }

  // What a DC key's sessions did lately.
  struct KeyRoutes {
    std::optional<RouteId> in_use;
    SteadyTime since{};
    SteadyTime last_session{};
    std::array<uint64_t, 4> sessions{};
    std::vector<RouteId> recent;  // most recent first, at most RECENT_ROUTES_MAX
  };
  // Enough for every route one session may walk, and a few more.
  static constexpr size_t RECENT_ROUTES_MAX = 16;
  // DC keys come from clients (any 16-bit number): the oldest goes beyond this many.
  static constexpr size_t KEYS_MAX = 64;
  KeyRoutes& key_routes(const std::string& key);

  Clock clock_;
  RouteMemory routes_;
  std::map<std::string, KeyRoutes> keys_;
  std::set<std::string> blacklist_;
  std::map<std::string, SteadyTime> dc_fail_until_;
  std::map<KeyAddress, AddressCooldown> ip_fail_until_;
  SteadyTime fronting_until_{};
};

/// The DC key of a session: the DC number, then "m" for media connections.
std::string dc_key(int dc, bool is_media);

}  // namespace corvane
