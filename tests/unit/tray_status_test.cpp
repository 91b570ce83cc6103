// The tray's status line: running with its counters, starting, stopped, and not running with
// the reason in short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tray/embedded_proxy.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {
namespace {

// Sets just the state, the failure and the address; a test that needs session or byte counters
// fills them in afterwards.
ProxyStatus in_state(ServiceState state, StartFailure failure = StartFailure::none, std::string host = "",
                     long long port = 0) {
  ProxyStatus status;
  status.state = state;
  status.failure = failure;
  status.host = std::move(host);
  status.port = port;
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
      {in_state(ServiceState::failed, StartFailure::port_busy, "127.0.0.1", 1443), "Not running: port 1443 is busy"},
      {in_state(ServiceState::failed, StartFailure::no_permission, "127.0.0.1", 443),
       "Not running: no permission to use port 443"},
      {in_state(ServiceState::failed, StartFailure::bad_address, "10.9.9.9", 1443),
       "Not running: 10.9.9.9 is not an address of this computer"},
      {in_state(ServiceState::failed, StartFailure::other, "127.0.0.1", 1443), "Not running: the proxy could not start"},
      // Settings that cannot be applied leave the service stopped, never started.
      {in_state(ServiceState::stopped, StartFailure::bad_settings, "127.0.0.1", 1443),
       "Not running: the DC list in the settings is invalid"},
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

}  // namespace
}  // namespace corvane::tray
