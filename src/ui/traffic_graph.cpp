#include "ui/traffic_graph.hpp"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QEvent>
#include <QLegend>
#include <QLineSeries>
#include <QPen>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tray/locale.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {

using tray::t;

void TrafficHistory::add_totals(Clock::time_point at, uint64_t bytes_up, uint64_t bytes_down) {
  if (last_ && at < last_->at) {
    count_ = 0;
    last_.reset();
  }
  if (!last_) {
    last_ = Totals{at, bytes_up, bytes_down};
    gap_ = count_ > 0;
    return;
  }
  const Clock::duration step = at - last_->at;
  if (step < MIN_STEP) return;
  if (step <= MAX_STEP) {
    const double seconds = std::chrono::duration<double>(step).count();
    // Both counters start again from zero together, so one that went back means both did.
    const bool new_run = bytes_up < last_->up || bytes_down < last_->down;
    const uint64_t sent = new_run ? bytes_up : bytes_up - last_->up;
    const uint64_t received = new_run ? bytes_down : bytes_down - last_->down;
    push({at, static_cast<double>(sent) / seconds, static_cast<double>(received) / seconds, gap_});
    gap_ = false;
  } else {
    gap_ = true;
  }
  last_ = Totals{at, bytes_up, bytes_down};
  drop_older_than(at - SPAN);
}

std::optional<TrafficHistory::Clock::time_point> TrafficHistory::latest() const {
  if (!last_) return std::nullopt;
  return last_->at;
}

double TrafficHistory::peak() const {
  double peak = 0;
  for (std::size_t i = 0; i < count_; ++i) peak = std::max({peak, (*this)[i].up, (*this)[i].down});
  return peak;
}

void TrafficHistory::push(const Rate& rate) {
  // Rates MIN_STEP apart fill the span exactly, so this only guards the bound.
  if (count_ == CAPACITY) {
    first_ = (first_ + 1) % CAPACITY;
    --count_;
  }
  ring_[(first_ + count_) % CAPACITY] = rate;
  ++count_;
}

void TrafficHistory::drop_older_than(Clock::time_point limit) {
  while (count_ > 0 && ring_[first_].at <= limit) {
    first_ = (first_ + 1) % CAPACITY;
    --count_;
  }
}

namespace {

constexpr int RATE_STEPS = 4;
constexpr double KIB = 1024;
// Past this many of a unit the next one reads better: "1 MB/s", not "1000 KB/s".
constexpr double UNIT_LIMIT = 1000;
constexpr const char* RATE_UNITS[] = {"graph.bytes_per_second", "graph.kb_per_second", "graph.mb_per_second",
                                      "graph.gb_per_second"};

// `value` with as few decimals as it needs, at most `digits`.
std::string short_decimal(double value, int digits) {
  int used = 0;
  while (used < digits) {
    const double scaled = value * std::pow(10.0, used);
    if (std::abs(scaled - std::round(scaled)) < 1e-6) break;
    ++used;
  }
  return tray::decimal_text(value, used);
}

}  // namespace

RateScale rate_scale(double peak) {
  if (!std::isfinite(peak)) peak = 0;
  const double wanted = std::max(peak, KIB);
  std::size_t unit = 0;
  double unit_bytes = 1;
  while (unit + 1 < std::size(RATE_UNITS) && wanted / unit_bytes >= UNIT_LIMIT) {
    unit_bytes *= KIB;
    ++unit;
  }
  const double value = wanted / unit_bytes;
  // The step is 1, 2, 2.5 or 5 times a power of ten: ticks at numbers people count in.
  const int exponent = static_cast<int>(std::floor(std::log10(value / RATE_STEPS)));
  const double magnitude = std::pow(10.0, exponent);
  double step = 10 * magnitude;
  for (double multiple : {1.0, 2.0, 2.5, 5.0}) {
    if (multiple * magnitude * RATE_STEPS >= value * (1 - 1e-9)) {
      step = multiple * magnitude;
      break;
    }
  }
  // 2.5 needs a decimal more than its power of ten.
  const int digits = std::max(0, -exponent) + 1;
  RateScale scale{.top = step * RATE_STEPS * unit_bytes, .labels = {}};
  const std::string unit_text = t(RATE_UNITS[unit]);
  for (int i = 0; i <= RATE_STEPS; ++i)
    scale.labels.append(i == 0 ? QStringLiteral("0") : qs(short_decimal(step * i, digits) + " " + unit_text));
  return scale;
}

namespace {

constexpr double SPAN_SECONDS = std::chrono::duration<double>(TrafficHistory::SPAN).count();
// Labels every two minutes: five intervals fit the window's width with room to read them.
constexpr int TIME_LABEL_MINUTES = 2;
constexpr int MIN_HEIGHT = 180;
constexpr qreal LINE_WIDTH = 2;

// The received line's colour: green against the sent line's blue, darker on a light background
// and lighter on a dark one so that it keeps its contrast in both.
ColorPair down_color() {
  return {QColor("#2e9d5b"), QColor("#5ccf8a")};
}

// The application palette changes before current_appearance() does, so the graph reads its
// appearance from the palette it is drawn with.
Appearance appearance_of(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

}  // namespace

TrafficGraph::TrafficGraph(QWidget* parent) : QWidget(parent) {
  chart_ = new QChart;
  chart_->setBackgroundRoundness(0);
  // Room on the right for half the "now" label, which sits on the plot's edge.
  chart_->setMargins(QMargins(4, 4, 24, 4));
  chart_->legend()->setAlignment(Qt::AlignTop);

  up_ = new QLineSeries(chart_);
  // The same words as the state section's counters above the graph.
  up_->setName(qs(t("window.bytes_up")));
  down_ = new QLineSeries(chart_);
  down_->setName(qs(t("window.bytes_down")));
  chart_->addSeries(up_);
  chart_->addSeries(down_);

  time_axis_ = new QCategoryAxis(chart_);
  time_axis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  time_axis_->setRange(-SPAN_SECONDS, 0);
  time_axis_->setStartValue(-SPAN_SECONDS);
  const int span_minutes = static_cast<int>(SPAN_SECONDS) / 60;
  for (int minutes = span_minutes; minutes >= 0; minutes -= TIME_LABEL_MINUTES)
    time_axis_->append(qs(minutes == 0 ? t("graph.now") : t("graph.minutes_ago", {{"n", minutes}})), -minutes * 60.0);
  rate_axis_ = new QCategoryAxis(chart_);
  rate_axis_->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  chart_->addAxis(time_axis_, Qt::AlignBottom);
  chart_->addAxis(rate_axis_, Qt::AlignLeft);
  for (QLineSeries* series : {up_, down_}) {
    series->attachAxis(time_axis_);
    series->attachAxis(rate_axis_);
  }

  view_ = new QChartView(chart_, this);
  view_->setRenderHint(QPainter::Antialiasing);
  view_->setFrameShape(QFrame::NoFrame);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  setMinimumHeight(MIN_HEIGHT);

  apply_theme();
  redraw();
}

void TrafficGraph::add_totals(std::chrono::steady_clock::time_point at, uint64_t bytes_up, uint64_t bytes_down) {
  history_.add_totals(at, bytes_up, bytes_down);
  redraw();
}

void TrafficGraph::redraw() {
  QList<QPointF> up;
  QList<QPointF> down;
  if (const auto now = history_.latest()) {
    up.reserve(static_cast<qsizetype>(2 * history_.size()));
    down.reserve(up.capacity());
    constexpr double GAP = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < history_.size(); ++i) {
      const TrafficHistory::Rate& rate = history_[i];
      const double x = -std::chrono::duration<double>(*now - rate.at).count();
      // A point that is not a number breaks a Qt Charts line.
      if (rate.after_gap && !up.isEmpty()) {
        up.append({x, GAP});
        down.append({x, GAP});
      }
      up.append({x, rate.up});
      down.append({x, rate.down});
    }
  }
  up_->replace(up);
  down_->replace(down);

  RateScale scale = rate_scale(history_.peak());
  if (scale.top == shown_top_) return;
  shown_top_ = scale.top;
  for (const QString& label : rate_axis_->categoriesLabels()) rate_axis_->remove(label);
  rate_axis_->setStartValue(0);
  for (int i = 0; i < scale.labels.size(); ++i)
    rate_axis_->append(scale.labels[i], scale.top * i / (scale.labels.size() - 1));
  rate_axis_->setRange(0, scale.top);
}

void TrafficGraph::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) apply_theme();
}

void TrafficGraph::apply_theme() {
  const UiTheme theme = ui_theme_for_platform();
  const Appearance a = appearance_of(palette());
  chart_->setBackgroundBrush(theme.bg.in(a));
  chart_->setPlotAreaBackgroundVisible(false);
  chart_->legend()->setLabelColor(theme.text_primary.in(a));
  for (QCategoryAxis* axis : {time_axis_, rate_axis_}) {
    axis->setLabelsColor(theme.text_secondary.in(a));
    axis->setLinePenColor(theme.field_border.in(a));
    axis->setGridLineColor(theme.field_border.in(a));
  }
  QPen up_pen(theme.tg_blue.in(a), LINE_WIDTH);
  QPen down_pen(down_color().in(a), LINE_WIDTH);
  up_->setPen(up_pen);
  down_->setPen(down_pen);
  view_->setBackgroundBrush(theme.bg.in(a));
}

QList<QPointF> TrafficGraph::up_points() const {
  return up_->points();
}

QList<QPointF> TrafficGraph::down_points() const {
  return down_->points();
}

double TrafficGraph::rate_top() const {
  return rate_axis_->max();
}

QStringList TrafficGraph::rate_labels() const {
  return rate_axis_->categoriesLabels();
}

}  // namespace corvane::ui
