#include "upstream/ticket_cache.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace corvane {
namespace {

// A ticket named by its session id; `resumable` false leaves it without one, as a spent session
// is. `age` seconds old with a lifetime of an hour.
SslSessionHandle ticket(const std::string& name, time_t age = 0, bool resumable = true) {
  SslSessionHandle made(SSL_SESSION_new());
  if (resumable) SSL_SESSION_set1_id(made.get(), reinterpret_cast<const unsigned char*>(name.data()), name.size());
  SSL_SESSION_set_time(made.get(), time(nullptr) - age);
  SSL_SESSION_set_timeout(made.get(), 3600);
  return made;
}

// The name of the ticket taken for `key`, or "" for none.
std::string take(TicketCache& cache, const std::string& key) {
  const SslSessionHandle taken = cache.take(key);
  if (!taken) return "";
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(taken.get(), &length);
  return {reinterpret_cast<const char*>(id), length};
}

TEST(TicketCacheTest, OffersEachTicketOnceNewestFirstAndOnlyUnderItsKey) {
  TicketCache cache;
  cache.put("kws2@149.154.167.220:443", ticket("old"));
  cache.put("kws2@149.154.167.220:443", ticket("new"));
  cache.put("kws4@149.154.167.220:443", ticket("other"));
  EXPECT_EQ(take(cache, "kws2@149.154.167.51:443"), "");
  EXPECT_EQ(take(cache, "kws2@149.154.167.220:443"), "new");
  EXPECT_EQ(take(cache, "kws2@149.154.167.220:443"), "old");
  EXPECT_EQ(take(cache, "kws2@149.154.167.220:443"), "");
  EXPECT_EQ(take(cache, "kws4@149.154.167.220:443"), "other");
}

TEST(TicketCacheTest, SpentAndExpiredTicketsAreDroppedOnTheWayToAUsableOne) {
  TicketCache cache;
  cache.put("k", ticket("usable"));
  cache.put("k", ticket("expired", 3601));
  cache.put("k", ticket("spent", 0, false));
  EXPECT_EQ(take(cache, "k"), "usable");
  EXPECT_EQ(take(cache, "k"), "");

  cache.put("k", ticket("expired", 3601));
  EXPECT_EQ(take(cache, "k"), "");
}

TEST(TicketCacheTest, AFullKeyDropsItsOldestTicketAndANewKeyBeyondTheLimitDropsAnother) {
  TicketCache cache;
  for (size_t i = 0; i <= TicketCache::MAX_PER_KEY; ++i) cache.put("k", ticket("t" + std::to_string(i)));
  for (size_t i = TicketCache::MAX_PER_KEY; i > 0; --i) EXPECT_EQ(take(cache, "k"), "t" + std::to_string(i));
  EXPECT_EQ(take(cache, "k"), "") << "the first ticket went when the key was full";

  for (size_t i = 0; i <= TicketCache::MAX_KEYS; ++i) {
    const std::string key = "k" + std::to_string(100 + i);
    cache.put(key, ticket(key));
  }
  EXPECT_EQ(take(cache, "k100"), "") << "the first key went to make room";
  for (size_t i = 1; i <= TicketCache::MAX_KEYS; ++i) {
    const std::string key = "k" + std::to_string(100 + i);
    EXPECT_EQ(take(cache, key), key);
  }
}

}  // namespace
}  // namespace corvane
