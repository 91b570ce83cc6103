/*
 * Tests the memory of which WebSocket routes failed lately: cooldowns per DC key and per IP
 * address, a blacklist of keys, and the fronting period. Failures and successes are reported to a
 * RoutingMemory, and its queries are then checked. Where time matters, the memory reads a
 * ManualClock that the test advances, so expiry is checked exactly and without sleeping.
 */
#include "upstream/routing_memory.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* GATEWAY = "149.154.167.220";

// A memory whose clock the test moves by hand.
struct ManualClock {
  // Starts 1000 hours after the epoch, so that a zero time point lies well in the past.
  SteadyTime at = SteadyTime{} + 1000h;
  // The returned function holds a pointer to this object, so the ManualClock must stay in place
  // and outlive the memory that uses it.
  Clock clock() {
    return [this] { return at; };
  }
};

TEST(RoutingMemory, CooldownsHoldUntilTheirSpanHasPassed) {
  ManualClock t;
  RoutingMemory memory(t.clock());
  EXPECT_EQ(memory.on_failure("2", GATEWAY, {.timed_out = true}), WsVerdict::cooling);
  EXPECT_TRUE(memory.dc_cooling("2"));
  EXPECT_TRUE(memory.ip_cooling(GATEWAY));
  EXPECT_FALSE(memory.dc_cooling("2m")) << "another key is not cooled";

  t.at += DC_FAIL_COOLDOWN - 1ms;
  EXPECT_TRUE(memory.dc_cooling("2"));
  t.at += 1ms;
  EXPECT_FALSE(memory.dc_cooling("2")) << "the deadline itself is past the cooldown";
  EXPECT_TRUE(memory.ip_cooling(GATEWAY));
  // The steps now add up to IP_FAIL_COOLDOWN exactly, counted from the failure, and the address is
  // free at that instant too.
  t.at += IP_FAIL_COOLDOWN - DC_FAIL_COOLDOWN;
  EXPECT_FALSE(memory.ip_cooling(GATEWAY));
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
    // A new memory for each case, so that no cooldown or blacklist entry carries over.
    RoutingMemory memory;
    EXPECT_EQ(memory.on_failure("4m", GATEWAY, c.failure), c.verdict);
    EXPECT_EQ(memory.blacklisted("4m"), c.verdict == WsVerdict::blacklisted);
    EXPECT_EQ(memory.dc_cooling("4m"), c.verdict == WsVerdict::cooling);
    EXPECT_EQ(memory.ip_cooling(GATEWAY), c.ip_cooled);
  }
}

TEST(RoutingMemory, SuccessEndsBothCooldownsButNotTheBlacklistOrOtherKeys) {
  RoutingMemory memory;
  memory.cool_dc("2", 60s);
  memory.cool_dc("4", 60s);
  memory.cool_ip(GATEWAY, 3600s);
  // Relies on all_redirects being true by default, which makes this failure a blacklisting one.
  memory.on_failure("2m", GATEWAY, {.redirect_seen = true});
  memory.on_success("2", GATEWAY);
  EXPECT_FALSE(memory.dc_cooling("2"));
  EXPECT_FALSE(memory.ip_cooling(GATEWAY));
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
  // Now one second past the end of the first period, so only the second success can keep it
  // active.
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
  // Keys are added out of order. The listing sorts them as text, not as numbers, which is why
  // DC203m comes before DC4m.
  for (const auto& key : {dc_key(4, true), dc_key(2, false), dc_key(203, true), dc_key(1, false)})
    memory.on_failure(key, GATEWAY, {.redirect_seen = true});
  EXPECT_EQ(memory.blacklist_text(), "DC1, DC2, DC203m, DC4m");
  memory.clear();
  EXPECT_EQ(memory.blacklist_text(), "none");
  EXPECT_TRUE(memory.dc_cooldowns().empty());
}

}  // namespace
}  // namespace corvane
