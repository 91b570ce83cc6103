#include "session/route_prober.hpp"

#include <gtest/gtest.h>

#include "support/test_routes.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Which route the probe picks, as the clock moves: never one probed or failed within the interval,
// never one no session wanted lately, never a blacklisted key's gateway; the preferred kind first.
TEST(RouteProberTest, PicksTheMostPreferredUnprovenRouteDueAndWantedLately) {
  asio::io_context io;
  Stats stats;
  SteadyTime now = T0;
  RunContext run(io.get_executor(), ProxySettings(ProxySettings::NoSecret{}), stats);
  run.routing.set_clock([&] { return now; });
  RouteProber prober(io.get_executor(), run);
  auto& routes = run.routing.routes();
  EXPECT_FALSE(prober.next_route()) << "nothing failed";

  for (const auto& route : {TCP3, WORKER}) {
    run.routing.route_wanted("3", route, 3);
    run.routing.route_failed(route, 3, FailureKind::timeout, 0, "timed out");
  }
  routes.on_success(TCP3, 3, now);
  EXPECT_FALSE(prober.next_route()) << "the Worker failed just now";
  now += ROUTE_PROBE_INTERVAL;
  EXPECT_EQ(prober.next_route(), WORKER);
  routes.on_probe(WORKER, now);
  EXPECT_FALSE(prober.next_route()) << "probed just now; TCP is proven";

  // A gateway that lost a race comes before the Worker, unless its key is blacklisted.
  run.routing.route_wanted("2", GATEWAY2, 2);
  run.routing.route_lost(GATEWAY2, 2);
  now += ROUTE_PROBE_INTERVAL;
  EXPECT_EQ(prober.next_route(), GATEWAY2);
  run.routing.on_failure("2", GATEWAY2.name, {.redirect_seen = true});
  EXPECT_EQ(prober.next_route(), WORKER);

  // Routes nobody wanted for minutes are left alone.
  now += ROUTE_PROBE_WANTED_WITHIN + 1s;
  EXPECT_FALSE(prober.next_route());
}

}  // namespace
}  // namespace corvane::testing
