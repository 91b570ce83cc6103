// The tray's proxy against real listeners: start, stop and restart with their log lines, each
// diagnosed start failure, restarts from several threads at once, and the start of a run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.hpp"
#include "build_settings.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_world.hpp"
#include "tray/app_dir.hpp"
#include "tray/bootstrap.hpp"
#include "tray/embedded_proxy.hpp"
#include "tray/files.hpp"
#include "tray/ipv6_notice.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/settings_schema.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::LogCapture;

// The same constant goes into the settings and into the search of the captured log lines, so the
// value the proxy gets is exactly the one that must not appear in its log.
constexpr const char* SECRET = testing::SECRET_HEX;

// Two calls differ in the port alone, so when a test restarts on another port nothing else in the
// settings can account for what it sees.
TraySettings settings_on(int port) {
  TraySettings s = DEFAULT_CONFIG();
  s["port"] = port;
  s["secret"] = SECRET;
  s["pool_size"] = 0;
  s["cfproxy"] = false;
  return s;
}

// Connecting is the probe: a std::system_error from the peer's constructor counts as a closed
// port. An exception of another type is not caught here and fails the test instead of passing for
// "closed".
bool accepts(int port) {
  try {
    testing::TcpPeer peer(port);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// What reached the user: the messages of the error box and the pages opened, in order.
class Shown {
 public:
  // The returned callback holds a plain pointer to this object, so the object must outlive the
  // proxy that was given the callback. The same goes for opener().
  ErrorCallback box() {
    return [this](const std::string& text) { add("box: " + text); };
  }
  // Answers true, as if the page had been opened, and starts no browser.
  std::function<bool(const std::string&)> opener() {
    return [this](const std::string& url) {
      add("page: " + url);
      return true;
    };
  }
  // Waits until at least `count` items are there, or until the time is up, and in both cases
  // returns a copy of what has arrived. A timeout is therefore visible only in the list, which the
  // caller has to check. With a count of 0 the condition holds at once, so wait_for(0) is a look
  // at the present state without waiting.
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testing::DEFAULT_WAIT, [&] { return items_.size() >= count; });
    return items_;
  }

 private:
  // The callbacks may run on a thread other than the test's, hence the lock around the list and
  // the wake-up for wait_for().
  void add(std::string item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
};

// Runs `body` on a thread without the right to listen on ports below 1024; threads it starts
// inherit that. Capabilities are per thread, so the rest of the test process keeps its own.
void without_bind_privilege(const std::function<void()>& body) {
  // The thread is joined before the function returns, so `body` and whatever it captured by
  // reference stay valid while it runs. A failed ASSERT leaves just this lambda: `body` is then
  // skipped and does not run with the right still in place.
  std::thread([&] {
    // Version 3 of the interface passes 64 capability bits as two 32-bit halves, hence the array
    // of two below. A pid of 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    // The capability's number picks the half and the bit: CAP_NET_BIND_SERVICE is 10, so 10 / 32 =
    // 0 is the first half and 10 % 32 = 10 the bit, and the mask clears 1 << 10. The set read by
    // capget is written back otherwise unchanged.
    data[CAP_NET_BIND_SERVICE / 32].effective &= ~(1u << (CAP_NET_BIND_SERVICE % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    body();
  }).join();
}

// The tests create their proxies as locals, which are destroyed before the fixture's members. That
// order matters: a proxy may still log or show a box while it ends, and log_ and shown_ are there
// until after it.
class TrayProxyTest : public ::testing::Test {
 protected:
  // The expected messages are looked up with t(), so the language is set before each test and does
  // not depend on what ran earlier.
  void SetUp() override { set_language("en"); }

  LogCapture log_;
  Shown shown_;
  // Built by a lambda called on the spot, so that one field can be changed while the others keep
  // their defaults.
  ServerTiming timing_ = [] {
    ServerTiming timing;
    timing.warm_pools = false;
    return timing;
  }();
};

// The checks after each call do not wait, so start, stop and restart must have finished their
// work, log lines included, by the time they return. The one generous wait is for the very first
// line.
TEST_F(TrayProxyTest, StartStopAndRestartLogInOrderAndKeepARunningProxyAsItIs) {
  EmbeddedProxy proxy(timing_, shown_.opener());
  proxy.stop_proxy();
  ASSERT_TRUE(log_.wait_for_line("Proxy stopped"));
  EXPECT_EQ(log_.lines().size(), 1u) << "a stop with nothing running says only that";

  const int port = testing::free_tcp_port();
  proxy.start_proxy(settings_on(port), shown_.box());
  EXPECT_TRUE(log_.find("Starting proxy on 127.0.0.1:" + std::to_string(port) + " ..."));
  EXPECT_EQ(proxy.state(), ServiceState::running);
  EXPECT_TRUE(accepts(port));
  EXPECT_TRUE(log_.find("Secret:        " + std::string(32, '*')));
  // The link keeps the readable dd prefix in front of the masked secret, so this looks for dd
  // followed by 32 stars.
  EXPECT_TRUE(log_.find("&secret=dd" + std::string(32, '*')));
  // Searches all lines so far, not just the two that are known to mention the secret, so a leak
  // from anywhere during the start is caught.
  for (const auto& line : log_.lines()) EXPECT_THAT(line.text, ::testing::Not(::testing::HasSubstr(SECRET)));

  const int other_port = testing::free_tcp_port();
  // Searching from this mark leaves out the first start's "Starting proxy" line, which would
  // otherwise satisfy the search below.
  const size_t before_second = log_.mark();
  proxy.start_proxy(settings_on(other_port), shown_.box());
  EXPECT_TRUE(log_.find("Proxy already running", before_second));
  EXPECT_FALSE(log_.find("Starting proxy", before_second));
  EXPECT_TRUE(accepts(port));

  const size_t before_restart = log_.mark();
  proxy.restart_proxy(settings_on(other_port), shown_.box());
  size_t restarting = 0, stopped = 0, starting = 0;
  // Each search begins at the position the one before it found, so the three lines must come in
  // this order, not merely exist. A wait of 0ms is enough because restart_proxy has already
  // returned.
  ASSERT_TRUE(log_.wait_for_line("Restarting proxy...", before_restart, 0ms, &restarting));
  ASSERT_TRUE(log_.wait_for_line("Proxy stopped", restarting, 0ms, &stopped));
  ASSERT_TRUE(log_.wait_for_line("Starting proxy on 127.0.0.1:" + std::to_string(other_port), stopped, 0ms, &starting));
  EXPECT_TRUE(accepts(other_port));
  EXPECT_FALSE(accepts(port));

  EXPECT_EQ(proxy.status().state, ServiceState::running);
  EXPECT_EQ(proxy.status().failure, std::nullopt);
  proxy.stop_proxy();
  EXPECT_EQ(proxy.state(), ServiceState::stopped);
  EXPECT_FALSE(accepts(other_port));
  EXPECT_TRUE(shown_.wait_for(0).empty());
}

// Follows one set of settings through a refused start and two restarts. The settings in force
// change with a run that really begins, and are gone once nothing runs.
TEST_F(TrayProxyTest, TheRunningSettingsAndTheLogLevelAreTheLastStartsWhateverWasSavedSince) {
  EmbeddedProxy proxy(timing_, shown_.opener());
  EXPECT_EQ(proxy.running_settings(), std::nullopt);
  const int port = testing::free_tcp_port();
  proxy.start_proxy(settings_on(port), shown_.box());
  // Must be an ASSERT: the next line dereferences the optional.
  ASSERT_TRUE(proxy.running_settings());
  EXPECT_EQ(setting::PORT.get(*proxy.running_settings()), port);

  // A saved change asks for a restart: until then the run keeps its own.
  TraySettings saved = settings_on(testing::free_tcp_port());
  saved["verbose"] = true;
  proxy.start_proxy(saved, shown_.box());
  EXPECT_EQ(setting::PORT.get(*proxy.running_settings()), port);

  proxy.restart_proxy(saved, shown_.box(), 0ms);
  EXPECT_EQ(setting::PORT.get(*proxy.running_settings()), setting::PORT.get(saved));
  // Both the proxy's logger and the tray's own are checked, since the setting has to reach the two
  // of them.
  EXPECT_TRUE(logging::proxy().should_log(spdlog::level::debug));
  EXPECT_TRUE(tray::log().should_log(spdlog::level::debug));
  // Back to quiet in the same process: a start has to lower the level again, not just raise it.
  saved["verbose"] = false;
  proxy.restart_proxy(saved, shown_.box(), 0ms);
  EXPECT_FALSE(tray::log().should_log(spdlog::level::debug));
  EXPECT_TRUE(tray::log().should_log(spdlog::level::info));

  proxy.stop_proxy();
  EXPECT_EQ(proxy.running_settings(), std::nullopt);
}

TEST_F(TrayProxyTest, RestartPausesBetweenStopAndStart) {
  EmbeddedProxy proxy(timing_, shown_.opener());
  const int port = testing::free_tcp_port();
  proxy.start_proxy(settings_on(port), shown_.box());
  const auto begun = std::chrono::steady_clock::now();
  proxy.restart_proxy(settings_on(port), shown_.box());
  // Only a lower bound is checked, because a loaded machine may take longer. The restart above
  // passes no pause, so RESTART_PAUSE is the default at work.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, RESTART_PAUSE);
  EXPECT_TRUE(accepts(port));
}

TEST_F(TrayProxyTest, ShutDownCutsARestartsPauseShortAndLeavesNothingToStartAfterIt) {
  EmbeddedProxy proxy(timing_, shown_.opener());
  const int port = testing::free_tcp_port();
  proxy.start_proxy(settings_on(port), shown_.box());
  // One restart in its pause, two waiting for their turn, as after quick clicks.
  std::vector<std::jthread> clicks;
  // Three pauses of 5s, one after another, would take 15s. The limit of 1s below therefore fails
  // if even one of them runs its course.
  for (int i = 0; i < 3; ++i) clicks.emplace_back([&] { proxy.restart_proxy(settings_on(port), shown_.box(), 5s); });
  // Makes sure that one restart is under way before the shut-down comes. Without it shut_down()
  // could win the race against all three threads and there would be no pause to cut short.
  ASSERT_TRUE(log_.wait_for_line("Restarting proxy..."));
  const size_t before = log_.mark();
  const auto begun = std::chrono::steady_clock::now();
  proxy.shut_down();
  // Clearing the vector joins the threads, so the time measured covers the restarts that were
  // waiting for their turn as well as shut_down() itself.
  clicks.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << "the restarts held the shut-down up";
  // After a shut-down this start has to be ignored, so there must be no new line, no running state
  // and no listener.
  proxy.start_proxy(settings_on(port), shown_.box());
  EXPECT_FALSE(log_.find("Starting proxy", before));
  EXPECT_FALSE(log_.find("Restarting proxy...", before));
  EXPECT_EQ(proxy.state(), ServiceState::stopped);
  EXPECT_FALSE(accepts(port));
}

TEST_F(TrayProxyTest, TheSnapshotTellsWhereAndHowLongTheRunListensAndWhileItChanges) {
  EmbeddedProxy proxy(timing_, shown_.opener());
  StatusSnapshot idle = proxy.snapshot();
  EXPECT_EQ(idle.status.state, ServiceState::stopped);
  EXPECT_EQ(idle.port, 0) << "nothing runs and nothing failed: the caller knows the next start's address";
  EXPECT_EQ(idle.uptime, std::chrono::steady_clock::duration::zero());
  EXPECT_FALSE(idle.changing);

  const int port = testing::free_tcp_port();
  proxy.start_proxy(settings_on(port), shown_.box());
  // The run began before start_proxy returned, so sleeping this long guarantees an uptime of at
  // least 50ms.
  std::this_thread::sleep_for(50ms);
  const StatusSnapshot running = proxy.snapshot();
  EXPECT_EQ(running.status.state, ServiceState::running);
  EXPECT_EQ(running.host, "127.0.0.1");
  EXPECT_EQ(running.port, port);
  EXPECT_GE(running.uptime, 50ms);
  EXPECT_LE(running.taken, std::chrono::steady_clock::now());
  EXPECT_TRUE(running.routes.dcs.empty()) << "no session asked for a DC yet";
  EXPECT_FALSE(running.changing);

  // A restart in its pause: the snapshot says so, and does not wait for it.
  std::jthread restart([&] { proxy.restart_proxy(settings_on(port), shown_.box(), 2s); });
  // No earlier stop has happened in this test, so this line can only be the restart's, and its 2s
  // pause is about to begin.
  ASSERT_TRUE(log_.wait_for_line("Proxy stopped"));
  const auto asked = std::chrono::steady_clock::now();
  const StatusSnapshot pausing = proxy.snapshot();
  // The limit lies far below the 2s pause: a snapshot that waited for the restart to finish would
  // exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_TRUE(pausing.changing);
  EXPECT_EQ(pausing.status.state, ServiceState::stopped);
  EXPECT_EQ(pausing.uptime, std::chrono::steady_clock::duration::zero());
  restart.join();
  const StatusSnapshot again = proxy.snapshot();
  EXPECT_EQ(again.status.state, ServiceState::running);
  EXPECT_FALSE(again.changing);
  // The restart alone pauses for 2s, so an uptime still counted from the first start would be at
  // least running.uptime + 2s and miss this bound.
  EXPECT_LT(again.uptime, running.uptime + 1s) << "the new run counts from its own start";
  proxy.stop_proxy();

  // A failed start: where it tried to listen.
  testing::PortHolder holder(port);
  proxy.start_proxy(settings_on(port), shown_.box());
  const StatusSnapshot failed = proxy.snapshot();
  EXPECT_EQ(failed.status.state, ServiceState::failed);
  EXPECT_EQ(failed.host, "127.0.0.1");
  EXPECT_EQ(failed.port, port);
  EXPECT_EQ(failed.uptime, std::chrono::steady_clock::duration::zero());
  // The box may arrive after start_proxy has returned. The result is not checked here; the call
  // lets the message come in before the test ends.
  shown_.wait_for(1);
}

// The cases differ in one setting each, and the table says where the failure has to show: in the
// box, as an opened page, in the log and in the status. A refused DC list goes its own way: it has
// a flag of its own, no StartErrorKind and no "failed to start" line.
TEST_F(TrayProxyTest, EachStartFailureReachesTheUserAsDiagnosed) {
  const int busy_port = testing::free_tcp_port();
  testing::PortHolder holder(busy_port);
  struct Case {
    const char* name;
    std::function<void(TraySettings&)> change;
    std::vector<std::string> shown;
    bool failed_start_logged;
    std::optional<StartErrorKind> failure;  // as the status line tells it
    bool dc_list_refused;
  };
  const std::string help = std::string(build::LISTEN_HELP_PAGE_URL);
  const std::vector<Case> cases = {
      {"port busy",
       [&](TraySettings& s) { s["port"] = busy_port; },
       {"box: " + t("diagnostics.port_busy")},
       true,
       StartErrorKind::address_in_use,
       false},
      {"not an address of this machine",
       [](TraySettings& s) { s["host"] = "10.77.0.1"; },
       {"box: " + t("diagnostics.bad_address"), "page: " + help},
       true,
       StartErrorKind::bad_address,
       false},
      {"bad DC list",
       [](TraySettings& s) { s["dc_ip"] = {"2:not-an-address"}; },
       {"box: " + t("error.dc_config")},
       false,
       std::nullopt,
       true},
      // Logged only: no message fits a secret the user edited by hand.
      {"secret not hex",
       [](TraySettings& s) { s["secret"] = std::string(32, 'g'); },
       {},
       true,
       StartErrorKind::settings,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each case, declared outside the block below so that it outlives the proxy
    // writing to it.
    Shown shown;
    const size_t from = log_.mark();
    {
      EmbeddedProxy proxy(timing_, shown.opener());
      TraySettings s = settings_on(testing::free_tcp_port());
      // Applied last, so that a case can replace the free port chosen above, as the busy one does.
      c.change(s);
      proxy.start_proxy(s, shown.box());
      EXPECT_NE(proxy.state(), ServiceState::running);
      EXPECT_EQ(proxy.status().failure, c.failure);
      EXPECT_EQ(proxy.status().dc_list_refused, c.dc_list_refused);
    }  // waits for the box
    // No waiting is needed, as the proxy's destructor has already done it. This also makes the
    // empty list of the last case meaningful: a late box would have been in it.
    EXPECT_EQ(shown.wait_for(0), c.shown);
    EXPECT_EQ(log_.find("Proxy failed to start: ", from).has_value(), c.failed_start_logged);
  }
}

TEST_F(TrayProxyTest, APortBelow1024WithoutTheRightToBindItIsDiagnosedAsPermission) {
  std::ifstream unprivileged_start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Stays 1024, the kernel's usual value, if the file cannot be opened, because reading from a
  // failed stream leaves the variable alone.
  int first_free_port = 1024;
  unprivileged_start >> first_free_port;
  // The value is the first port that needs no privilege. With 0, for instance, port 80 is free to
  // all and the failure cannot be provoked; with 1024 the test goes on.
  if (first_free_port <= 80) GTEST_SKIP() << "every port may be bound here";
  // The proxy is created inside the body, so the threads it starts inherit the missing right.
  without_bind_privilege([&] {
    EmbeddedProxy proxy(timing_, shown_.opener());
    proxy.start_proxy(settings_on(80), shown_.box());
  });
  EXPECT_THAT(shown_.wait_for(1), ::testing::ElementsAre("box: " + t("diagnostics.permission")));
}

TEST_F(TrayProxyTest, RestartsFromSeveralThreadsAtOnceLeaveOneRunningProxy) {
  EmbeddedProxy proxy(timing_, shown_.opener());
  const int first = testing::free_tcp_port();
  proxy.start_proxy(settings_on(first), shown_.box());
  std::vector<int> ports;
  for (int i = 0; i < 4; ++i) ports.push_back(testing::free_tcp_port());
  std::vector<std::jthread> clicks;
  for (int port : ports) {
    // `port` is captured by value because the loop variable is gone before the thread has finished
    // with it.
    clicks.emplace_back([&, port] {
      for (int round = 0; round < 5; ++round) proxy.restart_proxy(settings_on(port), shown_.box(), 5ms);
    });
  }
  // Stops are mixed in with the 4 × 5 = 20 restarts, so they may fall into a restart's pause or
  // between two of them.
  std::jthread stopper([&] {
    for (int round = 0; round < 5; ++round) proxy.stop_proxy();
  });
  clicks.clear();
  stopper.join();

  // The last restart's run is the one left, whole.
  proxy.start_proxy(settings_on(first), shown_.box());
  ASSERT_EQ(proxy.state(), ServiceState::running);
  int listening = 0;
  for (int port : ports) listening += accepts(port) ? 1 : 0;
  // If a restart came last, its port listens and the start above was ignored. If a stop came last,
  // the start took effect and `first` listens. Either way the sum is 1, and a listener left over
  // from an earlier run would make it 2 or more.
  EXPECT_EQ(listening + (accepts(first) ? 1 : 0), 1);
  proxy.stop_proxy();
  for (int port : ports) EXPECT_FALSE(accepts(port));
  // No box means that no start found its port still held by an earlier run.
  EXPECT_TRUE(shown_.wait_for(0).empty());
}

class TrayRunStartTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  testing::ScopedTempDir temp_{"corvane-run"};
  fs::path dir_;
};

TEST_F(TrayRunStartTest, TheIpv6WarningIsGivenOncePerDataDirectory) {
  std::vector<std::string> shown;
  // The warning is delivered from the thread that check_ipv6_warning returns, hence the lock
  // around the list.
  std::mutex mutex;
  const InfoCallback info = [&](const std::string& text, const std::string& title) {
    std::lock_guard lock(mutex);
    shown.push_back(title + ": " + text);
  };
  // A result that is not joinable means that no thread was started, so nothing can be shown later
  // either.
  EXPECT_FALSE(check_ipv6_warning(info, dir_, [] { return false; }).joinable());
  EXPECT_FALSE(fs::exists(dir_ / IPV6_WARN_MARKER));

  // This mask strips all but the owner's read bit from a new file: 0600 would become 0400. The
  // marker can therefore have the expected 0600 only if its mode is set regardless of the mask.
  const mode_t old_mask = ::umask(0377);
  std::jthread first = check_ipv6_warning(info, dir_, [] { return true; });
  ::umask(old_mask);
  EXPECT_TRUE(fs::exists(dir_ / IPV6_WARN_MARKER)) << "made before the warning is shown";
  EXPECT_EQ(fs::status(dir_ / IPV6_WARN_MARKER).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Joined before `shown` is read below, so the warning has been delivered by then.
  first.join();
  EXPECT_FALSE(check_ipv6_warning(info, dir_, [] { return true; }).joinable());
  EXPECT_THAT(shown, ::testing::ElementsAre(t("app.name") + ": " + t("ipv6.warning")));
}

// The private namespace has only lo, with ::1 and fe80::1 on it, and no IPv6 route out: like a
// machine without IPv6, where an IPv6 socket still binds to ::1.
TEST_F(TrayRunStartTest, AMachineWithOnlyLoopbackIpv6GetsNoIpv6Warning) {
  EXPECT_FALSE(has_ipv6());
  bool shown = false;
  // No probe is passed here, unlike in the test above, so the real check of the machine decides.
  EXPECT_FALSE(check_ipv6_warning([&](const std::string&, const std::string&) { shown = true; }, dir_).joinable());
  EXPECT_FALSE(shown);
  EXPECT_FALSE(fs::exists(dir_ / IPV6_WARN_MARKER));
}

TEST_F(TrayRunStartTest, BootstrapWritesTheSettingsBeforeAFreshLog) {
  std::ofstream(dir_ / LOG_FILE) << "a line of the last run\n";
  const TraySettings settings = settings_on(1443);
  bootstrap(settings, dir_, /*packaged=*/true);
  logging::configure_root(spdlog::level::info, {});
  EXPECT_EQ(read_file(dir_ / CONFIG_FILE), format_config(settings));
  // The mask keeps the nine permission bits and drops the set-id and sticky bits from the
  // comparison.
  EXPECT_EQ(fs::status(dir_ / CONFIG_FILE).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string log = read_file(dir_ / LOG_FILE);
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("last run")));
  // The time stamp is not known in advance, so it is copied from the log itself: all text before
  // the first "  INFO", followed by the fixed words. If there is no such entry, substr returns the
  // whole log and the longer expected text cannot match.
  EXPECT_THAT(log, ::testing::StartsWith(log.substr(0, log.find("  INFO")) + "  INFO   corvane-tray  Corvane версия "));
}

TEST_F(TrayRunStartTest, AFileThatCouldNotBeKeptAsideSurvivesTheStartAndTheLogSaysSo) {
  // JSON that breaks off after the key, as a file the program cannot parse.
  std::ofstream(dir_ / CONFIG_FILE) << "{\"port\": ";
  std::ofstream(dir_ / "config.json.broken");
  // Together with the file above this takes the names .broken and .broken.2 to .broken.999, 999 in
  // all, so no name is left under which to keep the unreadable settings.
  for (int n = 2; n <= 999; ++n) std::ofstream(dir_ / ("config.json.broken." + std::to_string(n)));
  ::testing::internal::CaptureStderr();
  const TraySettings settings = load_config(dir_ / CONFIG_FILE, settings_on(1443));
  ::testing::internal::GetCapturedStderr();
  bootstrap(settings, dir_, /*packaged=*/true);
  logging::configure_root(spdlog::level::info, {});
  // Bootstrap would normally write the settings here. As no copy could be made, the user's text
  // must still be there byte for byte.
  EXPECT_EQ(read_file(dir_ / CONFIG_FILE), "{\"port\": ");
  EXPECT_THAT(read_file(dir_ / LOG_FILE), ::testing::HasSubstr("could not be kept aside"));
}

}  // namespace
}  // namespace corvane::tray
