#include "upstream/routing_memory.hpp"

#include <gtest/gtest.h>

#include "support/test_routes.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* GATEWAY = testing::GATEWAY_ADDRESS;

// A memory whose clock the test moves by hand.
struct ManualClock {
  SteadyTime at = testing::T0;
  Clock clock() {
    return [this] { return at; };
  }
};

TEST(RoutingMemory, CooldownsHoldUntilTheirSpanHasPassed) {
  ManualClock t;
  RoutingMemory memory(t.clock());
  EXPECT_EQ(memory.on_failure("2", GATEWAY, {.timed_out = true}), WsVerdict::cooling);
  EXPECT_TRUE(memory.dc_cooling("2"));
  EXPECT_TRUE(memory.ip_cooling("2", GATEWAY));
  EXPECT_FALSE(memory.dc_cooling("2m")) << "another key is not cooled";
  EXPECT_FALSE(memory.ip_cooling("4", GATEWAY)) << "another DC on the same address still uses it";

  t.at += IP_FAIL_COOLDOWN_FIRST - 1ms;
  EXPECT_TRUE(memory.ip_cooling("2", GATEWAY));
  t.at += 1ms;
  EXPECT_FALSE(memory.ip_cooling("2", GATEWAY)) << "the deadline itself is past the cooldown";
  EXPECT_TRUE(memory.dc_cooling("2"));
  t.at += DC_FAIL_COOLDOWN - IP_FAIL_COOLDOWN_FIRST;
  EXPECT_FALSE(memory.dc_cooling("2"));
}

TEST(RoutingMemory, AddressCooldownDoublesWithTimeoutsInARowUpToItsLongestUntilASuccess) {
  ManualClock t;
  RoutingMemory memory(t.clock());
  auto span_of_next_timeout = [&] {
    memory.on_failure("2", GATEWAY, {.timed_out = true, .all_redirects = false});
    auto span = memory.ip_cooldowns().at({"2", GATEWAY}).until - t.at;
    t.at += span;
    return std::chrono::duration_cast<std::chrono::seconds>(span);
  };
  for (auto expected : {30s, 60s, 120s, 240s, 480s, 900s, 900s}) EXPECT_EQ(span_of_next_timeout(), expected);
  for (int i = 0; i < 100; ++i) span_of_next_timeout();
  EXPECT_EQ(span_of_next_timeout(), IP_FAIL_COOLDOWN_MAX) << "a long outage neither overflows nor shrinks the span";

  memory.on_success("2", GATEWAY);
  EXPECT_EQ(span_of_next_timeout(), IP_FAIL_COOLDOWN_FIRST) << "a success starts the count again";

  // Failures that are not timeouts neither start nor grow the address cooldown.
  memory.on_failure("2", GATEWAY, {.redirect_seen = true, .all_redirects = false});
  memory.on_failure("2", GATEWAY, {});
  EXPECT_FALSE(memory.ip_cooling("2", GATEWAY));
  EXPECT_EQ(span_of_next_timeout(), 60s);
}

TEST(RoutingMemory, TimeoutsWithinTheSpanDoNotGrowIt) {
  ManualClock t;
  RoutingMemory memory(t.clock());
  // A burst of sessions that were all connecting when the gateway hung times out together.
  memory.on_failure("4", GATEWAY, {.timed_out = true});
  const auto deadline = memory.ip_cooldowns().at({"4", GATEWAY}).until;
  for (int i = 0; i < 10; ++i) {
    t.at += 1s;
    memory.on_failure("4", GATEWAY, {.timed_out = true});
  }
  EXPECT_EQ(memory.ip_cooldowns().at({"4", GATEWAY}).until, deadline);
  t.at = deadline;
  EXPECT_FALSE(memory.ip_cooling("4", GATEWAY)) << "a healthy gateway is used again 30 s after the burst";
}

TEST(RoutingMemory, FailureVerdicts) {
  struct Case {
    WsFailure failure;
    WsVerdict verdict;
    bool ip_cooled;
  };
  const Case cases[] = {
      {{.redirect_seen = true, .all_redirects = true}, WsVerdict::blacklisted, false},
      {{.redirect_seen = true, .all_redirects = false}, WsVerdict::cooling, false},
      {{.timed_out = true, .all_redirects = false}, WsVerdict::cooling, true},
      // Nothing answered at all (refused): no redirect, so no blacklist despite all_redirects.
      {{}, WsVerdict::cooling, false},
  };
  for (const auto& c : cases) {
    RoutingMemory memory;
    EXPECT_EQ(memory.on_failure("4m", GATEWAY, c.failure), c.verdict);
    EXPECT_EQ(memory.blacklisted("4m"), c.verdict == WsVerdict::blacklisted);
    EXPECT_EQ(memory.dc_cooling("4m"), c.verdict == WsVerdict::cooling);
    EXPECT_EQ(memory.ip_cooling("4m", GATEWAY), c.ip_cooled);
  }
}

TEST(RoutingMemory, SuccessEndsBothCooldownsButNotTheBlacklistOrOtherKeys) {
  RoutingMemory memory;
  memory.cool_dc("2", 60s);
  memory.cool_dc("4", 60s);
  memory.cool_ip("2", GATEWAY, 900s);
  memory.cool_ip("4", GATEWAY, 900s);
  memory.on_failure("2m", GATEWAY, {.redirect_seen = true});
  memory.on_success("2", GATEWAY);
  EXPECT_FALSE(memory.dc_cooling("2"));
  EXPECT_FALSE(memory.ip_cooling("2", GATEWAY));
  EXPECT_TRUE(memory.ip_cooling("4", GATEWAY));
  EXPECT_TRUE(memory.dc_cooling("4"));
  EXPECT_TRUE(memory.blacklisted("2m"));
}

TEST(RoutingMemory, FrontingPeriodRunsFromTheLastSuccessUntilItExpiresOrFails) {
  ManualClock t;
  RoutingMemory memory(t.clock());
  EXPECT_FALSE(memory.fronting_active());
  memory.on_fronting_success();
  t.at += FRONTING_COOLDOWN - 1s;
  EXPECT_TRUE(memory.fronting_active());
  memory.on_fronting_success();
  t.at += 2s;
  EXPECT_TRUE(memory.fronting_active()) << "a later success extends the period";
  t.at += FRONTING_COOLDOWN;
  EXPECT_FALSE(memory.fronting_active());
  memory.on_fronting_success();
  memory.on_fronting_failure();
  EXPECT_FALSE(memory.fronting_active());
}

TEST(RoutingMemory, BlacklistTextInKeyOrderOrNone) {
  RoutingMemory memory;
  EXPECT_EQ(memory.blacklist_text(), "none");
  for (const auto& key : {dc_key(4, true), dc_key(2, false), dc_key(203, true), dc_key(1, false)})
    memory.on_failure(key, GATEWAY, {.redirect_seen = true});
  EXPECT_EQ(memory.blacklist_text(), "DC1, DC2, DC203m, DC4m");
  memory.clear();
  EXPECT_EQ(memory.blacklist_text(), "none");
  EXPECT_TRUE(memory.dc_cooldowns().empty());
}

}  // namespace
}  // namespace corvane
