// The texts of the connectivity result boxes.
#include <gtest/gtest.h>

#include "tray/connectivity.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {
namespace {

// Makes the result of one domain without a network. Each DC in CFPROXY_TEST_DCS gets an entry, in
// that order, marked reachable if its number is in the list. The text is "403" either way, so only
// the flag can decide what a box says.
DomainResult reaching(std::initializer_list<int> reachable) {
  DomainResult result;
  for (int dc : CFPROXY_TEST_DCS)
    result.emplace_back(dc, ProbeResult{std::find(reachable.begin(), reachable.end(), dc) != reachable.end(), "403"});
  return result;
}

class ConnectivityBoxTest : public ::testing::Test {
 protected:
  // The expected texts are English and the language belongs to the whole process, so it is set
  // before each test.
  void SetUp() override { set_language("en"); }
};

TEST_F(ConnectivityBoxTest, SeveralDomainsGiveABlockEachAndTheTitleOfTheWhole) {
  // All six DCs, none, and two of them: one domain for each form a block can take. Together they
  // make the title "partly reachable".
  const MultiDomainResult results{{"a.example", reaching({1, 2, 3, 4, 5, 203})},
                                  {"b.example", reaching({})},
                                  {"c.example", reaching({2, 4})}};
  const ResultBox box = multi_connectivity_box("Cloudflare proxy", results, "kws");
  EXPECT_EQ(box.title, "Cloudflare proxy: partly reachable");
  EXPECT_EQ(box.message,
            "a.example: all 6 DCs reachable\n\n"
            "b.example: no DC reachable\n\n"
            "c.example\nReachable: kws2, kws4\nUnreachable: kws1, kws3, kws5, kws203");

  EXPECT_EQ(multi_connectivity_box("W", {{"w.example", reaching({1, 2, 3, 4, 5, 203})}}, "DC").title, "W: all reachable");
  EXPECT_EQ(multi_connectivity_box("W", {{"w.example", reaching({})}}, "DC").title, "W: unreachable");
  // The last argument is put before each number, so 203 shows as DC203 here and as kws203 above.
  EXPECT_EQ(multi_connectivity_box("W", {{"w.example", reaching({3})}}, "DC").message,
            "w.example\nReachable: DC3\nUnreachable: DC1, DC2, DC4, DC5, DC203");
}

TEST_F(ConnectivityBoxTest, ThePoolTestNamesHowManyDcsItReachedOrSaysItFoundNone) {
  // Three DCs of six are enough for the title "reachable", and the failure text does not appear.
  const ResultBox found = connectivity_box("Cloudflare proxy", reaching({1, 2, 5}), "cf.example", "none found");
  EXPECT_EQ(found.title, "Cloudflare proxy: reachable");
  EXPECT_EQ(found.message, "Cloudflare proxy works: 3 of 6 DCs reachable.");
  // With no results at all the last argument becomes the message.
  const ResultBox none = connectivity_box("Cloudflare proxy", {}, "", t("connectivity.cf_auto_fail"));
  EXPECT_EQ(none.title, "Cloudflare proxy: unreachable");
  EXPECT_EQ(none.message, "No working Cloudflare-proxied domain was found.");
}

}  // namespace
}  // namespace corvane::tray
