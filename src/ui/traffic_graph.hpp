// The status window's traffic graph: bytes per second up and down over the last ten minutes,
// worked out from the proxy's running byte totals, drawn with Qt Charts in the window's theme.
#pragma once

#include <QList>
#include <QPointF>
#include <QStringList>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class QCategoryAxis;
class QChart;
class QChartView;
class QLineSeries;

namespace corvane::ui {

/// The rates of the last ten minutes, from running totals taken about once a second. Fixed in
/// size: it never holds more than CAPACITY rates, whatever it is fed. Not thread-safe; Qt-free.
class TrafficHistory {
 public:
  using Clock = std::chrono::steady_clock;

  /// How far back the rates reach.
  static constexpr std::chrono::seconds SPAN{600};
  /// Totals closer than this to the previous ones are left out, and the next rate covers the
  /// longer interval: a rate over a few milliseconds says nothing, and this bounds how many
  /// rates the span holds.
  static constexpr std::chrono::milliseconds MIN_STEP{500};
  /// A longer silence between totals is a gap (the window was closed, or the machine slept), not
  /// a slow second: nothing is known of how the bytes were spread over it. The window ticks each
  /// second; this leaves room for a busy GUI thread.
  static constexpr std::chrono::seconds MAX_STEP{3};
  static constexpr std::size_t CAPACITY = SPAN / MIN_STEP;

  /// Bytes per second each way over the interval that ends at `at`.
  struct Rate {
    Clock::time_point at;
    double up = 0;
    double down = 0;
    /// Totals were missing before this interval: the line breaks before it.
    bool after_gap = false;
  };

  /// Takes the running totals at `at`. The first totals, and the first after a gap, only start
  /// an interval. Totals below the previous ones belong to a new run, whose bytes all came since
  /// the previous totals. Totals earlier than the previous ones start over.
  void add_totals(Clock::time_point at, uint64_t bytes_up, uint64_t bytes_down);

  /// The time of the last totals taken, which is "now" for the graph.
  std::optional<Clock::time_point> latest() const;
  /// The rates within SPAN of latest(), oldest first.
  std::size_t size() const { return count_; }
  const Rate& operator[](std::size_t index) const { return ring_[(first_ + index) % CAPACITY]; }
  /// The highest rate either way among them; 0 without any.
  double peak() const;

 private:
  struct Totals {
    Clock::time_point at;
    uint64_t up;
    uint64_t down;
  };
  void push(const Rate& rate);
  void drop_older_than(Clock::time_point limit);

  std::array<Rate, CAPACITY> ring_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::optional<Totals> last_;
  bool gap_ = false;
};

/// The scale of the rate axis: its top in bytes per second and the labels of its ticks, from 0
/// to the top in equal steps, in the one unit (B/s, KB/s, MB/s, GB/s) that keeps the numbers
/// below 1000. The top is the lowest round value at or above `peak`, and at least 1 KB/s so
/// that an idle line stays near the bottom instead of a trickle filling the plot.
struct RateScale {
  double top = 0;
  QStringList labels;  // in the current language, at 0, top/4, ..., top
};
RateScale rate_scale(double peak);

/// The graph: one line for each direction over the last ten minutes, the rate axis in readable
/// units, the time axis from ten minutes ago to now, and the colours of the window's theme (it
/// follows a change of the application's palette). GUI thread.
class TrafficGraph : public QWidget {
  Q_OBJECT
 public:
  explicit TrafficGraph(QWidget* parent = nullptr);

  /// Takes the proxy's running totals at `at` (the window's tick, once a second while it is
  /// shown) and redraws the lines.
  void add_totals(std::chrono::steady_clock::time_point at, uint64_t bytes_up, uint64_t bytes_down);

  /// For tests: the lines' points (x in seconds before now, y in bytes per second; a point with
  /// a y that is not a number breaks the line), the rate axis's top and labels, the chart.
  QList<QPointF> up_points() const;
  QList<QPointF> down_points() const;
  double rate_top() const;
  QStringList rate_labels() const;
  QChart* chart() const { return chart_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void apply_theme();
  void redraw();

  TrafficHistory history_;
  QChart* chart_ = nullptr;
  QChartView* view_ = nullptr;
  QLineSeries* up_ = nullptr;
  QLineSeries* down_ = nullptr;
  QCategoryAxis* time_axis_ = nullptr;
  QCategoryAxis* rate_axis_ = nullptr;
  double shown_top_ = 0;
};

}  // namespace corvane::ui
