// The first-run guide: its texts, both ways of finishing, the marker, and when it is not shown.
#include "ui/first_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QPushButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QUrl>
#include <filesystem>

#include "support/log_capture.hpp"
#include "support/ui_fixture.hpp"
#include "tray/app_dir.hpp"
#include "tray/locale.hpp"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test opens the real guide through show_first_run, acts on its widgets by object name and
// finishes it with the start button or the title bar. Finishing writes a marker file into the
// directory, and a guide is shown only while that marker is absent, so a test that opens it
// repeatedly must remove the marker each time. The number of open actions run_guide returns tells
// whether finishing, or a click on the link, asked for the link to be opened.
class FirstRunTest : public testing::UiFixture {
 protected:
  static ThemedWindow* guide_window() { return shown_window("first_run"); }

  // Shows the guide and, once it is up, runs `act` on it; returns how often the open action ran.
  int run_guide(const std::function<void(ThemedWindow*)>& act) {
    // The open action increments this local through a reference, so it has to run before run_guide
    // returns.
    int opened = 0;
    // The open action runs after the caller is released.
    act_on_window("first_run", act, [&] { show_first_run(settings_, dir_, [&] { ++opened; }); });
    return opened;
  }
};

TEST_F(FirstRunTest, GuideShowsTheLinkAndTheManualValuesInBothLanguages) {
  for (const char* language : {"en", "ru"}) {
    SCOPED_TRACE(language);
    // Set before the guide is built, and still in force for the checks below, since tray::t looks
    // up the expected texts in the current language.
    tray::set_language(language);
    fs::remove(dir_ / tray::FIRST_RUN_MARKER);
    std::string text;
    run_guide([&](ThemedWindow* window) {
      EXPECT_EQ(window->size(), QSize(520, 480));
      // U+2060 and U+200B are invisible characters that steer where the link may wrap. Left in,
      // they would split the link and no plain substring would match it. The text is copied out
      // here because the click below finishes the guide.
      text = window->findChild<QTextEdit*>("first_run_text")
                 ->toPlainText()
                 .remove(QChar(0x2060))
                 .remove(QChar(0x200B))
                 .toStdString();
      EXPECT_TRUE(window->findChild<QCheckBox*>("open_now")->isChecked());
      EXPECT_EQ(window->findChild<QPushButton*>("start")->text().toStdString(), tray::t("button.start"));
      window->findChild<QCheckBox*>("open_now")->setChecked(false);
      window->findChild<QPushButton*>("start")->click();
    });
    EXPECT_THAT(text, HasSubstr(tray::t("first_run.how_to")));
    // The link carries the secret with "dd" in front, while the manual values show it bare.
    EXPECT_THAT(text, HasSubstr("tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET));
    EXPECT_THAT(text, HasSubstr(tray::t("first_run.manual_mtproto", {{"host", "127.0.0.1"}, {"port", 1443}})));
    EXPECT_THAT(text, HasSubstr(tray::t("first_run.manual_secret", {{"secret", SECRET}})));
    // The manual part is set off by an empty line.
    EXPECT_THAT(text, HasSubstr("\n\n" + tray::t("first_run.manual") + "\n"));
  }
}

TEST_F(FirstRunTest, StartAndTitleBarCloseBothFinishTheSameWay) {
  struct Case {
    const char* name;
    bool open_now;
    bool by_close_button;
    int expected_opens;
  };
  // The checkbox alone decides the count: ticked gives 1 and unticked gives 0, whichever way the
  // guide is finished.
  const Case cases[] = {
      {"start, open now", true, false, 1},
      {"start, not now", false, false, 0},
      {"close button, open now", true, true, 1},
      {"close button, not now", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / tray::FIRST_RUN_MARKER);
    const int opened = run_guide([&](ThemedWindow* window) {
      window->findChild<QCheckBox*>("open_now")->setChecked(c.open_now);
      if (c.by_close_button)
        window->close();
      else
        window->findChild<QPushButton*>("start")->click();
    });
    EXPECT_EQ(opened, c.expected_opens);
    EXPECT_TRUE(fs::exists(dir_ / tray::FIRST_RUN_MARKER));
    EXPECT_EQ(guide_window(), nullptr);
  }
  // With the marker there, nothing is shown and the caller goes on at once.
  bool shown = false;
  // The timer fires at the first turn of an event loop, be it one inside show_first_run or the
  // processEvents call below, so a guide that did open would be seen while it is up.
  QTimer::singleShot(0, [&] { shown = guide_window() != nullptr; });
  show_first_run(settings_, dir_, [] {});
  QCoreApplication::processEvents();
  EXPECT_FALSE(shown);
}

TEST_F(FirstRunTest, TheLinkIsALinkThatOpensTelegramWrapsOnlyBeforeAnAmpersandAndCopiesClean) {
  const std::string link = "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET;
  int clicks = 0;
  const int opened = run_guide([&](ThemedWindow* window) {
    auto* text = window->findChild<QTextBrowser*>("first_run_text");
    ASSERT_NE(text, nullptr);
    QCoreApplication::processEvents();
    bool found = false;
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
      const QString shown = block.text();
      // The invisible characters are removed from a copy. The string shown keeps them, because the
      // line offsets used below count them too.
      if (!QString(shown).remove(QChar(0x2060)).remove(QChar(0x200B)).contains("tg:")) continue;
      found = true;
      QTextLayout* layout = block.layout();
      // With a single line the loop below would check nothing.
      ASSERT_GT(layout->lineCount(), 1) << "the link is wider than the window";
      for (int i = 1; i < layout->lineCount(); ++i) {
        const QChar first = shown.mid(layout->lineAt(i).textStart()).remove(QChar(0x2060)).remove(QChar(0x200B))[0];
        EXPECT_EQ(first, u'&') << "line " << i << " of " << shown.toStdString();
      }
      // The link's characters carry the anchor.
      QTextCursor at(block);
      // charFormat describes the character before the cursor, so one past the block's start reads
      // its first character.
      at.setPosition(block.position() + 1);
      EXPECT_EQ(at.charFormat().anchorHref().toStdString(), link);
    }
    EXPECT_TRUE(found);
    text->selectAll();
    text->copy();
    EXPECT_THAT(QGuiApplication::clipboard()->text().toStdString(), HasSubstr(link));
    // The substring check rules out invisible characters only within the link; this one covers the
    // rest of the copied text.
    EXPECT_EQ(QGuiApplication::clipboard()->text().indexOf(QChar(0x2060)), -1);
    // Emitting the signal stands in for a mouse click on the anchor.
    emit text->anchorClicked(QUrl(QString::fromStdString(link)));
    // A failed ASSERT above returns from this lambda only, which leaves clicks at 0 and makes the
    // check after run_guide fail too.
    clicks = 1;
    EXPECT_NE(guide_window(), nullptr) << "the guide stays open";
    // Unticked, so that the one open counted below can only come from the link.
    window->findChild<QCheckBox*>("open_now")->setChecked(false);
    window->findChild<QPushButton*>("start")->click();
  });
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(opened, 1) << "the link ran the open action";
}

TEST_F(FirstRunTest, UnwritableMarkerIsLoggedAndNotFatal) {
  // A directory that is not there stands for one that cannot be written (the tests run as root).
  testing::LogCapture log;
  EXPECT_FALSE(write_first_run_marker(dir_ / "missing"));
  EXPECT_TRUE(log.find("Cannot write the first-run marker").has_value());
  EXPECT_TRUE(write_first_run_marker(dir_));
  EXPECT_TRUE(write_first_run_marker(dir_)) << "an existing marker stays";
}

}  // namespace
}  // namespace corvane::ui
