// The "Copy diagnostics" text: every part a bug report needs, and never the secret or a usable
// link, wherever they turn up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/settings.hpp"
#include "support/temp_dir.hpp"
#include "tray/diagnostics.hpp"

namespace corvane::tray {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string SECRET = "0123456789abcdef0123456789abcdef";

DiagnosticsFacts facts() {
  DiagnosticsFacts f;
  f.qt_version = "6.4.2";
  f.os = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64";
  f.desktop = "KDE";
  f.display_server = "X11";
  f.tray_protocol = "StatusNotifierItem";
  f.settings = default_tray_config("en");
  f.settings["secret"] = SECRET;
  f.settings["port"] = 1555;
  f.status.state = ServiceState::running;
  f.status.active_sessions = 3;
  f.address = "127.0.0.1:1555";
  f.uptime = std::chrono::seconds(42);
  DcRouteState dc;
  dc.key = "2";
  dc.in_use = RouteId{RouteKind::gateway, "2", "149.154.167.220"};
  dc.sessions[static_cast<size_t>(RouteKind::gateway)] = 4;
  f.routes.dcs.push_back(dc);
  return f;
}

TEST(DiagnosticsTest, HoldsEveryPartOfTheReport) {
  DiagnosticsFacts f = facts();
  f.warnings = {"2027-01-04 10:20:30  WARNING  tg-mtproto-proxy  [1.2.3.4:5] bad handshake"};
  const std::string text = diagnostics_text(f);
  EXPECT_THAT(text, HasSubstr(std::string("Corvane ") + std::string(PROXY_VERSION)));
  EXPECT_THAT(text, HasSubstr("Qt: 6.4.2\n"));
  EXPECT_THAT(text, HasSubstr("System: Debian GNU/Linux 12 (bookworm), Linux 6.1.0 x86_64\n"));
  EXPECT_THAT(text, HasSubstr("Desktop: KDE, X11\n"));
  EXPECT_THAT(text, HasSubstr("Tray protocol: StatusNotifierItem\n"));
  EXPECT_THAT(text, HasSubstr("Proxy: running on 127.0.0.1:1555 for 42 s, 3 active sessions"));
  EXPECT_THAT(text, HasSubstr("\"port\":1555"));
  EXPECT_THAT(text, HasSubstr(format_route_snapshot(f.routes)));
  EXPECT_THAT(text, HasSubstr("Last warnings and errors (1):\n" + f.warnings[0] + "\n"));

  DiagnosticsFacts bare = facts();
  bare.desktop.clear();
  bare.routes = {};
  bare.status.state = ServiceState::failed;
  bare.status.active_sessions = 0;
  bare.address.clear();
  bare.uptime = {};
  bare.status.failure = StartErrorKind::address_in_use;
  bare.status.host = "127.0.0.1";
  bare.status.port = 1555;
  const std::string empty = diagnostics_text(bare);
  EXPECT_THAT(empty, HasSubstr("Desktop: (XDG_CURRENT_DESKTOP not set), X11"));
  EXPECT_THAT(empty, HasSubstr("Proxy: failed, 0 active sessions"));
  EXPECT_THAT(empty, HasSubstr("last start failed: address in use (127.0.0.1:1555)"));
  EXPECT_THAT(empty, HasSubstr("Routes:\n(no session yet)\n"));
  EXPECT_THAT(empty, HasSubstr("Last warnings and errors (0):\n(none)\n"));
}

TEST(DiagnosticsTest, NeverShowsTheSecretNorALinkEvenFromALineThatLeaksIt) {
  DiagnosticsFacts f = facts();
  // Lines that, by a fault elsewhere, carry the secret: bare, in a link, in capitals.
  f.warnings = {
      "2027-01-04 10:20:30  WARNING  corvane-tray  secret is " + SECRET,
      "2027-01-04 10:20:31  ERROR  corvane-tray  link tg://proxy?server=127.0.0.1&port=1555&secret=dd" + SECRET,
      "2027-01-04 10:20:32  WARNING  corvane-tray  " + std::string("0123456789ABCDEF0123456789ABCDEF"),
      "2027-01-04 10:20:33  WARNING  corvane-tray  an old link ...&secret=ddffeeddccbbaa99887766554433221100",
  };
  f.desktop = "X" + SECRET;
  const std::string text = diagnostics_text(f);
  EXPECT_THAT(text, Not(HasSubstr(SECRET)));
  EXPECT_THAT(text, Not(HasSubstr("0123456789ABCDEF")));
  EXPECT_THAT(text, Not(HasSubstr("ffeeddccbbaa")));
  EXPECT_THAT(text, Not(HasSubstr("&secret=dd")));
  EXPECT_THAT(text, HasSubstr("\"secret\":\"" + std::string(32, '*') + "\""));
  EXPECT_THAT(text, HasSubstr("(4):"));
}

TEST(DiagnosticsTest, OutsideTextsStayOnTheirLinesAndWithinBounds) {
  DiagnosticsFacts f = facts();
  for (int i = 0; i < 60; ++i) f.warnings.push_back("warning " + std::to_string(i));
  f.warnings.back() = "warning with\na line end and \x1b[31m escape";
  f.desktop = "GNOME\nFake: line";
  f.qt_version = std::string(100'000, 'q');
  const std::string text = diagnostics_text(f);
  EXPECT_THAT(text, HasSubstr("Last warnings and errors (50):\nwarning 10\n"));
  EXPECT_THAT(text, Not(HasSubstr("warning 9\n")));
  EXPECT_THAT(text, HasSubstr("warning with\\x0aa line end and \\x1b[31m escape\n"));
  EXPECT_THAT(text, HasSubstr("Desktop: GNOME\\nFake: line, X11"));
  EXPECT_LT(text.size(), 20'000u);
}

TEST(DiagnosticsTest, DescribesTheSystemFromOsRelease) {
  testing::ScopedTempDir temp{"corvane-os-release"};
  std::ofstream(temp / "os-release")
      << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
  const std::string os = os_description((temp / "os-release").string());
  EXPECT_THAT(os, ::testing::StartsWith("Debian GNU/Linux 12 (bookworm), Linux "));
  EXPECT_THAT(os_description((temp / "missing").string()), ::testing::StartsWith("Linux "));
}

}  // namespace
}  // namespace corvane::tray
