// Real boxes, offscreen: one box for one request however often it is asked for, where a box
// opens (owned by its window, above the tray's window in front, on top otherwise), its buttons
// in the UI language, and a box wide enough for its title.
#include "ui/message_box.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>
#include <atomic>
#include <thread>
#include <vector>

#include "support/ui_fixture.hpp"
#include "tray/locale.hpp"
#include "ui/theme.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

// Every box of these tests is real: they are the tests of how a box is shown.
class MessageBoxTest : public testing::UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    show_real_boxes();
  }
};

TEST_F(MessageBoxTest, TheSameBoxAskedForAgainIsRaisedAndAnswersEveryoneWhoAsked) {
  // Each click on the icon asks for the same copy box.
  show_info_nowait("copied", "Corvane");
  show_info_nowait("copied", "Corvane");
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 1; }, "the box"));
  EXPECT_EQ(shown_boxes().size(), 1u);
  show_info_nowait("another text", "Corvane");
  EXPECT_EQ(shown_boxes().size(), 2u) << "a different box is a box of its own";
  close_open_message_boxes();
  ASSERT_TRUE(serve_until([] { return shown_boxes().empty(); }, "the boxes closed"));

  // Two threads waiting for the same question share its one box and its answer.
  std::atomic<int> yes{0};
  std::vector<std::jthread> askers;
  for (int i = 0; i < 2; ++i) askers.emplace_back([&] { yes += ask_yes_no("Restart?", "Corvane") ? 1 : 0; });
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 1; }, "the question"));
  std::this_thread::sleep_for(100ms);
  QCoreApplication::processEvents();
  ASSERT_EQ(shown_boxes().size(), 1u);
  shown_boxes().front()->button(QMessageBox::Yes)->click();
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(yes, 2);
}

TEST_F(MessageBoxTest, ABoxOpensAboveTheWindowItConcernsOrTheTraysWindowInFrontOrOnTop) {
  // No window of the tray is open: the box stays on top of everything.
  show_info_nowait("alone");
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 1; }, "the box"));
  QMessageBox* alone = shown_boxes().front();
  EXPECT_TRUE(alone->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(alone->windowHandle()->transientParent(), nullptr);
  close_open_message_boxes();
  ASSERT_TRUE(serve_until([] { return shown_boxes().empty(); }, "the box closed"));

  const UiTheme theme = ui_theme_for_platform();
  std::unique_ptr<ThemedWindow> window(create_themed_toplevel("window", 300, 200, theme));
  window->show();
  // Owned: a child of the window, which the window system puts above it.
  show_info_nowait("a result", "Test", window.get());
  // Not owned, asked for while the window is in front (the copy box, a start-up error).
  show_info_nowait("copied");
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 2; }, "both boxes"));
  for (QMessageBox* box : shown_boxes()) {
    SCOPED_TRACE(box->text().toStdString());
    if (box->text() == "a result") {
      EXPECT_EQ(box->parentWidget(), window.get());
    } else {
      EXPECT_EQ(box->parentWidget(), nullptr) << "it must not go with the window";
      EXPECT_EQ(box->windowHandle()->transientParent(), window->windowHandle());
    }
  }
  // The window goes: its own box with it, the other stays.
  window.reset();
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 1; }, "the owned box gone"));
  EXPECT_EQ(shown_boxes().front()->text(), "copied");
}

TEST_F(MessageBoxTest, ButtonsSpeakTheUiLanguageAndANarrowBoxShowsItsWholeTitle) {
  tray::set_language("ru");
  std::atomic<bool> answered{false};
  std::jthread asker([&] {
    ask_yes_no("?", "Обновление");
    answered = true;
  });
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 1; }, "the question"));
  QMessageBox* question = shown_boxes().front();
  EXPECT_EQ(question->button(QMessageBox::Yes)->text().toStdString(), "Да");
  EXPECT_EQ(question->button(QMessageBox::No)->text().toStdString(), "Нет");
  question->button(QMessageBox::No)->click();
  asker.join();

  // A short text under a title longer than it: Qt alone sizes the box by the text.
  const QString title = "Cloudflare Worker: unreachable";
  show_info_nowait("x", title.toStdString());
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 1; }, "the box"));
  QMessageBox* box = shown_boxes().front();
  EXPECT_EQ(box->button(QMessageBox::Ok)->text().toStdString(), "ОК");
  // A style sheet given after show, as the theme gives one, makes the box lay itself out anew.
  box->setStyleSheet("QLabel { padding: 0px; }");
  QCoreApplication::processEvents();
  // A window manager writes the title in a bold font beside three or four buttons.
  QFont bold = box->font();
  bold.setBold(true);
  EXPECT_GT(box->width(), QFontMetrics(bold).horizontalAdvance(title) + 100) << "the title would be cut";
}

// A warning asks about a step with a risk: Enter, the default button, declines it.
TEST_F(MessageBoxTest, AWarningShowsItsIconAndDeclinesByDefault) {
  tray::set_language("ru");
  std::atomic<int> answer{-1};
  std::jthread asker([&] { answer = msgbox(BoxKind::warning, "risky?", "Corvane") ? 1 : 0; });
  ASSERT_TRUE(serve_until([] { return shown_boxes().size() == 1; }, "the warning"));
  QMessageBox* warning = shown_boxes().front();
  EXPECT_EQ(warning->icon(), QMessageBox::Warning);
  EXPECT_EQ(warning->button(QMessageBox::Yes)->text().toStdString(), "Да");
  ASSERT_NE(warning->defaultButton(), nullptr);
  EXPECT_EQ(static_cast<QAbstractButton*>(warning->defaultButton()), warning->button(QMessageBox::No));
  warning->defaultButton()->click();
  asker.join();
  EXPECT_EQ(answer, 0);
}

}  // namespace
}  // namespace corvane::ui
