/*
 * Shows the routes as a tree of rows and runs the route test whose results appear in it. Two
 * inputs are kept, the latest snapshot and the current test's plan with its results; a change to
 * either ends in refresh(), which derives the rows from both and matches the tree's items to them.
 * The test runs on one of the host's threads and reaches the widget only through calls posted to
 * the GUI thread, each carrying its run's number. stop_ is set from start_test() to end_test() and
 * doubles as the mark that a test is running.
 */
#include "ui/routes_table.hpp"

#include <spdlog/logger.h>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "base/logging.hpp"
#include "tray/locale.hpp"
#include "tray/route_test.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {

using tray::RouteColumn;
using tray::RouteRow;
using tray::t;

namespace {

// Column 0 of each item holds its row's id under this role; sync_children() finds items by it.
constexpr int ROW_ID = Qt::UserRole;
// The window's other buttons' height, and room left and right of the caption.
constexpr int BUTTON_HEIGHT = 32;
constexpr int BUTTON_PADDING = 32;

// Green and red that read on the window's background in either appearance.
const ColorPair GOOD{QColor("#2e7d32"), QColor("#81c784")};
const ColorPair BAD{QColor("#c62828"), QColor("#ef9a9a")};

QBrush tone_brush(RouteRow::Tone tone, const QTreeWidget* tree) {
  switch (tone) {
    case RouteRow::Tone::good:
      return GOOD.in(current_appearance());
    case RouteRow::Tone::bad:
      return BAD.in(current_appearance());
    case RouteRow::Tone::plain:
      break;
  }
  // A plain tone still returns a brush, so a reused item that was green or red goes back to the
  // text colour.
  return tree->palette().brush(QPalette::Text);
}

constexpr std::array<RouteColumn, tray::ROUTE_COLUMNS> COLUMNS{
    RouteColumn::route, RouteColumn::state, RouteColumn::test, RouteColumn::sessions, RouteColumn::time};

// Labels go by position while show_row() places cells by the enumerator's value, so this order has
// to match those values.
QStringList header_labels() {
  return {qs(t("routes.column_route")), qs(t("routes.column_state")), qs(t("routes.column_test")),
          qs(t("routes.column_sessions")), qs(t("routes.column_time"))};
}

void show_row(QTreeWidgetItem* item, const RouteRow& row, const QTreeWidget* tree) {
  for (const RouteColumn column : COLUMNS) {
    const int index = static_cast<int>(column);
    const QString text = qs(row.cell(column));
    if (item->text(index) != text) item->setText(index, text);
  }
  item->setForeground(static_cast<int>(RouteColumn::state), tone_brush(row.state_tone, tree));
  item->setForeground(static_cast<int>(RouteColumn::test), tone_brush(row.test_tone, tree));
  item->setToolTip(static_cast<int>(RouteColumn::time), qs(row.tooltip));
  item->setToolTip(static_cast<int>(RouteColumn::sessions), qs(row.sessions_tooltip));
  item->setTextAlignment(static_cast<int>(RouteColumn::sessions), Qt::AlignRight | Qt::AlignVCenter);
}

// Makes `parent`'s children the rows, in their order, reusing the item of each row id so that
// what the user expanded or selected stays so.
void sync_children(QTreeWidgetItem* parent, const std::vector<RouteRow>& rows, const QTreeWidget* tree,
                   bool expand_new) {
  // Before step i, children 0 to i-1 already match their rows, so the search starts at i, and two
  // rows with the same id get an item each. With items A, B, C and rows C, A: C moves from 2 to 0,
  // giving C, A, B; A is then found at 1; B is left past the end and deleted below.
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const QString id = qs(rows[static_cast<size_t>(i)].id);
    QTreeWidgetItem* item = nullptr;
    for (int j = i; j < parent->childCount(); ++j) {
      if (parent->child(j)->data(0, ROW_ID).toString() != id) continue;
      item = parent->child(j);
      if (j != i) parent->insertChild(i, parent->takeChild(j));
      break;
    }
    const bool fresh = item == nullptr;
    if (fresh) {
      item = new QTreeWidgetItem;
      item->setData(0, ROW_ID, id);
      parent->insertChild(i, item);
    }
    show_row(item, rows[static_cast<size_t>(i)], tree);
    sync_children(item, rows[static_cast<size_t>(i)].children, tree, false);
    // Only a new row is opened, so one the user closed stays closed at the next refresh. It is
    // done after insertion because setExpanded() has no effect on an item outside a tree.
    if (fresh && expand_new) item->setExpanded(true);
  }
  while (parent->childCount() > static_cast<int>(rows.size())) delete parent->takeChild(parent->childCount() - 1);
}

}  // namespace

RoutesTable::RoutesTable(RouteTestHost host, QWidget* parent) : QWidget(parent), host_(std::move(host)) {
  setObjectName(QStringLiteral("routes"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  tree_ = new QTreeWidget(this);
  tree_->setColumnCount(tray::ROUTE_COLUMNS);
  tree_->setHeaderLabels(header_labels());
  tree_->setUniformRowHeights(true);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setIndentation(14);
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree_->header()->setStretchLastSection(true);
  layout->addWidget(tree_, 1);

  auto* bottom = new QHBoxLayout;
  sentence_ = new QLabel(this);
  sentence_->setWordWrap(true);
  sentence_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bottom->addWidget(sentence_, 1);
  button_ = new QPushButton(this);
  button_->setObjectName(QStringLiteral("test_routes"));
  button_->setProperty("role", "accent");
  button_->setCursor(Qt::PointingHandCursor);
  button_->setFixedHeight(BUTTON_HEIGHT);
  // As wide as its wider caption, so it keeps its size while it tests.
  const QFontMetrics metrics(button_->font());
  button_->setMinimumWidth(std::max(metrics.horizontalAdvance(qs(t("routes.test_button"))),
                                    metrics.horizontalAdvance(qs(t("routes.test_stop")))) +
                           BUTTON_PADDING);
  connect(button_, &QPushButton::clicked, this, [this] { on_test_clicked(); });
  bottom->addWidget(button_);
  layout->addLayout(bottom);

  sentence_->setText(qs(t("routes.test_hint")));
  set_caption();
  refresh();
}

RoutesTable::~RoutesTable() {
  // Only asks the test to stop, without waiting for it. The thread holds its own copy of the stop
  // source, and calls posted later find their QPointer null.
  if (stop_) stop_->request_stop();
}

void RoutesTable::show_snapshot(const RouteSnapshot& snapshot) {
  snapshot_ = snapshot;
  refresh();
}

QString RoutesTable::sentence() const {
  return sentence_->text();
}

void RoutesTable::on_test_clicked() {
  if (stop_) {
    // stop_ stays set until end_test() runs, so the caption remains Stop meanwhile and further
    // clicks merely repeat the request.
    stop_->request_stop();
    return;
  }
  start_test();
}

void RoutesTable::start_test() {
  if (host_.threads == nullptr || !host_.run) return;
  // A host without a planning function is treated like one that returns no plan.
  const std::optional<std::vector<PlannedRoute>> planned = host_.planned ? host_.planned() : std::nullopt;
  if (!planned) {
    sentence_->setText(qs(t("error.dc_config")));
    return;
  }
  const unsigned run = ++run_;
  test_ = {*planned, {}};
  stop_ = std::make_shared<std::stop_source>();
  sentence_->setText(qs(t("routes.test_running", {{"done", 0}, {"total", static_cast<long long>(planned->size())}})));
  set_caption();
  refresh();

  // The thread works on copies alone. The copied stop source shares its state with stop_, so a
  // click on Stop reaches it; the QPointer is tested only inside the posted calls, on the GUI
  // thread.
  host_.threads->start(
      [table = QPointer(this), run, routes = *planned, check = host_.run, own = *stop_](std::stop_token program) {
        // Either the window's Stop or the program's end cuts the test short.
        std::stop_source stop = own;
        // If the program is already stopping, this callback runs during its construction and the
        // check starts with a stopped token.
        std::stop_callback forward(program, [&stop] { stop.request_stop(); });
        bool finished = false;
        try {
          const auto results = check(routes, stop.get_token(), [table, run](const RouteResult& result) {
            post_to_ui([table, run, result] {
              if (table) table->take_result(run, result);
            });
          });
          // Three results for five routes count as unfinished, as does an exception, which skips
          // this line.
          finished = results.size() == routes.size();
        } catch (...) {
          logging::proxy().error("Route test failed: {}", logging::describe(std::current_exception()));
        }
        // Posted after a failure too: without end_test() stop_ would stay set, and the button
        // could not start another test.
        post_to_ui([table, run, finished] {
          if (table) table->end_test(run, finished);
        });
      });
}

void RoutesTable::take_result(unsigned run, RouteResult result) {
  // A result handled after its run has ended is dropped, so the running count cannot overwrite the
  // closing sentence.
  if (run != run_ || !stop_) return;
  test_.results.push_back(std::move(result));
  sentence_->setText(qs(t("routes.test_running", {{"done", static_cast<long long>(test_.results.size())},
                                                  {"total", static_cast<long long>(test_.planned.size())}})));
  refresh();
}

void RoutesTable::end_test(unsigned run, bool finished) {
  if (run != run_) return;
  // Cleared before set_caption(), which picks the caption by it. test_ is kept, so the results
  // stay in the table until the next test starts.
  stop_.reset();
  sentence_->setText(qs(tray::route_test_sentence(test_.results, finished)));
  set_caption();
  refresh();
}

void RoutesTable::set_caption() {
  button_->setText(qs(t(stop_ ? "routes.test_stop" : "routes.test_button")));
}

void RoutesTable::refresh() {
  rows_ = tray::route_rows(snapshot_, test_, std::chrono::system_clock::now());
  sync_children(tree_->invisibleRootItem(), rows_, tree_, true);
  // A row that gains children after it was laid out (a DC's routes coming with the test's
  // results) is otherwise drawn without them, its children at stale places, until the next full
  // layout.
  tree_->doItemsLayout();
}

}  // namespace corvane::ui
