// The settings window, offscreen: initial values, validation through the form, every way Save
// ends (boxes answered in advance), Cancel restoring language and look, switching the language
// while it is open, and the Test buttons with probes that never touch the network.
#include "ui/settings_dialog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "support/log_capture.hpp"
#include "support/ui_fixture.hpp"
#include "tray/files.hpp"
#include "tray/locale.hpp"
#include "ui/message_box.hpp"
#include "ui/theme.hpp"
#include "ui/tooltip.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A probe that waits until the test lets it answer.
struct HeldProbe {
  // A promise can be fulfilled once, so each test that uses this makes its own. It is held by
  // shared_ptr because the probe's lambda, run on another thread, needs it as well as the test
  // body.
  std::promise<void> release;
  // Initialised from `release`, so it must stay declared after it: members are initialised in
  // declaration order.
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the probe's thread increments it while the test's thread reads it.
  std::atomic<int> calls{0};
};

class SettingsDialogTest : public testing::UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    settings_["language"] = "en";
    settings_["appearance"] = "light";
  }
  void TearDown() override {
    threads_.join_all();
    UiFixture::TearDown();
  }

  SettingsHost host() {
    SettingsHost host;
    host.config = [this] { return settings_; };
    host.merge_config = [this](const tray::TraySettings& saved) {
      ++merges_;
      for (const auto& [key, value] : saved.items()) settings_[key] = value;
      ++menus_;
    };
    host.refresh_menu = [this] {
      ++menus_;
      menu_languages_.push_back(std::string(tray::code(tray::get_language())));
    };
    host.restart_proxy = [this] { ++restarts_; };
    host.config_file = dir_ / "config.json";
    host.probes = probes_;
    host.probes.threads = &threads_;
    return host;
  }

  static ThemedWindow* settings_window() { return shown_window("settings"); }

  // Opens the window and runs `act` on it once it is up; returns when the window has closed.
  void run_dialog(const std::function<void(ThemedWindow*)>& act) {
    act_on_window(
        "settings",
        [&](ThemedWindow* window) {
          act(window);
          // A test that left the window open closes it as Cancel does.
          if (settings_window() == window) child<QPushButton>(window, "cancel")->click();
        },
        [&] { edit_config_dialog(host()); });
  }

  // Qt emits `activated` for a choice made by the user, not for setCurrentIndex(), so the signal
  // is sent by hand to make this count as one.
  static void pick(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
  }

  ConnectivityProbes probes_;
  tray::OwnedThreads threads_;  // the run's, which the Test buttons use
  int merges_ = 0;
  int menus_ = 0;
  int restarts_ = 0;
  std::vector<std::string> menu_languages_;
};

TEST_F(SettingsDialogTest, FormStartsFromTheRecordWithDefaultsForAbsentKeysAndKeepsUnknownOnes) {
  const tray::TraySettings& defaults = tray::DEFAULT_CONFIG();
  settings_ = tray::TraySettings::object();
  settings_["host"] = "127.0.0.2";
  settings_["port"] = 1555;
  settings_["cfproxy_user_domain"] = "a.example; b.example";
  settings_["appearance"] = "blue";
  settings_["something_new"] = 7;
  run_dialog([&](ThemedWindow* window) {
    EXPECT_EQ(window->size(), QSize(460, 560));
    EXPECT_EQ(window->windowTitle().toStdString(), tray::t("app.settings_title"));
    EXPECT_EQ(child<QLineEdit>(window, "host")->text(), "127.0.0.2");
    EXPECT_EQ(child<QLineEdit>(window, "port")->text(), "1555");
    EXPECT_EQ(child<QLineEdit>(window, "secret")->text().toStdString(), defaults["secret"].get<std::string>());
    std::string dc;
    for (const auto& entry : defaults["dc_ip"]) dc += (dc.empty() ? "" : "\n") + entry.get<std::string>();
    EXPECT_EQ(child<QPlainTextEdit>(window, "dc_ip")->toPlainText().toStdString(), dc);
    EXPECT_TRUE(child<QCheckBox>(window, "user_domain_enabled")->isChecked());
    EXPECT_EQ(child<QLineEdit>(window, "cfproxy_user_domain")->text(), "a.example, b.example");
    EXPECT_TRUE(child<QLineEdit>(window, "cfproxy_user_domain")->isEnabled());
    EXPECT_EQ(child<QLineEdit>(window, "cfproxy_worker_domain")->text(), "");
    EXPECT_FALSE(child<QPushButton>(window, "cfworker_test")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(window, "cf_test")->isEnabled());
    EXPECT_TRUE(child<QCheckBox>(window, "cfproxy")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(window, "verbose")->isChecked());
    EXPECT_EQ(child<QLineEdit>(window, "buf_kb")->text(), "256");
    EXPECT_EQ(child<QLineEdit>(window, "pool_size")->text(), "4");
    EXPECT_EQ(child<QComboBox>(window, "appearance")->currentText().toStdString(), tray::t("appearance.auto"));
    EXPECT_EQ(child<QComboBox>(window, "language")->currentText().toStdString(), tray::t("language.en"));
    EXPECT_EQ(child<QLineEdit>(window, "cfproxy_user_domain")->text(), "a.example, b.example");

    // Unticking the own-domain box empties and disables its entry.
    child<QCheckBox>(window, "user_domain_enabled")->setChecked(false);
    EXPECT_EQ(child<QLineEdit>(window, "cfproxy_user_domain")->text(), "");
    EXPECT_FALSE(child<QLineEdit>(window, "cfproxy_user_domain")->isEnabled());
    child<QPushButton>(window, "save")->click();
  });
  // Keys the form does not show stay, in the file and in the run's settings.
  const auto saved = tray::TraySettings::parse(tray::read_file(dir_ / "config.json"));
  EXPECT_EQ(saved["appearance"], "auto");
  EXPECT_EQ(saved["cfproxy_user_domain"], tray::TraySettings::array());
  EXPECT_EQ(saved["something_new"], 7);
  EXPECT_EQ(saved["port"], 1555);
  EXPECT_EQ(settings_["something_new"], 7);
}

TEST_F(SettingsDialogTest, InvalidInputShowsItsMessageInABoxOfTheWindowWhichStaysOpen) {
  struct Case {
    const char* field;
    const char* value;
    std::string message;
  };
  // 65536 is one above the largest port. In the `dc_ip` case the first line is good and the blank
  // one is passed over, so the message must name the third line, "2:abc".
  const Case cases[] = {
      {"host", "localhost", tray::t("validation.bad_host")},
      {"port", "65536", tray::t("validation.bad_port")},
      {"dc_ip", "2:149.154.167.220\n\n2:abc", tray::t("validation.dc_invalid", {{"entry", "2:abc"}})},
      {"secret", "0123456789abcdef0123456789abcde", tray::t("validation.bad_secret_len")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // SetUp() runs once for all cases here, so the box of the previous case has to go before the
    // count is checked.
    boxes_.clear();
    run_dialog([&](ThemedWindow* window) {
      if (std::string(c.field) == "dc_ip")
        child<QPlainTextEdit>(window, c.field)->setPlainText(c.value);
      else
        child<QLineEdit>(window, c.field)->setText(c.value);
      child<QPushButton>(window, "save")->click();
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0].kind, BoxKind::error);
      EXPECT_EQ(boxes_[0].text, c.message);
      EXPECT_EQ(boxes_[0].title, tray::t("app.error_title"));
      EXPECT_EQ(boxes_[0].owner, window);
      EXPECT_EQ(settings_window(), window) << "the window stays open";
    });
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
    // Refused input must reach neither the file nor the running settings.
    EXPECT_EQ(merges_, 0);
  }
}

TEST_F(SettingsDialogTest, SaveWritesMergesAndAsksForARestartOnlyWhenProxySettingsChanged) {
  struct Case {
    const char* name;
    std::function<void(ThemedWindow*)> edit;
    bool written;
    bool asked;
    bool answer;
    int restarts;
    const char* language_after;
  };
  const Case cases[] = {
      {"nothing changed", [](ThemedWindow*) {}, false, false, false, 0, "en"},
      {"theme only", [](ThemedWindow* w) { pick(child<QComboBox>(w, "appearance"), 2); }, true, false, false, 0, "en"},
      {"language only", [](ThemedWindow* w) { pick(child<QComboBox>(w, "language"), 1); }, true, false, false, 0, "ru"},
      {"port, restart", [](ThemedWindow* w) { child<QLineEdit>(w, "port")->setText(" 1556 "); }, true, true, true, 1,
       "en"},
      {"port, no restart", [](ThemedWindow* w) { child<QLineEdit>(w, "port")->setText("1556"); }, true, true, false, 0,
       "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    boxes_.clear();
    merges_ = restarts_ = 0;
    answer_ = c.answer;
    // The back end writes "log_max_mb" as 5.0; the form reads 5: no change.
    settings_["log_max_mb"] = 5.0;
    testing::LogCapture log;
    run_dialog([&](ThemedWindow* window) {
      c.edit(window);
      child<QPushButton>(window, "save")->click();
    });
    EXPECT_EQ(settings_window(), nullptr);
    EXPECT_EQ(fs::exists(dir_ / "config.json"), c.written);
    EXPECT_EQ(merges_, c.written ? 1 : 0);
    EXPECT_EQ(tray::code(tray::get_language()), c.language_after);
    ASSERT_EQ(boxes_.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(boxes_[0].kind, BoxKind::question);
      EXPECT_EQ(boxes_[0].title, tray::t("dialog.restart_title"));
      EXPECT_NE(boxes_[0].owner, nullptr);
      EXPECT_EQ(settings_["port"], 1556);
      EXPECT_EQ(tray::TraySettings::parse(tray::read_file(dir_ / "config.json"))["port"], 1556);
    }
    EXPECT_EQ(restarts_, c.restarts);
    if (c.written) {
      EXPECT_TRUE(log.find("Config saved: ").has_value());
      EXPECT_FALSE(log.find(SECRET).has_value()) << "the secret never reaches the log";
    }
    TearDown();
  }
}

TEST_F(SettingsDialogTest, FailedWriteShowsTheReasonAndKeepsTheWindowTheFileAndTheSettings) {
  // A directory where the file should be: the rename over it fails whoever runs the test.
  fs::create_directories(dir_ / "config.json");
  run_dialog([&](ThemedWindow* window) {
    child<QLineEdit>(window, "port")->setText("1556");
    child<QPushButton>(window, "save")->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, BoxKind::error);
    EXPECT_EQ(boxes_[0].owner, window);
    EXPECT_THAT(boxes_[0].text, HasSubstr((dir_ / "config.json").string()));
    EXPECT_EQ(settings_window(), window);
    EXPECT_EQ(child<QLineEdit>(window, "port")->text(), "1556") << "what was typed stays";
    // Saving again once the cause is gone works.
    fs::remove(dir_ / "config.json");
    answer_ = false;
    child<QPushButton>(window, "save")->click();
    EXPECT_EQ(settings_window(), nullptr);
  });
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].kind, BoxKind::question);
  EXPECT_EQ(merges_, 1);
  EXPECT_EQ(settings_["port"], 1556);
}

TEST_F(SettingsDialogTest, StartAtLoginShowsTheEntryAndSaveWritesOrRemovesIt) {
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  // The variable set above moves the autostart directory into the test's own, so the user's real
  // login entries stay untouched.
  const fs::path entry = dir_ / "autostart" / "corvane.desktop";
  // Ticked and cancelled: nothing.
  run_dialog([&](ThemedWindow* window) {
    EXPECT_FALSE(child<QCheckBox>(window, "autostart")->isChecked());
    child<QCheckBox>(window, "autostart")->setChecked(true);
    child<QPushButton>(window, "cancel")->click();
  });
  EXPECT_FALSE(fs::exists(entry));
  // Ticked and saved with no setting changed: the entry, and no settings file.
  run_dialog([&](ThemedWindow* window) {
    child<QCheckBox>(window, "autostart")->setChecked(true);
    child<QPushButton>(window, "save")->click();
    EXPECT_EQ(settings_window(), nullptr);
  });
  ASSERT_TRUE(fs::exists(entry));
  // The program's path is expected in double quotes, which keep a path with spaces in one piece.
  EXPECT_THAT(tray::read_file(entry), HasSubstr("Exec=\"" + tray::running_program().string() + "\""));
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
  // The next window shows it; unticked and saved, it goes.
  run_dialog([&](ThemedWindow* window) {
    EXPECT_TRUE(child<QCheckBox>(window, "autostart")->isChecked());
    child<QCheckBox>(window, "autostart")->setChecked(false);
    child<QPushButton>(window, "save")->click();
  });
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(boxes_.empty());
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SettingsDialogTest, FailedWriteMergesNothing) {
  fs::create_directories(dir_ / "config.json");
  run_dialog([&](ThemedWindow* window) {
    child<QLineEdit>(window, "port")->setText("1556");
    child<QPushButton>(window, "save")->click();
  });
  EXPECT_TRUE(fs::is_directory(dir_ / "config.json"));
  EXPECT_EQ(merges_, 0);
  EXPECT_EQ(settings_["port"], 1443);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(SettingsDialogTest, LanguageSwitchesAtOnceAndCancelOrCloseRestoresLanguageAndLook) {
  for (const bool by_close_button : {false, true}) {
    SCOPED_TRACE(by_close_button ? "close button" : "Cancel");
    // SetUp() is not repeated between the two passes, so the second relies on the first having
    // restored English and the light look.
    menu_languages_.clear();
    run_dialog([&](ThemedWindow* window) {
      child<QLineEdit>(window, "port")->setText("2000");
      pick(child<QComboBox>(window, "language"), 1);
      EXPECT_EQ(tray::get_language(), tray::LocaleEnum::russian);
      EXPECT_EQ(window->windowTitle().toStdString(), tray::t("app.settings_title"));
      // A literal, not tray::t(): comparing with the lookup alone would also pass if both sides
      // had stayed English.
      EXPECT_EQ(child<QPushButton>(window, "save")->text().toStdString(), "Сохранить");
      EXPECT_EQ(child<QComboBox>(window, "language")->currentText().toStdString(), tray::t("language.ru"));
      EXPECT_EQ(child<QComboBox>(window, "appearance")->currentText().toStdString(), tray::t("appearance.light"));
      EXPECT_EQ(child<QLineEdit>(window, "port")->text(), "2000") << "what was typed stays";
      pick(child<QComboBox>(window, "appearance"), 2);
      EXPECT_EQ(current_appearance(), Appearance::dark);
      // The open window takes the dark look at once.
      EXPECT_THAT(child<QFrame>(window, "content")->styleSheet().toStdString(), HasSubstr("background: #1e1e1e"));
      if (by_close_button)
        window->close();
      else
        child<QPushButton>(window, "cancel")->click();
    });
    EXPECT_EQ(settings_window(), nullptr);
    EXPECT_EQ(tray::get_language(), tray::LocaleEnum::english);
    EXPECT_EQ(current_appearance(), Appearance::light);
    // Exactly two refreshes: "ru" from the choice and "en" from closing. Choosing the dark look in
    // between adds none.
    EXPECT_THAT(menu_languages_, ::testing::ElementsAre("ru", "en")) << "the menu follows, then goes back";
    EXPECT_FALSE(fs::exists(dir_ / "config.json"));
    EXPECT_EQ(merges_, 0);
  }
}

TEST_F(SettingsDialogTest, WorkerTestButtonFollowsItsEntryAndShowsItsStateWhileProbing) {
  auto probe = std::make_shared<HeldProbe>();
  probes_.cfworker_multi = [probe](const std::vector<std::string>& domains, std::stop_token,
                                   const ConnectivityProbes::Progress& progress) {
    ++probe->calls;
    progress(2, 6);
    probe->released.wait();
    tray::MultiDomainResult results;
    for (const auto& domain : domains) {
      tray::DomainResult dcs;
      for (int dc : tray::CFPROXY_TEST_DCS) dcs.emplace_back(dc, tray::ProbeResult{true, {}});
      results.emplace_back(domain, dcs);
    }
    return results;
  };
  run_dialog([&](ThemedWindow* window) {
    auto* entry = child<QLineEdit>(window, "cfproxy_worker_domain");
    auto* button = child<QPushButton>(window, "cfworker_test");
    EXPECT_FALSE(button->isEnabled());
    entry->setText(" , ; ,");
    EXPECT_FALSE(button->isEnabled()) << "separators alone name no domain";
    entry->setText("w.example");
    EXPECT_TRUE(button->isEnabled());
    button->click();
    EXPECT_EQ(button->text().toStdString(), tray::t("button.test_loading"));
    EXPECT_FALSE(button->isEnabled());
    entry->setText("w.example, v.example");
    EXPECT_FALSE(button->isEnabled()) << "no second run while one is going";
    EXPECT_TRUE(serve_until([&] { return button->text().toStdString() == "2/6…"; }, "the probes done so far"));
    // The window answers while the probe runs.
    pick(child<QComboBox>(window, "language"), 1);
    EXPECT_EQ(button->text().toStdString(), tray::t("button.test_loading"));
    pick(child<QComboBox>(window, "language"), 0);
    entry->clear();
    probe->release.set_value();
    ASSERT_TRUE(serve_until([&] { return button->text().toStdString() == tray::t("button.test"); }, "the idle button"));
    EXPECT_FALSE(button->isEnabled()) << "the entry is empty now";
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].kind, BoxKind::info);
    EXPECT_EQ(boxes_[0].title, tray::t("connectivity.all_ok", {{"title", tray::t("connectivity.cfworker_title")}}));
    EXPECT_THAT(boxes_[0].text, HasSubstr("w.example"));
    EXPECT_EQ(boxes_[0].owner, window) << "the result box belongs to the window, so it opens above it";
  });
  EXPECT_EQ(probe->calls, 1);
}

TEST_F(SettingsDialogTest, OneWindowThatFitsItsScreenEscapeCancelsAndTheFormScrollsPastCombosAndTooltips) {
  run_dialog([&](ThemedWindow* window) {
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_LE(window->height(), screen.height() - WINDOW_FRAME_ALLOWANCE);
    EXPECT_EQ(window->width(), CONFIG_DIALOG_SIZE.width);

    // Asked for again (from the menu's worker thread), the open window comes to the front
    // instead of a second one.
    window->showMinimized();
    auto second = std::async(std::launch::async, [this] { edit_config_dialog(host()); });
    ASSERT_TRUE(
        serve_until([&] { return second.wait_for(0s) == std::future_status::ready; }, "the second call's return"));
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) open += w->objectName() == "settings" && w->isVisible();
    EXPECT_EQ(open, 1);
    EXPECT_FALSE(window->isMinimized());

    // The wheel over a combo box the user has not picked is left to the form around it (Qt
    // passes an ignored wheel to the parents, the scroll area among them); the pick stays.
    auto* theme = child<QComboBox>(window, "appearance");
    const int picked = theme->currentIndex();
    const QPointF at(theme->width() / 2.0, theme->height() / 2.0);
    for (int notch = 0; notch < 2; ++notch) {
      QWheelEvent wheel(at, theme->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QApplication::sendEvent(theme, &wheel);
      EXPECT_FALSE(wheel.isAccepted());
    }
    EXPECT_EQ(theme->currentIndex(), picked);
    // Once picked (focused), it takes the wheel.
    theme->setFocus();
    QWheelEvent focused_wheel(at, theme->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
    QApplication::sendEvent(theme, &focused_wheel);
    EXPECT_NE(theme->currentIndex(), picked);

    // A tooltip shown goes when the form scrolls under it.
    auto* scroll = child<QScrollArea>(window, "form_scroll");
    auto* tip = scroll->findChild<Tooltip*>();
    ASSERT_NE(tip, nullptr);
    tip->show();
    scroll->verticalScrollBar()->setValue(40);
    EXPECT_EQ(tip->state(), Tooltip::State::idle);

    // As a field passes on a key it has no use for.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(window, &escape);
    EXPECT_EQ(settings_window(), nullptr) << "Escape is Cancel";
  });
  EXPECT_EQ(merges_, 0);
}

TEST_F(SettingsDialogTest, AnUnusableTestButtonLooksGreyedInBothLooks) {
  for (const char* look : {"light", "dark"}) {
    SCOPED_TRACE(look);
    settings_["appearance"] = look;
    apply_ui_appearance(look);
    run_dialog([&](ThemedWindow* window) {
      auto* button = child<QPushButton>(window, "cfworker_test");
      ASSERT_FALSE(button->isEnabled()) << "no Worker domain";
      // A pixel of the face, clear of the caption and the border.
      const QColor face = button->grab().toImage().pixelColor(4, button->height() / 2);
      EXPECT_LT(face.hsvSaturation(), 40) << face.name().toStdString() << " looks like the enabled accent";
    });
  }
}

TEST_F(SettingsDialogTest, ClosingTheWindowWhileAProbeRunsLeavesNoThreadAndStillShowsTheResult) {
  auto probe = std::make_shared<HeldProbe>();
  probes_.domain_pool = [] { return std::vector<std::string>{"one.example", "two.example"}; };
  std::vector<std::string> tested;
  probes_.cfproxy_auto = [probe, &tested](const std::vector<std::string>& domains, std::stop_token,
                                          const ConnectivityProbes::Progress&) {
    tested = domains;
    probe->released.wait();
    return tray::AutoTestResult{};
  };
  run_dialog([&](ThemedWindow* window) {
    // The own-domain box ticked but empty tests the pool.
    child<QCheckBox>(window, "user_domain_enabled")->setChecked(true);
    auto* button = child<QPushButton>(window, "cf_test");
    button->click();
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->text().toStdString(), tray::t("button.test_loading"));
    child<QPushButton>(window, "cancel")->click();
  });
  EXPECT_EQ(settings_window(), nullptr);
  EXPECT_EQ(threads_.running(), 1u);
  probe->release.set_value();
  ASSERT_TRUE(serve_until([this] { return threads_.running() == 0; }, "no probe thread"));
  ASSERT_TRUE(serve_until([&] { return !boxes_.empty(); }, "the result box"));
  EXPECT_THAT(tested, ::testing::ElementsAre("one.example", "two.example"));
  EXPECT_EQ(boxes_[0].title, tray::t("connectivity.unavailable", {{"title", tray::t("connectivity.cfproxy_title")}}));
  EXPECT_EQ(boxes_[0].text, tray::t("connectivity.cf_auto_fail"));
}

TEST_F(SettingsDialogTest, TheEndOfTheProgramStopsAProbeStillRunning) {
  std::atomic<bool> stopped{false};
  probes_.cfworker_multi = [&stopped](const std::vector<std::string>&, std::stop_token stop,
                                      const ConnectivityProbes::Progress&) {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::unique_lock lock(mutex);
    changed.wait(lock, stop, [] { return false; });
    stopped = stop.stop_requested();
    return tray::MultiDomainResult{};
  };
  run_dialog([&](ThemedWindow* window) {
    child<QLineEdit>(window, "cfproxy_worker_domain")->setText("w.example");
    child<QPushButton>(window, "cfworker_test")->click();
  });
  EXPECT_EQ(threads_.running(), 1u);
  threads_.stop_and_join_all();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(threads_.running(), 0u);
}

TEST_F(SettingsDialogTest, ProbeRunThatFailsIsLoggedAndTheButtonReturnsToIdle) {
  probes_.cfproxy_multi = [](const std::vector<std::string>&, std::stop_token,
                             const ConnectivityProbes::Progress&) -> tray::MultiDomainResult {
    throw std::invalid_argument("not a server name");
  };
  testing::LogCapture log;
  run_dialog([&](ThemedWindow* window) {
    child<QCheckBox>(window, "user_domain_enabled")->setChecked(true);
    child<QLineEdit>(window, "cfproxy_user_domain")->setText("bad..example");
    auto* button = child<QPushButton>(window, "cf_test");
    button->click();
    ASSERT_TRUE(serve_until([&] { return button->isEnabled(); }, "the enabled button"));
    EXPECT_EQ(button->text().toStdString(), tray::t("button.test"));
  });
  EXPECT_TRUE(log.find("CF proxy test failed: ").has_value());
  EXPECT_TRUE(boxes_.empty()) << "no result box for a run that failed";
}

}  // namespace
}  // namespace corvane::ui
