// The Routes section: the table from a route snapshot as routes fail, cool and come back, and
// Test routes filling it as results come, stopped, and against the test world.
#include "ui/routes_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <condition_variable>
#include <mutex>

#include "support/fake_gateway.hpp"
#include "tray/locale.hpp"
#include "tray/route_test.hpp"
#include "tray/tray_config.hpp"
#include "ui/status_window.hpp"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using tray::RouteRow;

const RouteId GATEWAY4{RouteKind::gateway, "4", "149.154.167.220"};
const RouteId GATEWAY4M{RouteKind::gateway, "4m", "149.154.167.220"};
const RouteId TCP4{RouteKind::dc_tcp, "", "149.154.167.91:443"};
const RouteId WORKER{RouteKind::worker, "", "worker-a.corvane.test"};

// Waits for the GUI thread's queue to bring `done` about.
bool process_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

const RouteRow& row_of(const std::vector<RouteRow>& rows, const std::string& route) {
  for (const auto& row : rows)
    if (row.route == route) return row;
  static const RouteRow none;
  ADD_FAILURE() << "no row " << route;
  return none;
}

std::vector<std::string> labels(const std::vector<RouteRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.route);
  return out;
}

RouteCandidateState candidate(RouteId route, RouteOutcome last) {
  RouteCandidateState c;
  c.route = std::move(route);
  c.last = last;
  return c;
}

// DC 4 first reached over TCP while its gateway times out and cools; a media key on the gateway.
RouteSnapshot gateway_down() {
  DcRouteState dc4;
  dc4.key = "4";
  dc4.in_use = TCP4;
  dc4.in_use_for = 40s;
  dc4.sessions[static_cast<size_t>(RouteKind::dc_tcp)] = 3;
  auto gateway = candidate(GATEWAY4, RouteOutcome::failure);
  gateway.kind = FailureKind::timeout;
  gateway.detail = "corvane::TimeoutError: timed out";
  gateway.failures = 2;
  gateway.cooldown_left = 24'500ms;
  gateway.failed_ago = 10s;
  dc4.candidates = {gateway, candidate(TCP4, RouteOutcome::success)};

  DcRouteState media;
  media.key = "4m";
  media.in_use = GATEWAY4M;
  media.sessions[static_cast<size_t>(RouteKind::gateway)] = 1;
  media.candidates = {candidate(GATEWAY4M, RouteOutcome::success)};
  return {{dc4, media}};
}

class RoutesTableTest : public ::testing::Test {
 protected:
  void SetUp() override { tray::set_language("en"); }
  void TearDown() override {
    tray::set_language("en");
    threads_.stop_and_join_all();
  }

  QTreeWidgetItem* top(QTreeWidget* tree, const QString& label) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (tree->topLevelItem(i)->text(0) == label) return tree->topLevelItem(i);
    return nullptr;
  }

  RouteTestHost idle_host() {
    RouteTestHost host;
    host.threads = &threads_;
    return host;
  }

  tray::OwnedThreads threads_;
};

TEST_F(RoutesTableTest, EveryDcHasARowAndARouteThatFailsCoolsAndComesBackIsFollowed) {
  RoutesTable table(idle_host());
  // A run that has carried nothing yet: the six DCs, no route.
  ASSERT_EQ(table.rows().size(), 6u);
  EXPECT_EQ(table.rows()[0].route, "DC 1");
  EXPECT_EQ(table.rows()[5].route, "DC 203");
  EXPECT_EQ(table.rows()[3].state, "no route yet");
  EXPECT_TRUE(table.rows()[3].children.empty());

  table.show_snapshot(gateway_down());
  EXPECT_THAT(labels(table.rows()), ElementsAre("DC 1", "DC 2", "DC 3", "DC 4", "DC 4 media", "DC 5", "DC 203"));
  const RouteRow& dc4 = table.rows()[3];
  EXPECT_EQ(dc4.state, "TCP 149.154.167.91:443");
  EXPECT_THAT(dc4.time, MatchesRegex("since [0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(dc4.sessions, "3");
  EXPECT_EQ(dc4.sessions_tooltip, "TCP 3");
  EXPECT_THAT(labels(dc4.children), ElementsAre("gateway 149.154.167.220", "TCP 149.154.167.91:443"));
  const RouteRow& down = dc4.children[0];
  EXPECT_EQ(down.state, "down (2 in a row), paused 25 s");
  EXPECT_EQ(down.state_tone, RouteRow::Tone::bad);
  EXPECT_THAT(down.time, MatchesRegex("failed [0-9]{2}:[0-9]{2}:[0-9]{2}, timeout"));
  EXPECT_EQ(down.tooltip, "corvane::TimeoutError: timed out");
  EXPECT_EQ(dc4.children[1].state, "in use");
  EXPECT_EQ(dc4.children[1].sessions, "3") << "the DC's only TCP route carried them";
  EXPECT_EQ(down.sessions, "");
  EXPECT_EQ(table.rows()[4].children[0].state, "in use");

  // The widget shows the same, DC rows open; the user closes DC 4.
  QTreeWidgetItem* dc4_item = top(table.tree(), "DC 4");
  ASSERT_NE(dc4_item, nullptr);
  ASSERT_EQ(dc4_item->childCount(), 2);
  EXPECT_EQ(dc4_item->child(0)->text(1).toStdString(), down.state);
  EXPECT_EQ(dc4_item->child(0)->toolTip(static_cast<int>(tray::RouteColumn::time)).toStdString(), down.tooltip);
  EXPECT_TRUE(dc4_item->isExpanded());
  dc4_item->setExpanded(false);
  table.tree()->setCurrentItem(dc4_item->child(0));

  // The gateway comes back and carries the next sessions: its failure stays as its last one.
  RouteSnapshot back = gateway_down();
  auto& again = back.dcs[0];
  again.in_use = GATEWAY4;
  again.in_use_for = 2s;
  again.sessions[static_cast<size_t>(RouteKind::gateway)] = 5;
  again.candidates[0].last = RouteOutcome::success;
  again.candidates[0].failures = 0;
  again.candidates[0].cooldown_left = {};
  again.candidates[0].failed_ago = 30s;
  table.show_snapshot(back);
  const RouteRow& dc4_back = table.rows()[3];
  EXPECT_EQ(dc4_back.state, "gateway 149.154.167.220");
  EXPECT_EQ(dc4_back.sessions, "8");
  EXPECT_EQ(dc4_back.sessions_tooltip, "gateway 5, TCP 3");
  EXPECT_EQ(dc4_back.children[0].sessions, "5");
  EXPECT_EQ(dc4_back.children[0].state, "in use");
  EXPECT_EQ(dc4_back.children[0].state_tone, RouteRow::Tone::good);
  EXPECT_THAT(dc4_back.children[0].time, MatchesRegex("failed .*, timeout"));
  EXPECT_EQ(dc4_back.children[1].state, "works");
  // The same items, as the user left them.
  EXPECT_EQ(top(table.tree(), "DC 4"), dc4_item);
  EXPECT_FALSE(dc4_item->isExpanded());
  EXPECT_EQ(table.tree()->currentItem(), dc4_item->child(0));
  EXPECT_EQ(dc4_item->child(0)->text(1), "in use");

  // A new run starts from nothing: the media key and the routes go.
  table.show_snapshot({});
  EXPECT_EQ(table.tree()->topLevelItemCount(), 6);
  EXPECT_EQ(dc4_item->childCount(), 0);
  EXPECT_EQ(dc4_item->text(1), "no route yet");
}

TEST_F(RoutesTableTest, ThePoolsProxiedDomainsShareOneRowThatCountsThem) {
  DcRouteState dc3;
  dc3.key = "3";
  const RouteId a{RouteKind::cfproxy, "", "kws3.cfa.corvane.test"};
  const RouteId b{RouteKind::cfproxy, "", "kws3.cfb.corvane.test"};
  dc3.in_use = b;
  dc3.sessions[static_cast<size_t>(RouteKind::cfproxy)] = 6;
  dc3.sessions[static_cast<size_t>(RouteKind::dc_tcp)] = 1;
  auto failed = candidate(a, RouteOutcome::failure);
  failed.failures = 1;
  dc3.candidates = {candidate(WORKER, RouteOutcome::none), failed, candidate(b, RouteOutcome::success),
                    candidate(RouteId{RouteKind::dc_tcp, "", "149.154.175.100:443"}, RouteOutcome::success)};
  RoutesTable table(idle_host());
  table.show_snapshot({{dc3}});
  const RouteRow& row = table.rows()[2];
  EXPECT_EQ(row.state, "proxied domain kws3.cfb.corvane.test");
  EXPECT_THAT(labels(row.children),
              ElementsAre("Worker worker-a.corvane.test", "proxied domains (2)", "TCP 149.154.175.100:443"));
  const RouteRow& pool = row.children[1];
  EXPECT_EQ(pool.state, "in use");
  EXPECT_EQ(pool.sessions, "6");
  EXPECT_THAT(labels(pool.children), ElementsAre("kws3.cfa.corvane.test", "kws3.cfb.corvane.test"));
  EXPECT_EQ(pool.children[0].state, "down (1 in a row)");
  EXPECT_EQ(pool.children[1].state, "in use");
  EXPECT_EQ(row.children[2].sessions, "1");
  EXPECT_EQ(row.children[0].state, "not tried");
}

TEST_F(RoutesTableTest, TextsFollowTheLanguage) {
  tray::set_language("ru");
  RoutesTable table(idle_host());
  table.show_snapshot(gateway_down());
  EXPECT_EQ(table.tree()->headerItem()->text(0).toStdString(), "Маршрут");
  EXPECT_EQ(table.rows()[4].route, "DC 4 медиа");
  EXPECT_EQ(table.rows()[3].children[0].state, "не работает (2 подряд), пауза 25 с");
  EXPECT_EQ(table.test_button()->text().toStdString(), "Проверить маршруты");
}

TEST_F(RoutesTableTest, TheStatusWindowShowsTheTableInItsRoutesTabAndFeedsItEverySnapshot) {
  tray::StatusSnapshot shown;
  shown.status.state = ServiceState::running;
  StatusWindowHost host;
  host.snapshot = [&] { return shown; };
  host.threads = &threads_;
  StatusWindow window(host);
  auto* table = dynamic_cast<RoutesTable*>(window.findChild<QWidget*>(QStringLiteral("routes")));
  ASSERT_NE(table, nullptr);
  int tab = -1;
  for (int i = 0; i < window.tabs()->count(); ++i)
    if (window.tabs()->widget(i)->isAncestorOf(table)) tab = i;
  ASSERT_NE(tab, -1);
  EXPECT_EQ(window.tabs()->tabText(tab), "Routes");
  EXPECT_TRUE(window.tabs()->isTabVisible(tab));
  EXPECT_EQ(table->rows()[3].state, "no route yet");
  shown.routes = gateway_down();
  window.refresh();
  EXPECT_EQ(table->rows()[3].state, "TCP 149.154.167.91:443");
}

// Settings with the DC list's two gateways and no Cloudflare fallbacks: a gateway's names and
// TCP for DC 2 and 4, TCP alone for the others.
tray::TraySettings gateway_settings() {
  tray::TraySettings settings = tray::DEFAULT_CONFIG();
  settings["dc_ip"] = {"2:149.154.167.220", "4:149.154.167.220"};
  settings["cfproxy"] = false;
  settings["cfproxy_worker_domain"] = tray::TraySettings::array();
  return settings;
}

std::vector<PlannedRoute> planned_gateway_routes() {
  return tray::routes_to_test(gateway_settings(), {}).value();
}

ProbeReport report(ProbeOutcome outcome, std::string detail, int ms) {
  return {outcome, std::move(detail), std::chrono::milliseconds(ms)};
}

// A check that hands out its results one at a time, each when the test lets it.
struct SteppedCheck {
  std::mutex mutex;
  std::condition_variable changed;
  size_t allowed = 0;
  bool stopped = false;

  void allow(size_t n) {
    std::lock_guard lock(mutex);
    allowed = n;
    changed.notify_all();
  }

  RouteTestHost host(tray::OwnedThreads& threads) {
    RouteTestHost host;
    host.planned = [] { return planned_gateway_routes(); };
    host.threads = &threads;
    host.run = [this](const std::vector<PlannedRoute>& routes, std::stop_token stop,
                      const RouteResultCallback& on_result) {
      std::vector<RouteResult> results;
      std::stop_callback wake(stop, [this] {
        std::lock_guard lock(mutex);
        changed.notify_all();
      });
      for (const auto& route : routes) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return results.size() < allowed || stop.stop_requested(); });
          if (stop.stop_requested()) {
            stopped = true;
            break;
          }
        }
        // DC 4's gateway refuses its names; its TCP address is refused too. Everything else works.
        const bool dc4 = route.dc == 4;
        results.push_back({route, dc4 ? report(ProbeOutcome::answered, "HTTP/1.1 403 Forbidden", 30)
                                      : report(ProbeOutcome::reachable, "", 12)});
        if (dc4 && route.kind == PlannedRoute::Kind::tcp_connect)
          results.back().report = report(ProbeOutcome::refused, "Connection refused", 1);
        on_result(results.back());
      }
      return results;
    };
    return host;
  }
};

TEST_F(RoutesTableTest, TestRoutesShowsEachResultAsItComesAndEndsWithOneSentence) {
  SteppedCheck check;
  RoutesTable table(check.host(threads_));
  table.show_snapshot(gateway_down());
  const size_t total = planned_gateway_routes().size();
  ASSERT_EQ(total, 12u) << "DC 1, 3, 5, 203 by TCP; DC 2 and 4 by two names, fronted and TCP";

  table.test_button()->click();
  EXPECT_TRUE(table.testing());
  EXPECT_EQ(table.test_button()->text(), "Stop test");
  EXPECT_EQ(table.sentence().toStdString(), "Testing routes: 0 of 12 checked…");

  // DC 1's TCP, then DC 2's first name: in the table before the rest are probed.
  check.allow(2);
  ASSERT_TRUE(process_until([&] { return table.sentence().startsWith("Testing routes: 2 of"); }));
  EXPECT_EQ(table.rows()[0].test, "1 of 1 work");
  EXPECT_EQ(table.rows()[0].children[0].route, "TCP 149.154.175.50:443");
  EXPECT_EQ(table.rows()[0].children[0].test, "ok, 12 ms");
  const RouteRow& dc2 = table.rows()[1];
  EXPECT_EQ(dc2.test, "1 of 4 work");
  ASSERT_EQ(dc2.children.size(), 1u);
  EXPECT_EQ(dc2.children[0].route, "gateway 149.154.167.220");
  EXPECT_THAT(labels(dc2.children[0].children), ElementsAre("kws2.web.telegram.org"));
  EXPECT_TRUE(table.rows()[3].test.empty()) << "DC 4 not reached yet";

  check.allow(total);
  ASSERT_TRUE(process_until([&] { return !table.testing(); }));
  EXPECT_EQ(table.sentence().toStdString(), "No working route to DC 4.");
  EXPECT_EQ(table.test_button()->text(), "Test routes");
  const RouteRow& dc4 = table.rows()[3];
  EXPECT_EQ(dc4.test, "0 of 4 work");
  EXPECT_EQ(dc4.test_tone, RouteRow::Tone::bad);
  // The test's results join the rows the sessions made: the gateway's tries under it.
  const RouteRow& gateway = row_of(dc4.children, "gateway 149.154.167.220");
  EXPECT_EQ(gateway.state, "down (2 in a row), paused 25 s");
  EXPECT_EQ(gateway.test, "HTTP 403, 30 ms");
  EXPECT_THAT(labels(gateway.children),
              ElementsAre("kws4.web.telegram.org", "kws4-1.web.telegram.org", "fronted as web.telegram.org"));
  EXPECT_EQ(row_of(dc4.children, "TCP 149.154.167.91:443").test, "connection refused, 1 ms");
  EXPECT_TRUE(table.rows()[4].children[0].test.empty()) << "the media key's sessions were not tested";
  // Live updates keep the results.
  table.show_snapshot(gateway_down());
  EXPECT_EQ(table.rows()[3].test, "0 of 4 work");
}

TEST_F(RoutesTableTest, StopEndsTheTestAndSaysSoAndAClosedTableLeavesItsTestBehindSafely) {
  SteppedCheck check;
  {
    RoutesTable table(check.host(threads_));
    table.test_button()->click();
    check.allow(3);
    ASSERT_TRUE(process_until([&] { return table.sentence().startsWith("Testing routes: 3 of"); }));
    table.test_button()->click();
    ASSERT_TRUE(process_until([&] { return !table.testing(); }));
    EXPECT_EQ(table.sentence().toStdString(), "The test was stopped before it checked every route.");
    EXPECT_TRUE(check.stopped);

    // A second test starts afresh; the table goes with it still running.
    check.allow(0);
    check.stopped = false;
    table.test_button()->click();
    EXPECT_EQ(table.rows()[0].test, "") << "the last test's results are gone";
  }
  threads_.join_all();
  EXPECT_TRUE(check.stopped);
  QCoreApplication::processEvents();
}

TEST_F(RoutesTableTest, SettingsWhoseDcListCannotBeAppliedAreSaidSo) {
  RouteTestHost host;
  host.threads = &threads_;
  host.planned = [] { return std::optional<std::vector<PlannedRoute>>{}; };
  RoutesTable table(host);
  table.test_button()->click();
  EXPECT_FALSE(table.testing());
  EXPECT_EQ(table.sentence().toStdString(), tray::t("error.dc_config"));
}

// Against the test world with the real check: DC 4's gateway answers 403 under every name and
// nothing listens on its TCP address; every other DC has its way.
TEST(RoutesTableWorldTest, TestRoutesFindsNoRouteToTheDcWhoseGatewayAndAddressAreDown) {
  tray::set_language("en");
  testing::FakeGateway gateway(testing::GATEWAY_ADDRESS);
  gateway.set_mode("kws4.web.telegram.org", testing::GatewayMode::forbidden);
  gateway.set_mode("kws4-1.web.telegram.org", testing::GatewayMode::forbidden);
  std::vector<std::unique_ptr<testing::FakeGateway>> tcp;
  for (const char* address :
       {testing::DC1_ADDRESS, testing::DC2_ADDRESS, testing::DC3_ADDRESS, testing::DC5_ADDRESS, testing::DC203_ADDRESS})
    tcp.push_back(testing::FakeGateway::tcp(address));

  tray::OwnedThreads threads;
  RouteTestHost host;
  host.threads = &threads;
  host.planned = [] { return planned_gateway_routes(); };
  RoutesTable table(host);
  table.test_button()->click();
  ASSERT_TRUE(process_until([&] { return !table.testing(); }, 60s));
  EXPECT_EQ(table.sentence().toStdString(), "No working route to DC 4.");
  const RouteRow& dc2 = table.rows()[1];
  EXPECT_EQ(dc2.test, "4 of 4 work");
  EXPECT_THAT(row_of(dc2.children, "gateway 149.154.167.220").test, MatchesRegex("ok, [0-9]+ ms"));
  const RouteRow& dc4 = table.rows()[3];
  EXPECT_EQ(dc4.test, "0 of 4 work");
  EXPECT_THAT(row_of(dc4.children, "gateway 149.154.167.220").children[2].test, MatchesRegex("HTTP 403, [0-9]+ ms"));
  EXPECT_THAT(row_of(dc4.children, "TCP 149.154.167.91:443").test, MatchesRegex("connection refused, [0-9]+ ms"));
  // Nothing was relayed.
  EXPECT_TRUE(gateway.relay_sessions().empty());
  threads.join_all();
}

}  // namespace
}  // namespace corvane::ui
