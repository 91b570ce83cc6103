// The tray's status line: running with its counters, starting, stopped, and not running with
// the reason in short; and what a failed start tells the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tray/locale.hpp"
#include "tray/proxy_status.hpp"

namespace corvane::tray {
namespace {

ProxyStatus in_state(ServiceState state, std::optional<StartErrorKind> failure = std::nullopt, std::string host = "",
                     long long port = 0) {
  ProxyStatus status;
  status.state = state;
  status.failure = failure;
  status.host = std::move(host);
  status.port = port;
  return status;
}

ProxyStatus refused_dc_list() {
  ProxyStatus status = in_state(ServiceState::stopped, std::nullopt, "127.0.0.1", 1443);
  status.dc_list_refused = true;
  return status;
}

TEST(TrayStatusTest, EachStateHasItsLine) {
  set_language("en");
  ProxyStatus running = in_state(ServiceState::running);
  running.active_sessions = 3;
  running.bytes_up = 1536;
  running.bytes_down = 5ull * 1024 * 1024 * 1024;
  EXPECT_EQ(status_line(running), "Running: 3 connections, ↑ 1.5 KB ↓ 5.0 GB");
  running.bytes_up = 200;
  running.bytes_down = 150ull * 1024 * 1024;
  EXPECT_EQ(status_line(running), "Running: 3 connections, ↑ 200 B ↓ 150 MB");

  EXPECT_EQ(status_line(in_state(ServiceState::starting)), "Starting…");
  EXPECT_EQ(status_line(in_state(ServiceState::stopped)), "Stopped");

  struct Case {
    ProxyStatus status;
    const char* line;
  };
  const Case failures[] = {
      {in_state(ServiceState::failed, StartErrorKind::address_in_use, "127.0.0.1", 1443),
       "Not running: port 1443 is busy"},
      {in_state(ServiceState::failed, StartErrorKind::permission_denied, "127.0.0.1", 443),
       "Not running: no permission to use port 443"},
      {in_state(ServiceState::failed, StartErrorKind::bad_address, "10.9.9.9", 1443),
       "Not running: 10.9.9.9 is not an address of this computer"},
      {in_state(ServiceState::failed, StartErrorKind::other, "127.0.0.1", 1443),
       "Not running: the proxy could not start"},
      // A secret the service refuses, say: nothing more to tell in a line.
      {in_state(ServiceState::failed, StartErrorKind::settings, "127.0.0.1", 1443),
       "Not running: the proxy could not start"},
      // A DC list that cannot be applied leaves the service stopped, never started.
      {refused_dc_list(), "Not running: the DC list in the settings is invalid"},
  };
  for (const auto& c : failures) EXPECT_EQ(status_line(c.status), c.line);

  set_language("ru");
  EXPECT_EQ(status_line(failures[0].status), "Не работает: порт 1443 занят");
  // Russian writes a decimal comma.
  running.bytes_up = 1536;
  running.bytes_down = 7680ull * 1024 * 1024;
  EXPECT_THAT(status_line(running), ::testing::HasSubstr("1,5 КБ ↓ 7,5 ГБ"));
  set_language("en");
}

TEST(TrayDiagnosisTest, ByTheKindOfFailedStart) {
  set_language("en");
  const std::string help = std::string(build::LISTEN_HELP_PAGE_URL);
  struct Case {
    StartErrorKind kind;
    std::optional<std::string> message;
    std::optional<std::string> page;
  };
  const Case cases[] = {
      {StartErrorKind::address_in_use, t("diagnostics.port_busy"), std::nullopt},
      {StartErrorKind::permission_denied, t("diagnostics.permission"), std::nullopt},
      {StartErrorKind::bad_address, t("diagnostics.bad_address"), help},
      // No message fits a secret edited by hand or a failure of no known kind: logged only.
      {StartErrorKind::settings, std::nullopt, std::nullopt},
      {StartErrorKind::other, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const ListenDiagnosis d = diagnose_start_failure(c.kind);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.help_page, c.page);
  }
}

}  // namespace
}  // namespace corvane::tray
