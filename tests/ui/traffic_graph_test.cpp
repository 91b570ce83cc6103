// The traffic graph: rates from running totals, the ten-minute span, a new run's counters, gaps,
// the rate axis's units, the colours of both themes, and the graph in the status window.
#include "ui/traffic_graph.hpp"

#include <gtest/gtest.h>

#include <QCategoryAxis>
#include <QChart>
#include <QCoreApplication>
#include <QLegend>
#include <QLineSeries>
#include <QTabWidget>
#include <cmath>

#include "support/ui_fixture.hpp"
#include "tray/locale.hpp"
#include "ui/status_window.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;
using Clock = TrafficHistory::Clock;

const Clock::time_point T0 = Clock::time_point{} + 1h;

// English and the light look at the start of each test, and again after it.
class TrafficGraphTest : public testing::UiFixture {};

TEST(TrafficHistoryTest, RatesFromRunningTotals) {
  TrafficHistory history;
  history.add_totals(T0, 1000, 5000);  // only starts the first interval
  EXPECT_EQ(history.size(), 0u);
  EXPECT_EQ(history.latest(), T0);

  history.add_totals(T0 + 1s, 3000, 5000);
  history.add_totals(T0 + 2500ms, 3000, 8000);  // a late tick: 3000 bytes over 1.5 s
  // Too soon after the last: left out, so the next rate covers the whole 1.0 s.
  history.add_totals(T0 + 2600ms, 3100, 8000);
  history.add_totals(T0 + 3500ms, 3400, 8000);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history.latest(), T0 + 3500ms);
  EXPECT_DOUBLE_EQ(history[0].up, 2000);
  EXPECT_DOUBLE_EQ(history[0].down, 0);
  EXPECT_DOUBLE_EQ(history[1].up, 0);
  EXPECT_DOUBLE_EQ(history[1].down, 2000);
  EXPECT_DOUBLE_EQ(history[2].up, 400);
  EXPECT_EQ(history[2].at, T0 + 3500ms);
  EXPECT_DOUBLE_EQ(history.peak(), 2000);
  for (std::size_t i = 0; i < history.size(); ++i) EXPECT_FALSE(history[i].after_gap) << i;
}

TEST(TrafficHistoryTest, KeepsTenMinutesAndNeverGrows) {
  TrafficHistory history;
  uint64_t total = 0;
  // Twenty minutes at one tick a second, the first ten at 1 MB/s and then 1 KB/s: the early
  // rates leave the span, and with them the peak.
  for (int second = 0; second <= 1200; ++second) {
    history.add_totals(T0 + std::chrono::seconds(second), total, total);
    total += second < 600 ? 1'000'000 : 1'000;
  }
  EXPECT_EQ(history.size(), 600u);
  EXPECT_EQ(history[0].at, T0 + 601s);
  EXPECT_DOUBLE_EQ(history.peak(), 1000);

  // Ticks as often as they may come, and far more often: the span holds at most CAPACITY.
  TrafficHistory busy;
  for (int ms = 0; ms <= 30 * 60 * 1000; ms += 7) busy.add_totals(T0 + std::chrono::milliseconds(ms), 0, 0);
  EXPECT_LE(busy.size(), TrafficHistory::CAPACITY);
  EXPECT_GE(busy.size(), 600u);
  EXPECT_GT(busy[0].at, *busy.latest() - TrafficHistory::SPAN);
}

TEST(TrafficHistoryTest, CountersThatGoBackAreANewRun) {
  TrafficHistory history;
  history.add_totals(T0, 50'000, 80'000);
  // Stopped and started again within the second: the new run has carried 300 bytes up and, with
  // more down than the old run's total, 90'000 down; both count from zero.
  history.add_totals(T0 + 1s, 300, 90'000);
  history.add_totals(T0 + 2s, 500, 90'100);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_DOUBLE_EQ(history[0].up, 300);
  EXPECT_DOUBLE_EQ(history[0].down, 90'000);
  EXPECT_DOUBLE_EQ(history[1].up, 200);
  EXPECT_DOUBLE_EQ(history[1].down, 100);
  // Stopped: the counters read zero.
  history.add_totals(T0 + 3s, 0, 0);
  EXPECT_DOUBLE_EQ(history[2].up, 0);
  EXPECT_DOUBLE_EQ(history[2].down, 0);
}

TEST(TrafficHistoryTest, SilencesAreGaps) {
  TrafficHistory history;
  history.add_totals(T0, 0, 0);
  history.add_totals(T0 + 1s, 1000, 1000);
  history.add_totals(T0 + 2s, 2000, 2000);
  // The window was closed for a minute: nothing is drawn over it, and the first rate after it
  // is marked.
  history.add_totals(T0 + 62s, 900'000, 900'000);
  EXPECT_EQ(history.size(), 2u);
  EXPECT_EQ(history.latest(), T0 + 62s);
  history.add_totals(T0 + 63s, 901'000, 901'500);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_TRUE(history[2].after_gap);
  EXPECT_DOUBLE_EQ(history[2].down, 1500);
  // A silence of just over the limit is a gap; one within it is a slow tick.
  history.add_totals(T0 + 63s + TrafficHistory::MAX_STEP, 904'000, 904'000);
  EXPECT_FALSE(history[3].after_gap);
  EXPECT_DOUBLE_EQ(history[3].up, 1000);
  history.add_totals(T0 + 63s + 2 * TrafficHistory::MAX_STEP + 1ms, 905'000, 905'000);
  EXPECT_EQ(history.size(), 4u);

  // Closed for longer than the span: every earlier rate is gone.
  history.add_totals(T0 + 2h, 0, 0);
  EXPECT_EQ(history.size(), 0u);
  history.add_totals(T0 + 2h + 1s, 10, 10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_DOUBLE_EQ(history[0].up, 10);

  // Totals from before the last ones start over.
  history.add_totals(T0, 0, 0);
  EXPECT_EQ(history.size(), 0u);
  EXPECT_EQ(history.latest(), T0);
  history.add_totals(T0 + 1s, 10, 10);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_FALSE(history[0].after_gap);
}

TEST_F(TrafficGraphTest, RateAxisInReadableUnits) {
  constexpr double KIB = 1024;
  constexpr double MIB = KIB * KIB;
  struct Case {
    double peak;
    double top;
    QStringList labels;
  };
  const Case cases[] = {
      {0, KIB, {"0", "0.25 KB/s", "0.5 KB/s", "0.75 KB/s", "1 KB/s"}},
      {700, KIB, {"0", "0.25 KB/s", "0.5 KB/s", "0.75 KB/s", "1 KB/s"}},
      {5000, 8 * KIB, {"0", "2 KB/s", "4 KB/s", "6 KB/s", "8 KB/s"}},
      {8 * KIB, 8 * KIB, {"0", "2 KB/s", "4 KB/s", "6 KB/s", "8 KB/s"}},
      {900 * KIB, 1000 * KIB, {"0", "250 KB/s", "500 KB/s", "750 KB/s", "1000 KB/s"}},
      {1000 * KIB, MIB, {"0", "0.25 MB/s", "0.5 MB/s", "0.75 MB/s", "1 MB/s"}},
      {9 * MIB, 10 * MIB, {"0", "2.5 MB/s", "5 MB/s", "7.5 MB/s", "10 MB/s"}},
      {3000 * MIB, 4 * KIB * MIB, {"0", "1 GB/s", "2 GB/s", "3 GB/s", "4 GB/s"}},
      // Past the largest unit the numbers just grow.
      {5000 * KIB * MIB, 8000 * KIB * MIB, {"0", "2000 GB/s", "4000 GB/s", "6000 GB/s", "8000 GB/s"}},
      {std::nan(""), KIB, {"0", "0.25 KB/s", "0.5 KB/s", "0.75 KB/s", "1 KB/s"}},
  };
  for (const Case& c : cases) {
    const RateScale scale = rate_scale(c.peak);
    EXPECT_DOUBLE_EQ(scale.top, c.top) << c.peak;
    EXPECT_EQ(scale.labels, c.labels) << c.peak;
  }

  tray::set_language("ru");
  EXPECT_EQ(rate_scale(9 * MIB).labels, (QStringList{"0", "2,5 МБ/с", "5 МБ/с", "7,5 МБ/с", "10 МБ/с"}));
}

TEST_F(TrafficGraphTest, LinesFollowTheTotals) {
  TrafficGraph graph;
  EXPECT_TRUE(graph.up_points().isEmpty());
  EXPECT_DOUBLE_EQ(graph.rate_top(), 1024);

  graph.add_totals(T0, 0, 0);
  graph.add_totals(T0 + 1s, 2048, 512);
  graph.add_totals(T0 + 2s, 4096, 1024);
  graph.add_totals(T0 + 30s, 4096, 1024);  // the window was closed
  graph.add_totals(T0 + 31s, 5096, 1024);
  const QList<QPointF> up = graph.up_points();
  const QList<QPointF> down = graph.down_points();
  ASSERT_EQ(up.size(), 4);
  ASSERT_EQ(down.size(), 4);
  // x: seconds before the last totals; the line breaks before the rate after the gap.
  EXPECT_EQ(up[0], QPointF(-30, 2048));
  EXPECT_EQ(up[1], QPointF(-29, 2048));
  EXPECT_TRUE(std::isnan(up[2].y()) && std::isnan(down[2].y()));
  EXPECT_EQ(up[3], QPointF(0, 1000));
  EXPECT_EQ(down[1], QPointF(-29, 512));
  EXPECT_DOUBLE_EQ(graph.rate_top(), 2 * 1024);
  EXPECT_EQ(graph.rate_labels(), rate_scale(2048).labels);

  // Ten minutes on, the busy seconds have left the span and the axis comes back down.
  for (int second = 32; second <= 700; ++second) graph.add_totals(T0 + std::chrono::seconds(second), 5096, 1024);
  EXPECT_EQ(graph.up_points().size(), 600);
  EXPECT_DOUBLE_EQ(graph.rate_top(), 1024);
  EXPECT_EQ(graph.rate_labels().size(), 5);
}

TEST_F(TrafficGraphTest, ColoursFollowTheTheme) {
  const UiTheme theme = ui_theme_for_platform();
  TrafficGraph graph;
  auto rate_axis = [&] { return qobject_cast<QCategoryAxis*>(graph.chart()->axes(Qt::Vertical).front()); };
  auto up_line = [&] { return qobject_cast<QLineSeries*>(graph.chart()->series().front()); };
  auto down_line = [&] { return qobject_cast<QLineSeries*>(graph.chart()->series().back()); };
  for (Appearance a : {Appearance::dark, Appearance::light}) {
    // A graph already shown follows the application's change of look.
    apply_ui_appearance(a == Appearance::dark ? "dark" : "light");
    QCoreApplication::processEvents();
    const std::string look = a == Appearance::dark ? "dark" : "light";
    EXPECT_EQ(graph.chart()->backgroundBrush().color(), theme.bg.in(a)) << look;
    EXPECT_EQ(graph.chart()->legend()->labelColor(), theme.text_primary.in(a)) << look;
    EXPECT_EQ(rate_axis()->labelsBrush().color(), theme.text_secondary.in(a)) << look;
    EXPECT_EQ(rate_axis()->gridLineColor(), theme.field_border.in(a)) << look;
    EXPECT_EQ(up_line()->pen().color(), theme.tg_blue.in(a)) << look;
    // The received line stands apart from the sent one and from the background.
    const QColor down = down_line()->pen().color();
    EXPECT_NE(down, up_line()->pen().color()) << look;
    EXPECT_GT(std::abs(down.lightness() - theme.bg.in(a).lightness()), 60) << look;
  }
  EXPECT_EQ(up_line()->name(), QString::fromStdString(tray::t("window.bytes_up")));
}

TEST_F(TrafficGraphTest, TheWindowsOverviewShowsItFedByEachSnapshot) {
  int taken = 0;
  StatusWindowHost host;
  host.snapshot = [&] {
    tray::StatusSnapshot snapshot;
    snapshot.status.state = ServiceState::running;
    snapshot.status.bytes_up = 1000 * static_cast<uint64_t>(taken);
    snapshot.status.bytes_down = 3000 * static_cast<uint64_t>(taken);
    snapshot.taken = T0 + std::chrono::seconds(taken++);
    return snapshot;
  };
  StatusWindow window(host);
  auto* graph = window.findChild<TrafficGraph*>();
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(window.tabs()->currentIndex(), 0);
  EXPECT_TRUE(window.tabs()->currentWidget()->isAncestorOf(graph));
  for (int tick = 0; tick < 3; ++tick) window.refresh();
  EXPECT_EQ(graph->up_points(), (QList<QPointF>{{-1, 1000}, {0, 1000}}));
  EXPECT_EQ(graph->down_points(), (QList<QPointF>{{-1, 3000}, {0, 3000}}));
}

}  // namespace
}  // namespace corvane::ui
