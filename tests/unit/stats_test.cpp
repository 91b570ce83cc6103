/*
 * Checks the one-line text that Stats::summary makes from the counters: first for a record with
 * nothing counted, then with a value in every field, then for the pool ratios alone. The whole
 * string is compared in the first two tests, so the order and names of the fields are fixed as
 * well.
 */
#include "base/stats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(StatsSummary, FreshRecord) {
  EXPECT_EQ(Stats{}.summary(),
            "total=0 active=0 ws=0 tcp_fb=0 cf=0 front=0 bad=0 masked=0 err=0 pool=n/a cf_pool=n/a up=0.0B down=0.0B");
}

// Every counter gets a distinct value so that a field printed from the wrong counter shows.
TEST(StatsSummary, EachFieldShowsItsOwnCounter) {
  Stats s;
  s.connections_total = 11;
  s.connections_active = 2;
  s.connections_ws = 3;
  s.connections_tcp_fallback = 4;
  s.connections_cfproxy = 5;
  s.connections_fronting = 6;
  s.connections_bad = 7;
  s.connections_masked = 8;
  s.ws_errors = 1234567;
  // Shown as hits over hits plus misses: 3 and 1 give 3/4.
  s.pool_hits = 3;
  s.pool_misses = 1;
  s.cf_pool_hits = 0;
  s.cf_pool_misses = 9;
  // Units step by 1024: 1536 / 1024 = 1.5KB.
  s.bytes_up = 1536;
  s.bytes_down = 5ull * 1024 * 1024 * 1024;
  EXPECT_EQ(s.summary(),
            "total=11 active=2 ws=3 tcp_fb=4 cf=5 front=6 bad=7 masked=8 err=1234567 pool=3/4 cf_pool=0/9 up=1.5KB "
            "down=5.0GB");
}

TEST(StatsSummary, PoolRatiosCountHitsOverAllRequests) {
  const struct {
    uint64_t hits, misses;
    const char* pool_field;
  } cases[] = {{0, 0, "pool=n/a"}, {3, 1, "pool=3/4"}, {0, 2, "pool=0/2"}, {5, 0, "pool=5/5"}};
  for (const auto& c : cases) {
    Stats s;
    s.pool_hits = c.hits;
    s.pool_misses = c.misses;
    s.cf_pool_hits = c.hits;
    s.cf_pool_misses = c.misses;
    const std::string summary = s.summary();
    // The spaces on both sides make the match cover whole fields, so 3/4 cannot pass as part of
    // 3/40.
    EXPECT_NE(summary.find(std::string(" ") + c.pool_field + " cf_" + c.pool_field + " "), std::string::npos)
        << summary;
  }
}

}  // namespace
}  // namespace corvane
