// The texts of the connectivity result boxes.
#include <gtest/gtest.h>

#include "tray/connectivity.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {
namespace {

// The DCs not in `reachable` were answered 403 after 0.3 s, except DC 5, which timed out.
DomainResult reaching(std::initializer_list<int> reachable) {
  using std::chrono::milliseconds;
  DomainResult result;
  for (int dc : CFPROXY_TEST_DCS) {
    const bool ok = std::find(reachable.begin(), reachable.end(), dc) != reachable.end();
    result.emplace_back(dc, ok        ? ProbeResult{true, "", milliseconds(40)}
                            : dc == 5 ? ProbeResult{false, "timed out", milliseconds(5000)}
                                      : ProbeResult{false, "HTTP/1.1 403 Forbidden", milliseconds(300)});
  }
  return result;
}

class ConnectivityBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { set_language("en"); }
};

TEST_F(ConnectivityBoxTest, SeveralDomainsGiveABlockEachAndTheTitleOfTheWhole) {
  const MultiDomainResult results{
      {"a.example", reaching({1, 2, 3, 4, 5, 203})}, {"b.example", reaching({})}, {"c.example", reaching({2, 4})}};
  const ResultBox box = multi_connectivity_box("Cloudflare proxy", results, TestedRoute::proxied_domain);
  EXPECT_EQ(box.title, "Cloudflare proxy: partly reachable");
  EXPECT_EQ(box.message,
            "a.example: all 6 DCs reachable\n\n"
            "b.example: no DC reachable\n"
            "kws1: HTTP/1.1 403 Forbidden, 0.3 s\nkws2: HTTP/1.1 403 Forbidden, 0.3 s\n"
            "kws3: HTTP/1.1 403 Forbidden, 0.3 s\nkws4: HTTP/1.1 403 Forbidden, 0.3 s\n"
            "kws5: timed out, 5.0 s\nkws203: HTTP/1.1 403 Forbidden, 0.3 s\n\n"
            "c.example\nReachable: kws2, kws4\nUnreachable: kws1, kws3, kws5, kws203\n"
            "kws1: HTTP/1.1 403 Forbidden, 0.3 s\nkws3: HTTP/1.1 403 Forbidden, 0.3 s\n"
            "kws5: timed out, 5.0 s\nkws203: HTTP/1.1 403 Forbidden, 0.3 s");

  EXPECT_EQ(multi_connectivity_box("W", {{"w.example", reaching({1, 2, 3, 4, 5, 203})}}, TestedRoute::worker).title,
            "W: all reachable");
  EXPECT_EQ(multi_connectivity_box("W", {{"w.example", reaching({})}}, TestedRoute::worker).title, "W: unreachable");
  EXPECT_EQ(multi_connectivity_box("W", {{"w.example", reaching({1, 2, 3, 4, 203})}}, TestedRoute::worker).message,
            "w.example\nReachable: DC1, DC2, DC3, DC4, DC203\nUnreachable: DC5\nDC5: timed out, 5.0 s");
  set_language("ru");
  EXPECT_EQ(multi_connectivity_box("W", {{"w.example", reaching({1, 2, 3, 4, 203})}}, TestedRoute::worker).message,
            "w.example\nДоступны: DC1, DC2, DC3, DC4, DC203\nНедоступны: DC5\nDC5: timed out, 5,0 с");
}

TEST_F(ConnectivityBoxTest, ThePoolTestNamesHowManyDcsItReachedOrSaysItFoundNone) {
  const ResultBox found = connectivity_box("Cloudflare proxy", reaching({1, 2, 5}), "cf.example", "none found");
  EXPECT_EQ(found.title, "Cloudflare proxy: reachable");
  EXPECT_EQ(found.message, "Cloudflare proxy works: 3 of 6 DCs reachable.");
  const ResultBox none = connectivity_box("Cloudflare proxy", {}, "", t("connectivity.cf_auto_fail"));
  EXPECT_EQ(none.title, "Cloudflare proxy: unreachable");
  EXPECT_EQ(none.message, "No working Cloudflare-proxied domain was found.");
  DomainResult missed = reaching({1, 2, 3, 4, 203});
  missed.resize(5);  // DC 203 not probed
  EXPECT_EQ(connectivity_box("Cloudflare proxy", missed, "", t("connectivity.cf_auto_fail")).message,
            "No working Cloudflare-proxied domain was found.\nkws5: timed out, 5.0 s");
}

}  // namespace
}  // namespace corvane::tray
