// The tray program on a Wayland desktop without X: sway, headless, whose bar is a
// StatusNotifierItem host. sway refuses to run as root, so it runs as "nobody" with a runtime
// directory of its own; the program, wl-copy and wl-paste reach it through its socket there. A
// headless seat has no input device: corvane-virtual-pointer clicks.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/shell_output.hpp"
#include "support/test_world.hpp"
#include "tray/app_dir.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::capture;
using testing::ChildProcess;
using testing::eventually;
using testing::read_text;

constexpr int PORT = 14438;
const std::string SECRET = testing::SECRET_HEX;
const std::string LINK = "tg://proxy?server=127.0.0.1&port=" + std::to_string(PORT) + "&secret=dd" + SECRET;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The program's window in sway's tree (a box floats, so it is the only one).
std::optional<Rect> program_window(const nlohmann::json& node) {
  if (node.value("app_id", nlohmann::json()).is_string() && node["app_id"] == "corvane" && node.contains("rect")) {
    const auto& r = node["rect"];
    return Rect{r["x"], r["y"], r["width"], r["height"]};
  }
  for (const char* children : {"nodes", "floating_nodes"})
    if (node.contains(children))
      for (const auto& child : node[children])
        if (auto found = program_window(child)) return found;
  return std::nullopt;
}

class WaylandDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const passwd* nobody = ::getpwnam("nobody");
    if (capture("command -v sway").empty() || nobody == nullptr) GTEST_SKIP() << "no sway, or no user nobody";
    std::string pattern = ::testing::TempDir() + "corvane-wayland-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "Corvane";
    runtime_ = root_ / "runtime";
    fs::create_directories(data_);
    fs::create_directories(runtime_);
    std::ofstream(data_ / FIRST_RUN_MARKER).close();
    std::ofstream(data_ / IPV6_WARN_MARKER).close();
    std::ofstream(data_ / CONFIG_FILE) << R"({"port": )" << PORT << R"(, "secret": ")" << SECRET
                                       << R"(", "check_updates": false, "language": "en"})";
    // sway refuses root: as root it runs as nobody, who owns its runtime directory as a login
    // would make it.
    std::string program = "env";
    std::vector<std::string> args;
    if (::getuid() == 0) {
      ASSERT_EQ(::chown(runtime_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      program = "setpriv";
      args = {"--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "env"};
    }
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(runtime_ / "config") << "output HEADLESS-1 resolution 1024x768\n"
                                          "bar {\n  position top\n  tray_output *\n}\n";
    args.insert(args.end(),
                {"XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + runtime_.string(), "WLR_BACKENDS=headless",
                 "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway", "-c", (runtime_ / "config").string()});
    sway_ = std::make_unique<ChildProcess>(program, args, testing::ChildOptions{.own_process_group = true});
    const bool up = eventually(
        [&] {
          for (const auto& entry : fs::directory_iterator(runtime_))
            if (entry.path().filename().string().starts_with("wayland-") && entry.is_socket()) {
              socket_ = entry.path().filename().string();
              return true;
            }
          return false;
        },
        10s, "sway's socket");
    if (!up) GTEST_SKIP() << "sway cannot start here: " << sway_->tail(10);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "log:\n" << read_text(data_ / LOG_FILE) << "\ntree:\n" << capture(swaymsg("-t get_tree"));
      capture("grim /tmp/corvane-wayland-failure.png");
    }
    app_.reset();
    sway_.reset();
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("WAYLAND_DISPLAY");
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string swaymsg(const std::string& args) {
    for (const auto& entry : fs::directory_iterator(runtime_))
      if (entry.path().filename().string().starts_with("sway-ipc."))
        return "swaymsg -s '" + entry.path().string() + "' " + args;
    return "false";
  }
  std::optional<Rect> box() {
    const std::string tree = capture(swaymsg("-t get_tree"));
    if (tree.empty()) return std::nullopt;
    const auto window = program_window(nlohmann::json::parse(tree, nullptr, false));
    if (window && window->width > 200) return window;
    return std::nullopt;
  }
  static void click(int x, int y) {
    capture(std::string(CORVANE_VIRTUAL_POINTER_BINARY) + " " + std::to_string(x) + " " + std::to_string(y));
  }
  static std::string clipboard() { return capture("wl-paste --no-newline"); }
  ::testing::AssertionResult logged(const std::string& text) {
    return eventually([&] { return read_text(data_ / LOG_FILE).find(text) != std::string::npos; }, 15s,
                      "log line \"" + text + "\"");
  }

  fs::path root_, data_, runtime_;
  std::string socket_;
  std::unique_ptr<ChildProcess> sway_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(WaylandDesktopTest, AClickOnTheIconPutsTheLinkOnTheClipboardOnceCopyIsPressed) {
  app_ = std::make_unique<ChildProcess>(
      "env", std::vector<std::string>{"-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME=" + root_.string(),
                                      "LC_ALL=C.UTF-8", "LANG=C.UTF-8", CORVANE_APP_BINARY});
  ASSERT_TRUE(logged("Tray icon running"));
  // Another program copies after the program's last input event (it has had none).
  capture("wl-copy 'copied elsewhere' >/dev/null 2>&1 </dev/null");
  ASSERT_TRUE(eventually([] { return clipboard() == "copied elsewhere"; }, 5s, "the other program's copy"));

  // The icon, at the right end of sway's bar: the click reaches the program over D-Bus, without
  // an input event of its own.
  std::this_thread::sleep_for(1s);
  click(1012, 11);
  ASSERT_TRUE(logged("Copying tg://proxy"));
  Rect window;
  ASSERT_TRUE(eventually(
      [&] {
        auto found = box();
        if (found) window = *found;
        return found.has_value();
      },
      10s, "the box"));
  EXPECT_EQ(clipboard(), "copied elsewhere") << "nothing taken before the click on Copy";

  // Copy, left of Cancel at the bottom right of the box.
  std::this_thread::sleep_for(500ms);
  click(window.x + window.width - 151, window.y + window.height - 29);
  EXPECT_TRUE(eventually([] { return clipboard() == LINK; }, 5s, "the link on the clipboard"));

  app_->send_signal(SIGTERM);
  EXPECT_EQ(app_->wait_exit(5s), 0);
}

}  // namespace
}  // namespace corvane::tray
