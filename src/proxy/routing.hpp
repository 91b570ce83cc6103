// Process-wide routing memory: what recent sessions learned about failing routes.
#pragma once

#include <map>
#include <set>
#include <string>

namespace corvane {

/// Deadlines are seconds on the monotonic clock. Touched on the proxy's event-loop thread only;
/// cleared by every start of the server loop.
struct RoutingState {
  std::set<std::string> ws_blacklist;            // DC keys whose gateways only redirect
  std::map<std::string, double> dc_fail_until;   // DC key -> shorter connect timeout until
  std::map<std::string, double> ip_fail_until;   // gateway IP -> skip WebSocket until
  double fronting_until = 0;                      // fronted connects until

  void clear();
  /// "DC2, DC4m" in ascending text order of the keys, or "none".
  std::string blacklist_text() const;
};

extern RoutingState routing;

/// Seconds on the monotonic clock: the time base of every routing deadline.
double monotonic_seconds();

/// The DC key of a session: the DC number, then "m" for media connections.
std::string dc_key(int dc, bool is_media);

}  // namespace corvane
