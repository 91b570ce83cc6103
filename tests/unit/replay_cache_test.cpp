// The replay cache: what it holds, how long, and what it costs at its bound.
#include "client/replay_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace corvane {
namespace {

std::array<uint8_t, 32> random_of(uint64_t n) {
  std::array<uint8_t, 32> r{};
  std::mt19937_64 rng(n);
  for (size_t i = 0; i < r.size(); i += 8) {
    const uint64_t word = rng();
    std::memcpy(r.data() + i, &word, 8);
  }
  return r;
}

struct ReplayCacheTest : ::testing::Test {
  int64_t now = 1'700'000'000;
  ReplayCache cache{[this] { return now; }};
};

TEST_F(ReplayCacheTest, HoldsARandomUntilItsExpiryThenForgetsIt) {
  const auto a = random_of(1);
  const auto b = random_of(2);
  EXPECT_FALSE(cache.seen(a));
  cache.remember(a, now + 120);
  EXPECT_TRUE(cache.seen(a));
  EXPECT_FALSE(cache.seen(b));
  // One byte off is another random.
  auto a_changed = a;
  a_changed[31] ^= 1;
  EXPECT_FALSE(cache.seen(a_changed));

  now += 120;
  cache.remember(b, ReplayCache::NEVER);
  EXPECT_TRUE(cache.seen(a)) << "still within its expiry";
  now += 1;
  cache.remember(random_of(3), now + 120);
  EXPECT_FALSE(cache.seen(a)) << "past its expiry";
  now += 1'000'000;
  cache.remember(random_of(4), now + 120);
  EXPECT_TRUE(cache.seen(b)) << "an entry without expiry stays";
}

TEST_F(ReplayCacheTest, AFullCacheDropsItsOldestFirst) {
  ReplayCache small([this] { return now; }, 3000);
  for (uint64_t i = 0; i < 3500; ++i) small.remember(random_of(i), ReplayCache::NEVER);
  EXPECT_EQ(small.size(), 3000u);
  for (uint64_t i = 0; i < 500; ++i) EXPECT_FALSE(small.seen(random_of(i))) << i;
  for (uint64_t i = 500; i < 3500; ++i) EXPECT_TRUE(small.seen(random_of(i))) << i;
  // Dropping from the middle of probe runs keeps every later member reachable, also once the
  // ring has wrapped many times.
  for (uint64_t i = 3500; i < 20000; ++i) small.remember(random_of(i), ReplayCache::NEVER);
  for (uint64_t i = 17000; i < 20000; ++i) ASSERT_TRUE(small.seen(random_of(i))) << i;
  EXPECT_FALSE(small.seen(random_of(16999)));
}

TEST_F(ReplayCacheTest, AtItsBoundMemoryStopsGrowingAndComesBackOnceAllExpired) {
  // The burst of a very busy window: more distinct hellos than the bound.
  const size_t burst = ReplayCache::MAX_ENTRIES + ReplayCache::MAX_ENTRIES / 4;
  size_t peak = 0;
  for (uint64_t i = 0; i < burst; ++i) {
    cache.remember(random_of(i), now + 120);
    peak = std::max(peak, cache.memory());
  }
  EXPECT_EQ(cache.size(), ReplayCache::MAX_ENTRIES);
  EXPECT_LE(peak, size_t{20} << 20);
  EXPECT_TRUE(cache.seen(random_of(burst - 1)));
  EXPECT_FALSE(cache.seen(random_of(0)));

  now += 121;
  cache.remember(random_of(burst), now + 120);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LE(cache.memory(), size_t{64} << 10);
}

}  // namespace
}  // namespace corvane
