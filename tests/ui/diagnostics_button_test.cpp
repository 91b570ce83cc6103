// The "Copy diagnostics" button, offscreen: the report it puts on the clipboard, without the
// secret, and its note.
#include "ui/diagnostics_button.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <fstream>

#include "support/ui_fixture.hpp"

namespace corvane::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each check reads the clipboard or the button's text after one click, so the report is tested as
// a user would paste it. The settings and the snapshot reach the button through callbacks, while
// the log is a real file in the fixture's directory.
class DiagnosticsButtonTest : public testing::UiFixture {};

TEST_F(DiagnosticsButtonTest, CopiesTheReportWithoutTheSecretAndSaysSo) {
  const std::filesystem::path file = dir_ / "proxy.log";
  // The temporary stream closes at the end of this statement, so all three lines are on disk
  // before the click. The secret sits in the ERROR line, which the report keeps, so it has to be
  // masked there and cannot just drop out with the INFO line.
  std::ofstream(file) << "2027-01-04 10:20:30  INFO   corvane-tray  Corvane starting\n"
                      << "2027-01-04 10:20:31  WARNING  tg-mtproto-proxy  bad handshake from 1.2.3.4\n"
                      << "2027-01-04 10:20:32  ERROR  corvane-tray  leaked " << SECRET << "\n";
  DiagnosticsButton button(DiagnosticsSource{
      .settings = [this] { return settings_; },
      .snapshot =
          [] {
            tray::StatusSnapshot snapshot;
            snapshot.status.state = ServiceState::running;
            snapshot.host = "127.0.0.1";
            snapshot.port = 1443;
            snapshot.uptime = std::chrono::seconds(75);
            return snapshot;
          },
      .log_file = file,
  });
  EXPECT_EQ(button.text().toStdString(), tray::t("diagnostics.copy"));
  QGuiApplication::clipboard()->clear();
  button.click();
  const std::string copied = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_THAT(copied, HasSubstr(std::string("Qt: ") + qVersion()));
  EXPECT_THAT(copied, HasSubstr("Tray protocol: none"));
  // The snapshot sets no session count, so its default has to read as 0.
  EXPECT_THAT(copied, HasSubstr("Proxy: running on 127.0.0.1:1443 for 75 s, 0 active sessions"));
  EXPECT_THAT(copied, HasSubstr("Last warnings and errors (2):"));
  EXPECT_THAT(copied, HasSubstr("bad handshake from 1.2.3.4"));
  EXPECT_THAT(copied, Not(HasSubstr("Corvane starting")));
  EXPECT_THAT(copied, Not(HasSubstr(SECRET)));
  EXPECT_EQ(button.text().toStdString(), tray::t("diagnostics.copied"));
  // The text changes back without a second click, so the test waits for it.
  EXPECT_TRUE(
      serve_until([&] { return button.text().toStdString() == tray::t("diagnostics.copy"); }, "the own text back"));
}

}  // namespace
}  // namespace corvane::ui
