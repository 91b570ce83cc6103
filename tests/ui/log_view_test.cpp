// The status window's log view, offscreen: lines appended to the file appear while it is shown
// and nothing is read while it is hidden; the level filter, the search, a rotation by the log's
// own sink, the bounds of a huge file and line, the secret masked, and Copy.
#include "ui/log_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <fstream>

#include "base/logging.hpp"
#include "support/ui_fixture.hpp"
#include "tray/locale.hpp"
#include "ui/diagnostics_button.hpp"
#include "ui/message_box.hpp"
#include "ui/status_window.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests write lines in the log's format to a file, let a LogView read them and compare its
// kept lines, its text and the clipboard. A view reads in two ways: by itself while it is visible,
// which the tab and window tests use, or on a direct refresh() call, which the tests with a lone
// view use. Each read adds to the lines already kept, and the level filter and the search only
// choose which of them are shown. The fixed time stamp makes whole lines comparable.
const std::string STAMP = "2027-01-04 10:20:30  ";

std::string info(const std::string& message) {
  return STAMP + "INFO   corvane-tray  " + message + "\n";
}
std::string warning(const std::string& message) {
  return STAMP + "WARNING  tg-mtproto-proxy  " + message + "\n";
}

class LogViewTest : public testing::UiFixture {
 protected:
  // The stream closes at the end of the statement, so the bytes are on disk before the next look.
  // Binary mode keeps each line end a single byte on every platform.
  void append(const std::string& bytes) { std::ofstream(file_, std::ios::binary | std::ios::app) << bytes; }
  // These views are never shown, so nothing is read until the test calls refresh().
  std::unique_ptr<LogView> make_view() {
    return std::make_unique<LogView>(file_, [] { return SECRET; });
  }

  void SetUp() override {
    UiFixture::SetUp();
    // Only the name is set here; the file comes into being with the first append.
    file_ = dir_ / "proxy.log";
  }

  fs::path file_;
};

TEST_F(LogViewTest, AppendedLinesAppearWhileShownAndNothingIsReadWhileHidden) {
  append(info("Corvane starting"));
  QTabWidget tabs;
  // addTab hands both pages to the tab widget, which deletes them.
  auto* other = new QWidget;
  tabs.addTab(other, "Overview");
  auto* view = new LogView(file_, [] { return SECRET; });
  tabs.addTab(view, "Log");
  EXPECT_FALSE(view->following());

  tabs.show();
  tabs.setCurrentWidget(view);
  ASSERT_TRUE(serve_until([&] { return view->following(); }, "the view following"));
  // The shown text has no line end after its last line, so the expected line loses its own.
  EXPECT_EQ(view->shown_text().toStdString(), info("Corvane starting").substr(0, info("Corvane starting").size() - 1));

  append(info("second line"));
  // No refresh() call here: the view has to find the new line by itself.
  ASSERT_TRUE(serve_until([&] { return view->kept_lines() == 2; }, "the appended line read"));
  EXPECT_THAT(view->text_view()->toPlainText().toStdString(), HasSubstr("second line"));

  // Another tab in front, then the whole window closed: no timer, nothing read.
  tabs.setCurrentWidget(other);
  EXPECT_FALSE(view->following());
  tabs.setCurrentWidget(view);
  EXPECT_TRUE(view->following());
  tabs.hide();
  EXPECT_FALSE(view->following());
  append(info("third line"));
  QApplication::processEvents();
  EXPECT_EQ(view->kept_lines(), 2u);
  // Shown again, it reads what it missed, once.
  tabs.show();
  // Two lines were kept before hiding, so three means that only the missed line was added. Reading
  // the file from its start again would repeat the older ones.
  ASSERT_TRUE(serve_until([&] { return view->kept_lines() == 3; }, "the missed line read"));
  EXPECT_EQ(view->text_view()->toPlainText().count("third line"), 1);
}

TEST_F(LogViewTest, FiltersByLevelAndSearchesWithoutLetterCase) {
  // Five lines in all, numbered 0 to 4 as blocks below. The trace line has no stamp or level of
  // its own and belongs to the warning above it.
  append(info("Listening on 127.0.0.1:1443") + warning("[1.2.3.4:5] bad handshake") + "  trace of the warning\n" +
         info("DC2 via gateway") + STAMP + "ERROR  corvane-tray  Restart failed\n");
  auto view = make_view();
  view->refresh();
  EXPECT_EQ(view->text_view()->toPlainText().count('\n'), 4);
  // Warnings and errors, with their trace lines, stand out in colour; other lines keep the text's.
  auto colour = [&](int block) {
    return view->text_view()->document()->findBlockByNumber(block).begin().fragment().charFormat().foreground();
  };
  EXPECT_EQ(colour(0).style(), Qt::NoBrush);
  EXPECT_EQ(colour(1).color(), QColor("#ad5700"));
  EXPECT_EQ(colour(2).color(), QColor("#ad5700"));
  EXPECT_EQ(colour(3).style(), Qt::NoBrush);
  EXPECT_EQ(colour(4).color(), QColor("#cd2b31"));
  apply_ui_appearance("dark");
  // Setting a style sheet sends the view a style change, and the lines already shown must take the
  // dark colours from it without a new read.
  view->setStyleSheet(QStringLiteral("/* the window's look changed */"));
  EXPECT_EQ(colour(4).color(), QColor("#ff6369"));

  // Index 1 leaves warnings and errors, and the trace line stays with its warning.
  view->level_box()->setCurrentIndex(1);
  EXPECT_EQ(view->shown_text().toStdString(), STAMP + "WARNING  tg-mtproto-proxy  [1.2.3.4:5] bad handshake\n" +
                                                  "  trace of the warning\n" + STAMP +
                                                  "ERROR  corvane-tray  Restart failed");
  EXPECT_EQ(view->text_view()->toPlainText(), view->shown_text());

  view->search_field()->setText("RESTART");
  EXPECT_EQ(view->text_view()->toPlainText().toStdString(), STAMP + "ERROR  corvane-tray  Restart failed");
  // New lines obey the filter and the search in force.
  append(STAMP + "ERROR  corvane-tray  restart failed again\n" + info("restart asked"));
  view->refresh();
  EXPECT_THAT(view->text_view()->toPlainText().toStdString(), HasSubstr("restart failed again"));
  EXPECT_THAT(view->text_view()->toPlainText().toStdString(), Not(HasSubstr("restart asked")));

  view->search_field()->setText("no such text");
  EXPECT_TRUE(view->text_view()->toPlainText().isEmpty());
  EXPECT_EQ(view->text_view()->placeholderText().toStdString(), tray::t("log.no_match"));
  view->level_box()->setCurrentIndex(0);
  view->search_field()->clear();
  // Filtering discards nothing: with both filters off, the five first lines and the two later ones
  // are back, which makes six line breaks.
  EXPECT_EQ(view->text_view()->toPlainText().count('\n'), 6);
}

TEST_F(LogViewTest, FollowsTheSinksRotation) {
  auto sink = logging::build_log_handler(file_, 0.01, 1);
  spdlog::logger logger("corvane-tray", sink);
  auto view = make_view();
  constexpr int LINES = 1500;
  for (int i = 0; i < LINES; ++i) {
    logger.info("line {:05} {}", i, std::string(60, 'x'));
    // Looking only every 50 lines lets a rotation fall between two looks. The view must then
    // finish the old file before it goes on with the new one, or lines would be missing.
    if (i % 50 == 0) view->refresh();
  }
  view->refresh();
  // Without a rotation the checks below would prove nothing about following one.
  ASSERT_TRUE(fs::exists(file_.string() + ".1"));
  const QStringList shown = view->shown_text().split('\n');
  ASSERT_EQ(shown.size(), LINES);
  for (int i = 0; i < LINES; ++i) ASSERT_TRUE(shown[i].contains(QString::asprintf("line %05d ", i))) << i;
}

TEST_F(LogViewTest, AHugeFileAndAHugeLineStayBounded) {
  std::string bytes;
  for (int i = 0; i < 40'000; ++i) bytes += info("line " + std::to_string(i));
  bytes += info(std::string(100'000, 'z'));
  bytes += info("last");
  append(bytes);
  auto view = make_view();
  view->refresh();
  EXPECT_LE(view->kept_lines(), LOG_VIEW_MAX_LINES);
  EXPECT_LE(view->text_view()->blockCount(), static_cast<int>(LOG_VIEW_MAX_LINES));
  // The newest line must survive the bound, so it is the oldest lines that go.
  EXPECT_TRUE(view->shown_text().endsWith(QString::fromStdString(info("last")).chopped(1)));
  const QStringList shown = view->shown_text().split('\n');
  ASSERT_GE(shown.size(), 2);
  EXPECT_TRUE(shown[shown.size() - 2].endsWith(QStringLiteral("zzz…")));
  // The extra 1 is the ellipsis, a single QString character; the rest of the line is ASCII, where
  // bytes and characters count the same.
  EXPECT_LE(shown[shown.size() - 2].size(), static_cast<qsizetype>(tray::LOG_LINE_MAX_BYTES + 1));

  // Many small looks never keep more than the bound either.
  for (int round = 0; round < 3; ++round) {
    std::string more;
    for (int i = 0; i < 3000; ++i) more += info("more " + std::to_string(round) + " " + std::to_string(i));
    append(more);
    view->refresh();
  }
  // The first look only had to stay within the bound. After 9,000 more lines the view must be
  // exactly full.
  EXPECT_EQ(view->kept_lines(), LOG_VIEW_MAX_LINES);
  EXPECT_TRUE(view->shown_text().endsWith("more 2 2999"));
}

TEST_F(LogViewTest, TheSecretStaysMaskedAndCopyTakesWhatIsShown) {
  // The three lines hold a secret already masked, one in plain text and one inside a link directly
  // after "dd", where it is not a word of its own.
  append(info("Config: {\"secret\":\"" + std::string(32, '*') + "\"}") + warning("leaked " + SECRET) +
         warning("link tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET));
  auto view = make_view();
  view->refresh();
  EXPECT_THAT(view->text_view()->toPlainText().toStdString(), Not(HasSubstr(SECRET)));
  EXPECT_THAT(view->text_view()->toPlainText().toStdString(), HasSubstr("leaked " + std::string(32, '*')));

  // Hides the INFO line with "Config", so the copy can be told apart from the whole log.
  view->set_warnings_only(true);
  QGuiApplication::clipboard()->clear();
  view->copy_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), view->shown_text());
  EXPECT_THAT(QGuiApplication::clipboard()->text().toStdString(), Not(HasSubstr("Config")));
  EXPECT_EQ(view->copy_button()->text().toStdString(), tray::t("log.copied"));

  // A selection is what Copy takes then.
  QTextCursor cursor = view->text_view()->textCursor();
  cursor.movePosition(QTextCursor::Start);
  cursor.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
  // textCursor() returns a copy, so the selection takes effect only once it is set back.
  view->text_view()->setTextCursor(cursor);
  view->copy_button()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), view->shown_text().split('\n').front());
  // Copying opens no message box. The streamed text is evaluated only when the check fails, so
  // front() is not called on an empty list.
  EXPECT_TRUE(boxes_.empty()) << boxes_.front().text;
}

TEST_F(LogViewTest, TheWindowShowsTheLogInItsLogTabAndTheDiagnosticsButtonUnderTheTabs) {
  append(warning("leaked " + SECRET));
  StatusWindowHost host;
  host.log_file = file_;
  host.link_settings = [this] { return settings_; };
  host.config = [this] { return settings_; };
  StatusWindow window(host);
  auto* view = window.findChild<LogView*>();
  ASSERT_NE(view, nullptr);
  const int log_tab = window.tab_index(StatusPlace::log);
  ASSERT_GE(log_tab, 0);
  EXPECT_EQ(window.tabs()->tabText(log_tab).toStdString(), tray::t("window.tab_log"));
  // The tab's page may be a container around the view, so this asks for an ancestor and not for
  // the view itself.
  EXPECT_TRUE(window.tabs()->widget(log_tab)->isAncestorOf(view));
  auto* button = window.findChild<DiagnosticsButton*>();
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(window.tabs()->isAncestorOf(button));

  window.present();
  EXPECT_FALSE(view->following()) << "the Log tab is not in front";
  window.tabs()->setCurrentIndex(log_tab);
  // No event loop turn lies between the tab switch and these checks, so the view must start
  // following and read the file within the switch itself.
  EXPECT_TRUE(view->following());
  EXPECT_THAT(view->shown_text().toStdString(), HasSubstr("leaked " + std::string(32, '*')));
  window.close();
  EXPECT_FALSE(view->following());
}

}  // namespace
}  // namespace corvane::ui
