// The status window's top: the proxy's state (with the diagnosis of a failed start), where it
// listens, its sessions, bytes up and down and uptime, and the Start/Stop and Restart buttons.
#pragma once

#include <QFrame>
#include <functional>

#include "tray/status_snapshot.hpp"

class QLabel;
class QPushButton;

namespace corvane::ui {

/// What the section's buttons do; each returns at once (the work runs on a worker).
struct StateActions {
  std::function<void()> start;
  std::function<void()> stop;
  std::function<void()> restart;
};

/// The state section. Shows nothing of its own accord: show_status() brings it up to date. GUI
/// thread.
class StateSection : public QFrame {
 public:
  explicit StateSection(StateActions actions, QWidget* parent = nullptr);

  /// Shows `snapshot`. While it says a start, stop or restart is under way, the buttons wait.
  void show_status(const tray::StatusSnapshot& snapshot);

  QLabel* state_label() const { return state_; }
  QLabel* failure_label() const { return failure_; }
  QLabel* address_label() const { return address_; }
  QLabel* sessions_label() const { return sessions_; }
  QLabel* bytes_up_label() const { return bytes_up_; }
  QLabel* bytes_down_label() const { return bytes_down_; }
  QLabel* uptime_label() const { return uptime_; }
  /// "Start" while the proxy is stopped or failed, "Stop" while it runs or starts.
  QPushButton* start_stop_button() const { return start_stop_; }
  QPushButton* restart_button() const { return restart_; }

 private:
  void on_start_stop();

  StateActions actions_;
  QLabel* dot_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* failure_ = nullptr;
  QLabel* address_ = nullptr;
  QLabel* sessions_ = nullptr;
  QLabel* bytes_up_ = nullptr;
  QLabel* bytes_down_ = nullptr;
  QLabel* uptime_ = nullptr;
  QPushButton* start_stop_ = nullptr;
  QPushButton* restart_ = nullptr;
  bool stops_ = false;  // what start_stop_ does now
};

}  // namespace corvane::ui
