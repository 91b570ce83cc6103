// The status window's Routes section: per DC key the route in use and since when, the routes its
// sessions wanted with their last failure and cooldown, from the run's route snapshot; and Test
// routes, the route check of corvane-proxy --check for every DC while the proxy keeps running,
// its results filling the table as they come and one sentence at the end.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "service/route_check.hpp"
#include "tray/owned_threads.hpp"
#include "tray/route_rows.hpp"
#include "upstream/route_snapshot.hpp"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvane::ui {

/// What Test routes needs from the tray.
struct RouteTestHost {
  /// The routes to try (tray::routes_to_test of the running proxy's settings); nothing when the
  /// settings cannot be applied. GUI thread.
  std::function<std::optional<std::vector<PlannedRoute>>()> planned;
  /// The check itself, replaceable in tests: probes the routes in order, tells each result as it
  /// comes, and ends early, with what it has, once the token is asked to stop. Runs on a thread
  /// of `threads`.
  std::function<std::vector<RouteResult>(const std::vector<PlannedRoute>&, std::stop_token, const RouteResultCallback&)>
      run = [](const std::vector<PlannedRoute>& routes, std::stop_token stop, const RouteResultCallback& on_result) {
        return check_routes(routes, {.stop = std::move(stop)}, on_result);
      };
  /// The run's threads, so a test outlives nothing it uses and ends with the run. Without it the
  /// button does nothing.
  tray::OwnedThreads* threads = nullptr;
};

/// The routes table (object name "routes") with its Test routes button and the sentence under
/// it. GUI thread only.
class RoutesTable : public QWidget {
 public:
  explicit RoutesTable(RouteTestHost host, QWidget* parent = nullptr);
  /// A test still going is asked to stop; its results are dropped.
  ~RoutesTable() override;

  /// Shows the run's routes as of now. Rows keep their place, selection and expansion.
  void show_snapshot(const RouteSnapshot& snapshot);

  /// The button: starts a test, or stops the one going.
  void on_test_clicked();
  bool testing() const { return static_cast<bool>(stop_); }

  QTreeWidget* tree() const { return tree_; }
  QPushButton* test_button() const { return button_; }
  /// The line under the table: the test's progress, then its sentence.
  QString sentence() const;
  /// The rows as last shown.
  const std::vector<tray::RouteRow>& rows() const { return rows_; }

 private:
  void start_test();
  void take_result(unsigned run, RouteResult result);
  void end_test(unsigned run, bool finished);
  void refresh();
  void set_caption();

  RouteTestHost host_;
  RouteSnapshot snapshot_;
  tray::RouteTestProgress test_;
  std::vector<tray::RouteRow> rows_;
  // While a test goes: how to stop it. Each test has its number, so the results of one stopped
  // and the next started are never mixed.
  std::shared_ptr<std::stop_source> stop_;
  unsigned run_ = 0;
  QTreeWidget* tree_ = nullptr;
  QPushButton* button_ = nullptr;
  QLabel* sentence_ = nullptr;
};

}  // namespace corvane::ui
