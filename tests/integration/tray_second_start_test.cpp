// A second start of the tray program for the same data directory: it brings the running
// instance's status window up and ends, and says "already running" only when the first instance
// holds the lock but cannot be asked (it has no window, does not listen, or does not answer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/instance_channel.hpp"
#include "tray/instance_lock.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Not the default port: other tests of the world may be serving 1443.
constexpr int PORT = 14441;

class TraySecondStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = temp_.path() / "Corvane";
    fs::create_directories(data_);
    // The guide and the IPv6 notice have been dealt with; no release check.
    std::ofstream(data_ / FIRST_RUN_MARKER).close();
    std::ofstream(data_ / IPV6_WARN_MARKER).close();
    std::ofstream(data_ / CONFIG_FILE) << R"({"port": )" << PORT << R"(, "check_updates": false, "language": "en"})";
    set_language("en");
  }

  enum class Display { none, offscreen };

  // The packaged program (which tells its own instances apart) for this data directory, in
  // English: without a display (console mode, boxes on stderr), or on Qt's offscreen platform,
  // where no tray host ever comes.
  std::unique_ptr<ChildProcess> start(Display display) {
    std::vector<std::string> args{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"};
    if (display == Display::none) args.insert(args.end(), {"-u", "QT_QPA_PLATFORM"});
    args.insert(args.end(), {"LC_ALL=C.UTF-8", "LANG=C.UTF-8", "XDG_CONFIG_HOME=" + temp_.path().string()});
    if (display == Display::offscreen) args.push_back("QT_QPA_PLATFORM=offscreen");
    args.push_back(CORVANE_APP_PACKAGED_BINARY);
    return std::make_unique<ChildProcess>("env", args);
  }

  std::string log_text() { return try_read_file(data_ / LOG_FILE).value_or(""); }

  ::testing::AssertionResult logged(const std::string& line) {
    return eventually([&] { return log_text().find(line) != std::string::npos; }, testing::DEFAULT_WAIT,
                      "\"" + line + "\" in the log");
  }

  // Until the banner of the first instance's run is in the log.
  ::testing::AssertionResult serving() { return logged("Listening on   127.0.0.1:" + std::to_string(PORT)); }

  testing::ScopedTempDir temp_{"corvane-second-start"};
  fs::path data_;
};

TEST_F(TraySecondStartTest, ASecondStartRaisesTheRunningWindowAndEnds) {
  auto first = start(Display::offscreen);
  ASSERT_TRUE(serving());
  const fs::path lock = data_ / lock_file_name(first->pid());
  const std::string lock_content = read_file(lock);

  for (int start_again = 0; start_again < 2; ++start_again) {
    SCOPED_TRACE(start_again);
    const std::string before = log_text();
    auto second = start(Display::none);
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_EQ(second->stderr_text(), "") << "no box: the running instance shows its window";
    EXPECT_TRUE(logged("A second start asked for the status window"));
    EXPECT_GT(log_text().size(), before.size());
  }
  EXPECT_EQ(read_file(lock), lock_content) << "the first instance and its lock are left alone";
  EXPECT_THAT(log_text(), Not(HasSubstr("Tray app exited")));

  first->send_signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / INSTANCE_SOCKET_FILE))) << "the socket goes with it";
}

TEST_F(TraySecondStartTest, TheAlreadyRunningBoxComesWhenTheFirstInstanceCannotBeAsked) {
  // A first instance in console mode, which has no window, says so itself (TrayHeadlessTest).
  enum class First { lock_holder_beside_a_crashed_socket, frozen };
  for (const First kind : {First::lock_holder_beside_a_crashed_socket, First::frozen}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::unique_ptr<ChildProcess> first;
    if (kind == First::lock_holder_beside_a_crashed_socket) {
      // Holds the lock as an instance does, but listens nowhere; the socket file of an instance
      // that crashed lies where the instance would listen.
      first = std::make_unique<ChildProcess>(CORVANE_TRAY_PROBE_BINARY,
                                             std::vector<std::string>{"lock", data_.string(), "1"});
      ASSERT_TRUE(first->wait_for_line("lock taken"));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = (data_ / INSTANCE_SOCKET_FILE).string();
      path.copy(address.sun_path, path.size());
      UniqueFd left(::socket(AF_UNIX, SOCK_STREAM, 0));
      ASSERT_EQ(::bind(left.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    } else {
      first = start(Display::offscreen);
      ASSERT_TRUE(serving());
      // It listens and takes the connection, but never answers.
      first->send_signal(SIGSTOP);
    }
    const std::string lock_content = read_file(data_ / lock_file_name(first->pid()));

    const auto started = Clock::now();
    auto second = start(Display::none);
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_LT(Clock::now() - started, CHANNEL_ANSWER_WAIT + 3s);
    EXPECT_THAT(second->stderr_text(), HasSubstr(t("dialog.already_running")));
    EXPECT_EQ(read_file(data_ / lock_file_name(first->pid())), lock_content);

    if (kind == First::frozen) {
      first->send_signal(SIGCONT);
      // The question it finds once it wakes was given up on: no window for it.
      std::this_thread::sleep_for(500ms);
      EXPECT_THAT(log_text(), Not(HasSubstr("A second start asked for the status window")));
    }
    first->send_signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(), 0);
    fs::remove(data_ / LOG_FILE);
    fs::remove(data_ / INSTANCE_SOCKET_FILE);
  }
}

}  // namespace
}  // namespace corvane::tray
