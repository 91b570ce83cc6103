// Test routes' plan and its sentence: every DC an app asks for, each by the routes its sessions
// take, and one sentence for how the test ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/domain_list.hpp"
#include "tray/locale.hpp"
#include "tray/route_test.hpp"

namespace corvane::tray {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> names_for(const std::vector<PlannedRoute>& routes, int dc) {
  std::vector<std::string> out;
  for (const auto& r : routes)
    if (r.dc == dc) out.push_back(r.name);
  return out;
}

TEST(TrayRouteTest, EveryDcGetsTheRoutesItsSessionsTakeAndOnlyListedDcsAGateway) {
  TraySettings settings = DEFAULT_CONFIG();
  settings["dc_ip"] = {"2:149.154.167.220"};
  settings["cfproxy"] = true;
  settings["cfproxy_worker_domain"] = {"worker-a.corvane.test"};
  const auto routes = routes_to_test(settings, {"cfa.corvane.test"}).value();
  EXPECT_THAT(names_for(routes, 2), ElementsAre("websocket kws2.web.telegram.org", "websocket kws2-1.web.telegram.org",
                                                "websocket fronted as web.telegram.org", "worker worker-a.corvane.test",
                                                "cfproxy cfa.corvane.test", "tcp 149.154.167.51:443"));
  EXPECT_THAT(names_for(routes, 5),
              ElementsAre("worker worker-a.corvane.test", "cfproxy cfa.corvane.test", "tcp 149.154.171.5:443"));
  std::vector<int> dcs;
  for (const auto& r : routes)
    if (dcs.empty() || dcs.back() != r.dc) dcs.push_back(r.dc);
  EXPECT_THAT(dcs, ElementsAre(1, 2, 3, 4, 5, 203));

  // Without a pool yet, the settings' own domains, else the built-in list.
  settings["cfproxy_worker_domain"] = TraySettings::array();
  settings["cfproxy_user_domain"] = {"own.corvane.test"};
  EXPECT_THAT(names_for(routes_to_test(settings, {}).value(), 1),
              ElementsAre("cfproxy own.corvane.test", "tcp 149.154.175.50:443"));
  settings["cfproxy_user_domain"] = TraySettings::array();
  EXPECT_EQ(names_for(routes_to_test(settings, {}).value(), 1).size(), cfproxy_default_domains().size() + 1);

  settings["dc_ip"] = {"2:not-an-address"};
  EXPECT_FALSE(routes_to_test(settings, {}));
}

TEST(TrayRouteTest, TheSentenceNamesTheDcsWithoutAWorkingRoute) {
  set_language("en");
  auto result = [](int dc, bool ok) {
    RouteResult r;
    r.route.dc = dc;
    r.report.outcome = ok ? ProbeOutcome::reachable : ProbeOutcome::refused;
    return r;
  };
  std::vector<RouteResult> all;
  for (int dc : ROUTE_TEST_DCS) all.push_back(result(dc, true));
  EXPECT_EQ(route_test_sentence(all, true), "Every DC has a working route.");

  std::vector<RouteResult> some = all;
  some[2] = result(3, false);
  some.erase(some.begin() + 4);                     // DC 5 had no route to try
  some.insert(some.begin() + 1, result(2, false));  // one of DC 2's failed, another worked
  EXPECT_EQ(route_test_sentence(some, true), "No working route to DC 3, 5.");
  EXPECT_EQ(route_test_sentence(some, false), "The test was stopped before it checked every route.");

  set_language("ru");
  EXPECT_EQ(route_test_sentence(some, true), "Нет рабочего маршрута к DC 3, 5.");
  set_language("en");
}

}  // namespace
}  // namespace corvane::tray
