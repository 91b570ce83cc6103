#include "ui/status_window.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "tray/locale.hpp"
#include "tray/route_test.hpp"
#include "tray/settings_schema.hpp"
#include "ui/diagnostics_button.hpp"
#include "ui/icon.hpp"
#include "ui/log_view.hpp"
#include "ui/routes_table.hpp"
#include "ui/settings_style.hpp"
#include "ui/share_section.hpp"
#include "ui/state_section.hpp"
#include "ui/theme.hpp"
#include "ui/traffic_graph.hpp"
#include "upstream/balancer.hpp"

namespace corvane::ui {

using tray::t;

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Left and right of a window, what a window manager's frame takes at most.
constexpr int WINDOW_SIDE_FRAME_ALLOWANCE = 16;
constexpr FramePad STATUS_WINDOW_PAD{14, 12};

// The tabs over the settings window's building blocks (cards, captions, buttons).
QString status_style_sheet(const UiTheme& theme, Appearance a) {
  auto c = [a](const ColorPair& pair) { return pair.in(a).name(); };
  return settings_style_sheet(theme, a) + QStringLiteral(R"(
QWidget#page { background: %1; }
QTabWidget::pane { background: %1; border: none; border-top: 1px solid %2; top: -1px; }
QTabBar::tab { font-size: 13px; color: %3; background: %4; border: 1px solid %2; border-bottom: none;
  border-top-left-radius: 8px; border-top-right-radius: 8px; padding: 6px 16px; margin-right: 2px; }
QTabBar::tab:selected { color: %5; background: %1; }
QTabBar::tab:hover:!selected { color: %5; }
QFrame#footer { background: %1; }
)")
                                              .arg(c(theme.bg), c(theme.field_border), c(theme.text_secondary),
                                                   c(theme.field_bg), c(theme.text_primary));
}

}  // namespace

tray::WindowExtent fit_window_size(tray::WindowExtent wanted, tray::WindowExtent available) {
  return {std::max(1, std::min(wanted.width, available.width - WINDOW_SIDE_FRAME_ALLOWANCE)),
          std::max(1, std::min(wanted.height, available.height - WINDOW_FRAME_ALLOWANCE))};
}

StatusWindow::StatusWindow(StatusWindowHost host, QWidget* parent)
    : QWidget(parent, Qt::Window), host_(std::move(host)), language_(tray::code(tray::get_language())) {
  setObjectName(QStringLiteral("status"));
  setWindowTitle(qs(t("window.title")));
  apply_window_icon(this);
  timer_ = new QTimer(this);
  timer_->setInterval(STATUS_WINDOW_INTERVAL);
  connect(timer_, &QTimer::timeout, this, &StatusWindow::refresh);
  if (!host_.size_file.empty()) kept_size_ = tray::load_window_size(host_.size_file);
  build();
  // Ctrl+Tab and Ctrl+Shift+Tab reach the next and the previous tab wherever the focus is: the
  // log's text view would take them for itself.
  const std::pair<QKeySequence, int> steps[] = {{QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
                                                {QKeySequence(Qt::CTRL | Qt::Key_Backtab), -1},
                                                {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1}};
  for (const auto& [keys, step] : steps) {
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, [this, step = step] {
      if (tabs_->count() > 0) tabs_->setCurrentIndex((tabs_->currentIndex() + step + tabs_->count()) % tabs_->count());
    });
  }
}

StatusWindow::~StatusWindow() {
  keep_size();
}

void StatusWindow::build() {
  const UiTheme theme = ui_theme_for_platform();
  QFrame* content = main_content_frame(this, theme, STATUS_WINDOW_PAD);
  auto* column = static_cast<QVBoxLayout*>(content->layout());
  column->setSpacing(10);
  tabs_ = new QTabWidget(content);
  tabs_->setObjectName(QStringLiteral("tabs"));
  tabs_->setDocumentMode(false);
  column->addWidget(tabs_, 1);

  pages_.resize(static_cast<size_t>(StatusPlace::footer) + 1);
  const std::pair<StatusPlace, const char*> tabs[] = {{StatusPlace::overview, "window.tab_overview"},
                                                      {StatusPlace::routes, "window.tab_routes"},
                                                      {StatusPlace::share, "window.tab_share"},
                                                      {StatusPlace::log, "window.tab_log"}};
  for (const auto& [place, key] : tabs) {
    // A tab's content scrolls where the screen is smaller than the sections (1366 x 768 at
    // twice the scale leaves less than 400 pixels of height).
    auto* scroll = new QScrollArea(tabs_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    inner->setObjectName(QStringLiteral("page"));
    auto* layout = new QVBoxLayout(inner);
    layout->setContentsMargins(0, 12, 0, 4);
    layout->setSpacing(12);
    layout->addStretch(1);
    scroll->setWidget(inner);
    // A tab joins the bar with its first section: a hidden tab would still be reached by the
    // keyboard (Ctrl+Tab) and show an empty page.
    scroll->hide();
    pages_[static_cast<size_t>(place)] = Page{scroll, layout, qs(t(key))};
  }

  auto* footer = new QFrame(content);
  footer->setObjectName(QStringLiteral("footer"));
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addStretch(1);
  footer->hide();
  column->addWidget(footer);
  pages_[static_cast<size_t>(StatusPlace::footer)] = Page{nullptr, row, {}};

  // The overview: the state at the top, the traffic graph under it in the height left.
  state_ =
      new StateSection({.start = host_.start_proxy, .stop = host_.stop_proxy, .restart = host_.restart_proxy}, this);
  add_section(StatusPlace::overview, state_, [this](const tray::StatusSnapshot& s) { state_->show_status(s); });
  auto* graph = new TrafficGraph(this);
  add_section(
      StatusPlace::overview, graph,
      [graph](const tray::StatusSnapshot& s) { graph->add_totals(s.taken, s.status.bytes_up, s.status.bytes_down); },
      1);

  // The routes: what the run's sessions take per DC; Test routes tries those of the running
  // proxy's settings (else the run's) with the current domain pool.
  RouteTestHost route_test;
  route_test.planned = [link = host_.link_settings] {
    return tray::routes_to_test(link ? link() : tray::TraySettings{}, balancer.domains());
  };
  route_test.threads = host_.threads;
  auto* routes = new RoutesTable(std::move(route_test), this);
  add_section(
      StatusPlace::routes, routes, [routes](const tray::StatusSnapshot& s) { routes->show_snapshot(s.routes); }, 1);

  auto* share = new ShareSection({.config = host_.config,
                                  .link_settings = host_.link_settings,
                                  .merge_config = host_.merge_config,
                                  .restart_proxy = host_.restart_proxy,
                                  .copy_link = host_.copy_link,
                                  .open_in_telegram = host_.open_in_telegram,
                                  .config_file = host_.config_file,
                                  .link_host = {}},
                                 this);
  add_section(StatusPlace::share, share, [share](const tray::StatusSnapshot&) { share->refresh(); });

  // The log as it grows, and the report for a bug under every tab.
  auto secret = [this] {
    return host_.link_settings ? tray::setting::SECRET.get(host_.link_settings()) : std::string();
  };
  add_section(StatusPlace::log, new LogView(host_.log_file, secret, this), {}, 1);
  add_section(
      StatusPlace::footer,
      new DiagnosticsButton({.settings = host_.config, .snapshot = host_.snapshot, .log_file = host_.log_file}, this));

  apply_look();
}

StatusWindow::Page& StatusWindow::page(StatusPlace place) {
  return pages_.at(static_cast<size_t>(place));
}

int StatusWindow::tab_index(StatusPlace place) const {
  const QWidget* tab = pages_.at(static_cast<size_t>(place)).tab;
  return tab != nullptr ? tabs_->indexOf(tab) : -1;
}

void StatusWindow::add_section(StatusPlace place, QWidget* section,
                               std::function<void(const tray::StatusSnapshot&)> follow, int stretch) {
  Page& target = page(place);
  QBoxLayout* layout = target.layout;
  if (place == StatusPlace::footer) {
    layout->addWidget(section);
    layout->parentWidget()->show();
  } else {
    // Before the closing stretch, which gives way once a section takes the spare height.
    layout->insertWidget(layout->count() - 1, section, stretch);
    if (stretch > 0 && !target.stretched) {
      layout->setStretch(layout->count() - 1, 0);
      target.stretched = true;
    }
    if (tabs_->indexOf(target.tab) < 0) {
      // After the tabs of the places before this one.
      int index = 0;
      for (size_t i = 0; i < static_cast<size_t>(place); ++i)
        if (tabs_->indexOf(pages_[i].tab) >= 0) ++index;
      tabs_->insertTab(index, target.tab, target.title);
    }
  }
  if (follow) followers_.push_back(std::move(follow));
}

void StatusWindow::apply_look() {
  const UiTheme theme = ui_theme_for_platform();
  const Appearance a = current_appearance();
  applied_appearance_ = a;
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, theme.bg.in(a));
  setPalette(palette);
  setAutoFillBackground(true);
  // On the content, not the window: boxes the window owns keep the look of every other box.
  if (auto* content = findChild<QFrame*>(QStringLiteral("content")))
    content->setStyleSheet(status_style_sheet(theme, a));
}

void StatusWindow::refresh() {
  // The settings window may switch the look while this one is open.
  if (current_appearance() != applied_appearance_) apply_look();
  if (!host_.snapshot) return;
  const tray::StatusSnapshot snapshot = host_.snapshot();
  for (const auto& follow : followers_) follow(snapshot);
}

void StatusWindow::present() {
  if (!placed_) {
    placed_ = true;
    QScreen* target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    const QRect area = target != nullptr ? target->availableGeometry() : QRect(0, 0, 1024, 768);
    const tray::WindowExtent available{area.width(), area.height()};
    const tray::WindowExtent size = fit_window_size(kept_size_.value_or(STATUS_WINDOW_SIZE), available);
    const tray::WindowExtent minimum = fit_window_size(STATUS_WINDOW_MIN, available);
    setMinimumSize(std::min(minimum.width, size.width), std::min(minimum.height, size.height));
    resize(size.width, size.height);
    opened_size_ = size;
    // A top-level window's position is its frame's: the window and its frame centred, never
    // above the free area's top.
    const QPoint origin =
        centered_origin(area.width(), area.height(), size.width, size.height + WINDOW_FRAME_ALLOWANCE);
    move(area.left() + std::max(origin.x(), 0), area.top() + std::max(origin.y(), 0));
  }
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void StatusWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
  timer_->start();
}

void StatusWindow::hideEvent(QHideEvent* event) {
  timer_->stop();
  keep_size();
  QWidget::hideEvent(event);
}

void StatusWindow::closeEvent(QCloseEvent* event) {
  if (host_.may_close && !host_.may_close()) {
    event->ignore();
    return;
  }
  event->accept();
}

void StatusWindow::keyPressEvent(QKeyEvent* event) {
  // Reaches the window when the focused widget has no use for it.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void StatusWindow::keep_size() {
  // Only a size the user gave it: one fitted to a small screen would otherwise replace the size
  // meant for a larger one.
  if (host_.size_file.empty() || !placed_) return;
  // A maximised or full-screen window keeps the size it goes back to.
  const QSize size = isMaximized() || isFullScreen() ? normalGeometry().size() : this->size();
  if (size.isEmpty()) return;
  const tray::WindowExtent now{size.width(), size.height()};
  if (now == opened_size_) return;
  tray::save_window_size(host_.size_file, now);
  opened_size_ = now;
}

}  // namespace corvane::ui
