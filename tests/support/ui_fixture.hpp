// The world of a widget test (tests/ui): a data directory of its own, the tray's settings for a
// proxy on 127.0.0.1:1443, English and the light look, boxes answered without being shown, and
// the GUI thread's state as a fresh program has it; and the waits and look-ups those tests share.
// Only the UI tests include it: it needs Qt and corvane_ui.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "tray/locale.hpp"
#include "tray/tray_config.hpp"
#include "ui/message_box.hpp"
#include "ui/theme.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::testing {

/// Base of the widget tests' fixtures. SetUp() gives each test:
///  - `dir_`, a new empty data directory (removed by TearDown());
///  - `settings_`, the default tray settings with host 127.0.0.1, port 1443 and `SECRET`;
///  - English and the light look;
///  - every box the code asks for recorded in `boxes_` and answered with `answer_`, never shown
///    (a test of real boxes calls show_real_boxes());
///  - quit_ui() not yet called.
/// TearDown() closes the boxes still open, forgets the answers and puts language and look back.
/// A fixture that extends SetUp() or TearDown() calls this class's first or last, respectively.
class UiFixture : public ::testing::Test {
 protected:
  /// The secret of `settings_`, in hex; its link is tg://proxy?server=127.0.0.1&port=1443&secret=dd<SECRET>.
  inline static const std::string SECRET = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    ui::detail::reset_quit_for_tests();
    tray::set_language("en");
    ui::apply_ui_appearance("light");
    temp_dir_.emplace("corvane-ui");
    dir_ = temp_dir_->path();
    settings_ = tray::DEFAULT_CONFIG();
    settings_["host"] = "127.0.0.1";
    settings_["port"] = 1443;
    settings_["secret"] = SECRET;
    boxes_.clear();
    answer_ = false;
    ui::set_box_responder([this](const ui::BoxRequest& request) {
      boxes_.push_back(request);
      return answer_;
    });
  }

  void TearDown() override {
    ui::close_open_message_boxes();
    QCoreApplication::processEvents();
    ui::set_box_responder({});
    ui::detail::reset_quit_for_tests();
    tray::set_language("en");
    ui::apply_ui_appearance("light");
    temp_dir_.reset();
  }

  /// From here on the test's boxes are shown for real (offscreen) and answered by clicks.
  static void show_real_boxes() { ui::set_box_responder({}); }

  /// Serves the GUI thread's events until `condition` holds, or fails naming `what` after `timeout`.
  static ::testing::AssertionResult serve_until(const std::function<bool()>& condition, const std::string& what,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return ::testing::AssertionFailure() << what << " not reached within " << timeout.count() << " ms";
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
  }

  /// The shown top-level window named `name` (its object name), or null.
  static ui::ThemedWindow* shown_window(std::string_view name) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName().toStdString() == name && w->isVisible()) return qobject_cast<ui::ThemedWindow*>(w);
    return nullptr;
  }

  /// The boxes shown now, real ones only (see show_real_boxes()).
  static std::vector<QMessageBox*> shown_boxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::allWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) boxes.push_back(box);
    return boxes;
  }

  /// The child of `window` named `name`; a test failure (and null) when there is none.
  template <typename W>
  static W* child(QWidget* window, const char* name) {
    W* found = window->findChild<W*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  /// Calls `open`, which shows the window named `name` and returns once it has closed, and runs
  /// `act` on the window as soon as it is up (no such window fails the test).
  static void act_on_window(std::string_view name, const std::function<void(ui::ThemedWindow*)>& act,
                            const std::function<void()>& open) {
    QTimer::singleShot(0, [&] {
      ui::ThemedWindow* window = shown_window(name);
      ASSERT_NE(window, nullptr) << name << " is not shown";
      act(window);
    });
    open();
    QCoreApplication::processEvents();
  }

  std::filesystem::path dir_;
  tray::TraySettings settings_;
  std::vector<ui::BoxRequest> boxes_;
  bool answer_ = false;

 private:
  std::optional<ScopedTempDir> temp_dir_;
};

}  // namespace corvane::testing
