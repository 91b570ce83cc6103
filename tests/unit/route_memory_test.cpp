#include "upstream/route_memory.hpp"

#include <gtest/gtest.h>

#include "support/test_routes.hpp"
#include "upstream/route_snapshot.hpp"
#include "upstream/routing_memory.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

RouteChange fail(RouteMemory& m, const RouteId& route, SteadyTime at) {
  return m.on_failure(route, 3, FailureKind::timeout, 0, "corvane::TimeoutError: timed out", at);
}

TEST(RouteMemoryTest, CooldownDoublesOnlyForFailuresAfterItsSpanRanOutAndASuccessEndsIt) {
  RouteMemory m;
  auto at = T0;
  // Each failure comes as the span before it runs out: 30 s doubling to 15 min.
  for (auto expected : {30s, 60s, 120s, 240s, 480s, 900s, 900s}) {
    fail(m, WORKER, at);
    const auto span = m.find(WORKER)->cooling_until - at;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(span), expected);
    EXPECT_TRUE(m.cooling(WORKER, at + span - 1ms));
    EXPECT_FALSE(m.cooling(WORKER, at + span));
    at += span;
  }
  for (int i = 0; i < 100; ++i) {
    fail(m, WORKER, at);
    at = m.find(WORKER)->cooling_until;
  }
  EXPECT_EQ(m.find(WORKER)->cooling_until - at, 0s) << "a long outage stays at the longest span";

  // Sessions that were connecting when the first failed end within its span: no doubling.
  RouteMemory burst;
  fail(burst, WORKER, T0);
  for (int i = 1; i <= 5; ++i) fail(burst, WORKER, T0 + i * 1s);
  EXPECT_EQ(burst.find(WORKER)->cooling_until, T0 + 30s);
  EXPECT_EQ(burst.find(WORKER)->failures, 6);

  burst.on_success(WORKER, 3, T0 + 10s);
  EXPECT_FALSE(burst.cooling(WORKER, T0 + 10s));
  EXPECT_EQ(burst.find(WORKER)->failures, 0);
  fail(burst, WORKER, T0 + 11s);
  EXPECT_EQ(burst.find(WORKER)->cooling_until, T0 + 41s) << "after a success the next span is the first again";
}

TEST(RouteMemoryTest, DownAndBackAreReportedOncePerChange) {
  RouteMemory m;
  EXPECT_EQ(fail(m, TCP3, T0).kind, RouteChange::Kind::down);
  EXPECT_EQ(fail(m, TCP3, T0 + 1s).kind, RouteChange::Kind::none) << "still down";
  EXPECT_EQ(fail(m, TCP3, T0 + 40s).kind, RouteChange::Kind::none);
  auto back = m.on_success(TCP3, 3, T0 + 50s);
  EXPECT_EQ(back.kind, RouteChange::Kind::back);
  EXPECT_EQ(back.failures, 3);
  EXPECT_EQ(m.on_success(TCP3, 3, T0 + 51s).kind, RouteChange::Kind::none);

  // Losing a race is no failure, but leaves the route for a probe to confirm.
  m.on_lost(TCP3, 3, T0 + 52s);
  EXPECT_TRUE(m.unproven(TCP3));
  EXPECT_FALSE(m.cooling(TCP3, T0 + 52s));
  EXPECT_EQ(m.on_success(TCP3, 3, T0 + 53s).kind, RouteChange::Kind::none);
  EXPECT_FALSE(m.unproven(TCP3));
  m.on_lost(TCP3, 3, T0 + 54s);
  EXPECT_EQ(fail(m, TCP3, T0 + 55s).kind, RouteChange::Kind::down);
  m.on_lost(TCP3, 3, T0 + 56s);
  EXPECT_EQ(m.find(TCP3)->last, RouteOutcome::failure) << "a failed route that loses stays failed";

  // The gateway's failures are recorded without a cooldown of their own.
  m.on_failure(GATEWAY2, 2, FailureKind::http_status, 403, "HTTP 403", T0, false);
  EXPECT_TRUE(m.unproven(GATEWAY2));
  EXPECT_FALSE(m.cooling(GATEWAY2, T0));
  EXPECT_EQ(failure_text(m.find(GATEWAY2)->kind, m.find(GATEWAY2)->status), "HTTP 403");
}

TEST(RouteMemoryTest, TheTableIsBoundedAndGivesUpHealthyRoutesFirst) {
  RouteMemory m;
  auto name = [](size_t i) { return RouteId{RouteKind::cfproxy, "", "kws2.d" + std::to_string(i) + ".test"}; };
  // The oldest record cools; the next oldest is healthy.
  m.cool(name(0), 2, 10h, T0);
  for (size_t i = 1; i < ROUTE_RECORDS_MAX; ++i) m.on_wanted(name(i), 2, T0 + std::chrono::seconds(i));
  ASSERT_EQ(m.records().size(), ROUTE_RECORDS_MAX);
  m.on_wanted(name(ROUTE_RECORDS_MAX), 2, T0 + 1h);
  EXPECT_EQ(m.records().size(), ROUTE_RECORDS_MAX);
  EXPECT_TRUE(m.find(name(0))) << "a cooling route is kept while healthy ones can go";
  EXPECT_FALSE(m.find(name(1)));
  EXPECT_TRUE(m.find(name(ROUTE_RECORDS_MAX)));
}

TEST(RouteSnapshotTest, PerKeyTheRouteInUseItsCandidatesAndSessionCounts) {
  SteadyTime now = T0;
  RoutingMemory memory([&] { return now; });
  memory.route_wanted("3", WORKER, 3);
  memory.route_wanted("3", TCP3, 3);
  memory.route_failed(WORKER, 3, FailureKind::timeout, 0, "corvane::TimeoutError: timed out");
  memory.route_succeeded(TCP3, 3);
  memory.route_won("3", TCP3);
  memory.route_won("3", TCP3);
  memory.route_wanted("2", GATEWAY2, 2);
  memory.on_failure("2", GATEWAY2.name, {.timed_out = true});
  now += 10s;

  const auto snapshot = memory.snapshot();
  ASSERT_EQ(snapshot.dcs.size(), 2u);
  const auto& dc2 = snapshot.dcs[0];
  EXPECT_EQ(dc2.key, "2");
  EXPECT_FALSE(dc2.in_use);
  ASSERT_EQ(dc2.candidates.size(), 1u);
  EXPECT_EQ(dc2.candidates[0].cooldown_left, 20s) << "the gateway's is its address cooldown";

  const auto& dc3 = snapshot.dcs[1];
  ASSERT_TRUE(dc3.in_use);
  EXPECT_EQ(*dc3.in_use, TCP3);
  EXPECT_EQ(dc3.in_use_for, 10s);
  EXPECT_EQ(dc3.sessions[static_cast<size_t>(RouteKind::dc_tcp)], 2u);
  ASSERT_EQ(dc3.candidates.size(), 2u);
  EXPECT_EQ(dc3.candidates[0].route, WORKER) << "in the order of preference";
  EXPECT_EQ(dc3.candidates[0].last, RouteOutcome::failure);
  EXPECT_EQ(dc3.candidates[0].kind, FailureKind::timeout);
  EXPECT_EQ(dc3.candidates[0].cooldown_left, 20s);
  EXPECT_EQ(dc3.candidates[0].failed_ago, 10s);
  EXPECT_EQ(dc3.candidates[1].last, RouteOutcome::success);
  EXPECT_FALSE(dc3.candidates[1].failed_ago) << "it never failed";

  EXPECT_EQ(routes_in_use_text(snapshot), "DC3 tcp");
  EXPECT_EQ(
      format_route_snapshot(snapshot),
      "DC2: no route\n"
      "    gateway 149.154.167.220: not tried, cooling 20s\n"
      "DC3: TCP 149.154.175.100:443 for 10s (sessions: tcp 2)\n"
      "    CF worker worker-a.corvane.test: down (timeout: corvane::TimeoutError: timed out, 1 failure), cooling 20s\n"
      "    TCP 149.154.175.100:443: ok\n");
  EXPECT_EQ(routes_in_use_text(RouteSnapshot{}), "none");

  // A route that came back still tells when it last failed.
  memory.route_succeeded(WORKER, 3);
  now += 5s;
  const auto back = memory.snapshot().dcs[1].candidates[0];
  EXPECT_EQ(back.last, RouteOutcome::success);
  EXPECT_EQ(back.failures, 0);
  EXPECT_EQ(back.failed_ago, 15s);
}

}  // namespace
}  // namespace corvane::testing
