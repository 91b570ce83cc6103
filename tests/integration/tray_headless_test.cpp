// The tray program without a display, end to end: the first start writes the settings and the
// lock, a signal ends it cleanly, and a second instance leaves the first alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/instance_lock.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;

// Each test has its own root_, which the program receives as XDG_CONFIG_HOME, so data_ is where
// its settings, log and lock appear. The tests follow a run from outside through these files:
// serving() reads the log, and the lock's name carries the process id. Runs within one test share
// the directory, so a later one finds the settings of an earlier one.
class TrayHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    data_ = root_ / "Corvane";
  }

  // The program as a user starts it on a machine without a display, in English; `display`, when
  // given, holds settings (VAR=value) that name a display that is not there.
  std::unique_ptr<ChildProcess> start(const char* binary, const std::vector<std::string>& display = {}) {
    std::vector<std::string> args{"-u",
                                  "DISPLAY",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  "-u",
                                  "QT_QPA_PLATFORM",
                                  "-u",
                                  "XDG_RUNTIME_DIR",
                                  "LC_ALL=C.UTF-8",
                                  "LANG=C.UTF-8",
                                  "XDG_CONFIG_HOME=" + root_.string()};
    // env takes its -u options first, then the assignments, then the program. The display's
    // settings come after the removals, so a variable such as DISPLAY is first cleared and then
    // set to the given value.
    args.insert(args.end(), display.begin(), display.end());
    args.push_back(binary);
    // env replaces itself with the program and keeps the process id, which is why pid() can be
    // used to name the lock file.
    return std::make_unique<ChildProcess>("env", args);
  }

  // A log that does not exist yet reads as empty, so that polling goes on instead of ending with
  // an exception.
  std::string log_text() {
    try {
      return read_file(data_ / LOG_FILE);
    } catch (const std::system_error&) {
      return {};
    }
  }

  // Until the banner of this run is in the log: a run starts with a fresh one, so the end of an
  // earlier run is gone from it by then.
  ::testing::AssertionResult serving(ChildProcess& app) {
    return eventually(
        [&] {
          const std::string log = log_text();
          return log.find("Listening on   127.0.0.1:1443") != std::string::npos &&
                 log.find("Tray app exited") == std::string::npos;
        },
        testing::DEFAULT_WAIT, "the proxy's banner; stderr: " + app.tail(5));
  }

  testing::ScopedTempDir temp_{"corvane-headless"};
  fs::path root_;
  fs::path data_;
};

TEST_F(TrayHeadlessTest, FirstStartWritesSettingsAndLockAndASignalEndsItCleanly) {
  // SIGHUP: the terminal it was started from has been closed.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto app = start(CORVANE_APP_BINARY);
    ASSERT_TRUE(serving(*app));

    // The ordered variant keeps the keys as they stand in the file, so the list below checks their
    // order as well as their names.
    const auto settings = nlohmann::ordered_json::parse(read_file(data_ / CONFIG_FILE));
    std::vector<std::string> keys;
    for (const auto& [key, value] : settings.items()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("port", "host", "dc_ip", "verbose", "check_updates", "log_max_mb",
                                             "buf_kb", "pool_size", "cfproxy", "cfproxy_user_domain",
                                             "cfproxy_worker_domain", "ws_keepalive_interval", "secret", "language"));
    const std::string secret = settings["secret"].get<std::string>();
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(settings["language"], "en");
    const fs::path lock = data_ / lock_file_name(app->pid());
    EXPECT_TRUE(fs::exists(lock));

    const std::string log = log_text();
    EXPECT_THAT(log, ::testing::HasSubstr("Corvane версия "));
    EXPECT_THAT(log, ::testing::HasSubstr("console mode"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(secret)));

    app->send_signal(signal);
    // An exit code of 0 shows that the signal was handled; its default action would have killed
    // the process.
    EXPECT_EQ(app->wait_exit(), 0) << app->tail(10);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_THAT(log_text(), ::testing::HasSubstr("Proxy stopped"));
    EXPECT_THAT(log_text(), ::testing::HasSubstr("Tray app exited"));
  }
}

TEST_F(TrayHeadlessTest, OutputToAReaderThatHasGoneDoesNotEndIt) {
  // Standard output and error into a pipe whose reader quits at once.
  auto shell = std::make_unique<ChildProcess>(
      "sh",
      std::vector<std::string>{"-c",
                               "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_RUNTIME_DIR LC_ALL=C.UTF-8 "
                               "XDG_CONFIG_HOME='" +
                                   root_.string() + "' '" CORVANE_APP_BINARY "' 2>&1 | true"});
  ASSERT_TRUE(serving(*shell));
  // The shell's process id is not the program's, so the latter is taken from the lock file's name:
  // 1234.lock gives 1234.
  std::optional<fs::path> lock;
  for (const auto& entry : fs::directory_iterator(data_))
    if (entry.path().extension() == ".lock") lock = entry.path();
  ASSERT_TRUE(lock.has_value());
  ::kill(std::stoi(lock->stem().string()), SIGTERM);
  // The shell returns once the pipeline has ended, with the status of `true`, its last command.
  // What tells of the program's own clean end is the missing lock and the last log line.
  EXPECT_EQ(shell->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(*lock));
  EXPECT_THAT(log_text(), ::testing::HasSubstr("Tray app exited"));
}

// An X display whose server takes the connection and never answers.
class SilentXServer {
 public:
  SilentXServer() {
    // Counts up from 450 to the first number without a socket file, so a display in use on the
    // machine is not touched.
    number_ = 450;
    while (fs::exists(socket_path())) ++number_;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path().c_str());
    // Has to come before bind, which creates the socket file but not the directory for it.
    fs::create_directories("/tmp/.X11-unix");
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // There is no accept: the kernel completes connections from the queue by itself, so a client
    // gets through and then waits for an answer that never comes.
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~SilentXServer() {
    ::close(fd_);
    // Closing a Unix socket leaves its file behind, and the number would look taken to the next
    // search.
    fs::remove(socket_path());
  }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  std::string socket_path() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }
  int number_ = 0;
  int fd_ = -1;
};

TEST_F(TrayHeadlessTest, ASignalEndsAStartUpThatIsStuckAndReleasesTheLock) {
  struct Case {
    const char* stuck_on;
    bool settings_fifo;
  };
  for (const Case& c :
       {Case{"a settings file that never delivers", true}, Case{"a display that never answers", false}}) {
    SCOPED_TRACE(c.stuck_on);
    fs::remove_all(data_);
    // Declared before `app`, so the display is still there while the process is being destroyed.
    std::optional<SilentXServer> x;
    std::unique_ptr<ChildProcess> app;
    if (c.settings_fifo) {
      fs::create_directories(data_);
      // Opening a FIFO for reading blocks until someone opens it for writing, which nobody does
      // here, so the program hangs on its settings.
      ASSERT_EQ(::mkfifo((data_ / CONFIG_FILE).c_str(), 0600), 0);
      app = start(CORVANE_APP_BINARY);
      // The lock shows that the program has got as far as it can before the settings hold it up.
      EXPECT_TRUE(eventually(
          [&] {
            for (const auto& entry : fs::directory_iterator(data_))
              if (entry.path().extension() == ".lock") return true;
            return false;
          },
          testing::DEFAULT_WAIT, "the lock"));
    } else {
      x.emplace();
      app = start(CORVANE_APP_BINARY, {"DISPLAY=" + x->display()});
    }
    // Being stuck leaves no sign to wait for, so the program gets a fixed time to reach that
    // point.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app->send_signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(std::chrono::seconds(5)), 0) << app->tail(10);
    // The program may have been stopped before it made its directory, and then there is nothing to
    // look through.
    if (!fs::exists(data_)) continue;
    for (const auto& entry : fs::directory_iterator(data_)) {
      EXPECT_NE(entry.path().extension(), ".lock");
      // Nothing half-written: the settings are a whole file or not written at all.
      if (entry.path().filename() == CONFIG_FILE && entry.is_regular_file()) {
        EXPECT_NO_THROW(nlohmann::json::parse(read_file(entry.path())));
      }
    }
  }
}

TEST_F(TrayHeadlessTest, ADisplayThatCannotBeOpenedMeansConsoleMode) {
  // Qt would abort on each; the program finds out first and serves without an icon.
  int x_display = 400;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(x_display))) ++x_display;
  const fs::path runtime = root_ / "runtime";
  fs::create_directories(runtime);
  // Something by the socket's name that is not a socket.
  write_file_atomically(runtime / "wayland-file", "");
  const std::string runtime_dir = "XDG_RUNTIME_DIR=" + runtime.string();
  // The entries cover an X display without a socket, a Wayland socket that is missing or is a
  // plain file, an absolute path, a name without a runtime directory, and a platform asked for by
  // name. None may keep the proxy from serving.
  const std::vector<std::vector<std::string>> displays{
      {"DISPLAY=:" + std::to_string(x_display)},
      {runtime_dir, "WAYLAND_DISPLAY=wayland-gone"},
      {runtime_dir, "WAYLAND_DISPLAY=wayland-file"},
      {"WAYLAND_DISPLAY=" + (runtime / "wayland-gone").string()},
      {"WAYLAND_DISPLAY=wayland-0"},  // and no runtime directory to find it in
      {runtime_dir, "WAYLAND_DISPLAY=wayland-gone", "QT_QPA_PLATFORM=wayland"},
  };
  for (const auto& display : displays) {
    SCOPED_TRACE(::testing::PrintToString(display));
    auto app = start(CORVANE_APP_BINARY, display);
    ASSERT_TRUE(serving(*app));
    EXPECT_THAT(log_text(), ::testing::HasSubstr("console mode"));
    app->send_signal(SIGTERM);
    EXPECT_EQ(app->wait_exit(), 0) << app->tail(10);
    EXPECT_FALSE(fs::exists(data_ / lock_file_name(app->pid())));
  }
}

TEST_F(TrayHeadlessTest, ASecondInstanceSaysSoAndLeavesTheFirstRunning) {
  auto first = start(CORVANE_APP_PACKAGED_BINARY);
  ASSERT_TRUE(serving(*first));
  const fs::path lock = data_ / lock_file_name(first->pid());
  // Kept to show later that the second instance did not rewrite the lock of the first.
  const std::string lock_content = read_file(lock);

  auto second = start(CORVANE_APP_PACKAGED_BINARY);
  EXPECT_EQ(second->wait_exit(), 0);
  // Sets the language of the test process, so that t() returns the English text which the program
  // wrote in its own process.
  set_language("en");
  EXPECT_THAT(second->stderr_text(), ::testing::HasSubstr(t("dialog.already_running")));
  EXPECT_EQ(read_file(lock), lock_content);
  // The log is shared, so a second instance that went through a normal exit would have left this
  // line in it.
  EXPECT_THAT(log_text(), ::testing::Not(::testing::HasSubstr("Tray app exited")));

  first->send_signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace corvane::tray
