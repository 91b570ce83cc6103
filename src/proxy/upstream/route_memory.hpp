// What sessions learned about each way to a DC: its last failure and kind, its cooldown, its last
// success, and how long ago a session wanted it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace corvane {

using SteadyTime = std::chrono::steady_clock::time_point;

/// The kinds of way to a DC, in the order sessions prefer them.
enum class RouteKind {
  gateway,  // Telegram's WebSocket gateway of the DC
  worker,   // a Cloudflare Worker of the user's, forwarding to the DC's default address
  cfproxy,  // a Cloudflare-proxied domain under its "kws<dc>" name
  dc_tcp,   // plain TCP to the DC's default address
};

/// One way to reach a DC.
///   gateway: `key` the DC key, `name` the gateway address;
///   worker:  `name` the Worker domain (shared by every DC);
///   cfproxy: `name` the "kws<dc>.<base>" name (a DC's by its nature);
///   tcp:     `name` the DC's "address:port".
struct RouteId {
  RouteKind kind = RouteKind::dc_tcp;
  std::string key;
  std::string name;
  auto operator<=>(const RouteId&) const = default;
};

/// "gateway", "worker", "cfproxy" or "tcp".
const char* to_string(RouteKind kind);
/// How log lines name a route: "gateway 149.154.167.220 for DC2m", "CF worker a.example",
/// "CF proxy kws3.b.example", "TCP 149.154.175.100:443".
std::string route_text(const RouteId& route);

/// What made an attempt fail.
enum class FailureKind {
  timeout,      // no answer within its time limit
  refused,      // the connection was refused (or reset before an answer)
  tls,          // the TLS handshake or the certificate check failed
  http_status,  // the upgrade was answered with a status other than 101
  other,
};

/// "timeout", "refused", "TLS", "HTTP <status>" or "error".
std::string failure_text(FailureKind kind, int status);

/// How a candidate's last use ended.
enum class RouteOutcome {
  none,     // never used
  success,  // it connected
  failure,  // it failed
  lost,     // it was still connecting when another route won the session
};

/// What is known of one route.
struct RouteRecord {
  int dc = 0;  // the DC the last session that wanted it was for (a probe connects for it)
  RouteOutcome last = RouteOutcome::none;
  FailureKind kind = FailureKind::other;
  int status = 0;      // the HTTP status of an http_status failure
  std::string detail;  // a short description of the last failure
  int failures = 0;    // failures since the last success
  int spans = 0;       // cooldowns started since the last success
  SteadyTime last_failure{};
  SteadyTime cooling_until{};
  SteadyTime last_success{};
  SteadyTime last_wanted{};  // a session put it on its list (tried it, or skipped it cooling)
  SteadyTime last_probe{};
  SteadyTime last_lost{};

  bool cooling(SteadyTime now) const { return now < cooling_until; }
  /// Failed (or lost) since its last success: a candidate for a background probe.
  bool unproven() const { return last == RouteOutcome::failure || last == RouteOutcome::lost; }
};

/// What a recorded outcome changed, for the one log line per change.
struct RouteChange {
  enum class Kind { none, down, back } kind = Kind::none;
  int failures = 0;  // for back: the failures it came back after
};

/// The first cooldown of a route that failed: short enough that a route that was only briefly
/// unreachable is used again within half a minute, long enough that the sessions of a burst skip
/// it instead of each waiting on it.
inline constexpr std::chrono::seconds ROUTE_COOLDOWN_FIRST{30};
/// Each further failure after a cooldown ran out doubles it, up to this: a route that stays down
/// costs sessions almost nothing while the background probe watches for its return.
inline constexpr std::chrono::seconds ROUTE_COOLDOWN_MAX{900};
/// How many routes are remembered at most. Fed by outside lists (a few hundred proxied names per
/// DC, the user's Workers), so it is bounded; beyond it the oldest healthy records go first.
inline constexpr size_t ROUTE_RECORDS_MAX = 4096;
/// The longest failure detail kept per route.
inline constexpr size_t ROUTE_DETAIL_MAX = 160;

/// The table of routes. Pure bookkeeping: every call is given the time, so one clock (the
/// owner's) rules it.
///
/// @par Thread safety
/// Not synchronised; one run's event-loop thread uses it. A copy is a snapshot.
class RouteMemory {
 public:
  /// The route failed at `at`. A failure while its cooldown runs does not lengthen it (the
  /// sessions that were connecting when the first failed tell nothing new); a failure after that
  /// starts the next, twice as long. `cools` false records the failure without a cooldown (the
  /// gateway, whose address cooldown lives elsewhere).
  RouteChange on_failure(const RouteId& route, int dc, FailureKind kind, int status, const std::string& detail,
                         SteadyTime at, bool cools = true);
  /// The route connected: its cooldown ends and its next one starts again from the first span.
  RouteChange on_success(const RouteId& route, int dc, SteadyTime at);
  /// The route was still connecting when another won. Counts as neither: a probe will tell.
  void on_lost(const RouteId& route, int dc, SteadyTime at);
  /// A session put the route on its list (tried it, or skipped it while it cooled).
  void on_wanted(const RouteId& route, int dc, SteadyTime at);
  void on_probe(const RouteId& route, SteadyTime at);

  bool cooling(const RouteId& route, SteadyTime now) const;
  /// Failed or lost since its last success.
  bool unproven(const RouteId& route) const;
  const RouteRecord* find(const RouteId& route) const;
  const std::map<RouteId, RouteRecord>& records() const { return records_; }

  /// Forces a cooldown, for tests that start from a remembered failure.
  void cool(const RouteId& route, int dc, std::chrono::steady_clock::duration span, SteadyTime now);

  void clear() { records_.clear(); }

 private:
  // Past this many the span is at its longest anyway; the count stops so it cannot overflow.
  static constexpr int MAX_COUNTED = 64;

  RouteRecord& touch(const RouteId& route, int dc, SteadyTime at);
  void evict(SteadyTime now);

  std::map<RouteId, RouteRecord> records_;
};

}  // namespace corvane
