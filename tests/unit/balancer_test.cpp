/*
 * Checks how a Balancer spreads a list of domains over DC numbers. update_domains_list() takes the
 * list and picks active domains, update_domain_for_dc() sets one directly, and the getters read
 * the result back. Picks and orders may differ from run to run, so the tests look at membership,
 * counts and variety.
 */
#include "upstream/balancer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace corvane {
namespace {

const std::vector<std::string> POOL = {"a.com", "b.com", "c.com", "d.com"};

std::map<int, std::string> actives(const Balancer& b) {
  std::map<int, std::string> out;
  for (int dc : Balancer::ACTIVE_DCS) out[dc] = b.active_domain(dc);
  return out;
}

TEST(BalancerTest, NewListDrawsActiveDomainsForTheSixDcsAndDropsOthers) {
  Balancer b;
  b.update_domains_list(POOL);
  // DC 7 has a domain only through this call, so the changed list below must leave it with none.
  b.update_domain_for_dc(7, "c.com");
  for (auto& [dc, name] : actives(b)) EXPECT_NE(std::find(POOL.begin(), POOL.end(), name), POOL.end()) << dc;

  auto grown = POOL;
  grown.push_back("e.com");
  b.update_domains_list(grown);
  EXPECT_EQ(b.domains(), grown);
  EXPECT_EQ(b.active_domain(7), "");
  for (auto& [dc, name] : actives(b)) EXPECT_FALSE(name.empty()) << dc;
}

TEST(BalancerTest, SameNamesInAnotherOrderChangeNothing) {
  Balancer b;
  b.update_domains_list(POOL);
  b.update_domain_for_dc(7, "c.com");
  auto before = actives(b);
  b.update_domains_list({"d.com", "c.com", "b.com", "a.com"});
  EXPECT_EQ(b.domains(), POOL);
  EXPECT_EQ(actives(b), before);
  // An entry set by hand survives only if the reordered list was ignored altogether.
  EXPECT_EQ(b.active_domain(7), "c.com");

  // Repetitions count: the same set with a repeat is a different list.
  b.update_domains_list({"a.com", "a.com", "b.com", "c.com", "d.com"});
  EXPECT_EQ(b.domains().size(), 5u);
}

TEST(BalancerTest, DomainsForDcPutTheActiveOneFirstWithoutRepeatingIt) {
  Balancer b;
  b.update_domains_list(POOL);
  auto none = b.get_domains_for_dc(9);
  EXPECT_EQ(std::set(none.begin(), none.end()), std::set(POOL.begin(), POOL.end()));
  // Together with the set comparison this rules out repeats.
  EXPECT_EQ(none.size(), POOL.size());

  EXPECT_TRUE(b.update_domain_for_dc(9, "b.com"));
  // Setting the domain that is already active reports no change.
  EXPECT_FALSE(b.update_domain_for_dc(9, "b.com"));
  auto list = b.get_domains_for_dc(9);
  ASSERT_EQ(list.size(), POOL.size());
  EXPECT_EQ(list.front(), "b.com");
  EXPECT_EQ(std::count(list.begin(), list.end(), "b.com"), 1);
}

TEST(BalancerTest, OrderAfterTheActiveDomainIsShuffled) {
  Balancer b;
  b.update_domains_list(POOL);
  std::set<std::vector<std::string>> orders;
  // Four names have 24 orders, so 50 equal shuffles are practically impossible.
  for (int i = 0; i < 50; ++i) orders.insert(b.get_domains_for_dc(9));
  EXPECT_GT(orders.size(), 1u);
}

}  // namespace
}  // namespace corvane
