// The tray program on a real X server (Xvfb), end to end, with each tray protocol desktops use:
// XEmbed (trayer) and StatusNotifierItem with its D-Bus menu (status-notifier-watcher and
// gtk-sni-tray-standalone on the test's private session bus). The menu is driven with xdotool,
// the clipboard read with xclip, and "xdg-open" is a stub that records how it was started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_gateway.hpp"
#include "support/proxy_client.hpp"
#include "support/shell_output.hpp"
#include "support/test_world.hpp"
#include "tray/app_dir.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::capture;
using testing::ChildProcess;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;

// Not the default port: other tests of the world may be serving 1443.
constexpr int PORT = 14439;
const std::string SECRET = testing::SECRET_HEX;
const std::string LINK = "tg://proxy?server=127.0.0.1&port=" + std::to_string(PORT) + "&secret=dd" + SECRET;
// The status window's title in English.
const std::string STATUS_TITLE = "Corvane status";

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  std::string id;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// Top-level and nested windows of the program ("corvane" class) as xwininfo lists them, mapped
// or not.
std::vector<Rect> program_windows() {
  std::vector<Rect> found;
  std::istringstream tree(capture("xwininfo -root -tree"));
  static const std::regex line(
      R"((0x[0-9a-f]+) .*\("corvane" "Corvane"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
  for (std::string text; std::getline(tree, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line))
      found.push_back({std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3]), m[1]});
  }
  return found;
}

// Whether the window and all its ancestors are mapped, so that a click there reaches it.
bool viewable(const Rect& window) {
  return capture("xwininfo -id " + window.id).find("Map State: IsViewable") != std::string::npos;
}

class TrayDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "corvane-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "Corvane";
    fs::create_directories(data_);
    // The guide and the IPv6 notice have been dealt with; no release check.
    std::ofstream(data_ / FIRST_RUN_MARKER).close();
    std::ofstream(data_ / IPV6_WARN_MARKER).close();
    std::ofstream(data_ / CONFIG_FILE) << R"({"port": )" << PORT << R"(, "secret": ")" << SECRET
                                       << R"(", "check_updates": false, "language": "en"})";

    // The stub opener records its argument and environment.
    stub_dir_ = root_ / "bin";
    fs::create_directories(stub_dir_);
    opened_ = root_ / "opened.txt";
    std::ofstream(stub_dir_ / "xdg-open") << "#!/bin/sh\n{ echo \"ARG:$1\"; env; } > '" << opened_.string() << "'\n";
    fs::permissions(stub_dir_ / "xdg-open", fs::perms::owner_all);

    // The first display no server holds or has left behind (a killed server keeps its lock file).
    int display = 50;
    while (fs::exists("/tmp/.X" + std::to_string(display) + "-lock") ||
           fs::exists("/tmp/.X11-unix/X" + std::to_string(display)))
      ++display;
    display_ = ":" + std::to_string(display);
    xvfb_ = std::make_unique<ChildProcess>(
        "Xvfb", std::vector<std::string>{display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    ::setenv("DISPLAY", display_.c_str(), 1);
    // The server takes a moment to open its socket: wait for it to answer.
    ASSERT_TRUE(eventually([] { return capture("xdpyinfo >/dev/null && echo up") == "up\n"; }, 10s, "the X server"));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "display " << display_ << "; log:\n"
                << log_text() << "\nwindows:\n"
                << capture("xwininfo -root -tree");
      capture("import -window root /tmp/corvane-desktop-failure.png");
    }
    app_.reset();
    hosts_.clear();
    // Ended cleanly, the server removes its socket and lock files.
    xvfb_->send_signal(SIGTERM);
    xvfb_->wait_exit();
    xvfb_.reset();
    fs::remove_all(root_);
  }

  void start_app(const std::string& binary = CORVANE_APP_BINARY, const std::vector<std::string>& extra_env = {}) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> args{"QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + root_.string(), "LC_ALL=C.UTF-8",
                                  "LANG=C.UTF-8", "PATH=" + stub_dir_.string() + ":" + (path ? path : "/usr/bin:/bin"),
                                  // As a bundled build runs: none of these may reach the opener.
                                  "LD_LIBRARY_PATH=/opt/corvane-bundle/lib",
                                  "QT_PLUGIN_PATH=/opt/corvane-bundle/plugins"};
    args.insert(args.end(), extra_env.begin(), extra_env.end());
    args.push_back(binary);
    app_ = std::make_unique<ChildProcess>("env", args);
  }

  // A window manager: without one nothing is stacked and every box looks as if it were on top.
  void start_openbox() {
    // Its theme and configuration as installed: the test's private XDG directories have none.
    hosts_.push_back(std::make_unique<ChildProcess>(
        "env", std::vector<std::string>{"XDG_DATA_DIRS=/usr/local/share:/usr/share", "XDG_CONFIG_DIRS=/etc/xdg",
                                        "openbox", "--sm-disable"}));
    ASSERT_TRUE(eventually(
        [] { return capture("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }, 10s,
        "openbox"));
  }

  // The managed windows from the bottom of the stack to its top, and the one with the focus, as
  // the window manager tells them.
  static std::vector<std::string> stacking() {
    std::vector<std::string> ids;
    const std::string list = capture("xprop -root _NET_CLIENT_LIST_STACKING");
    static const std::regex id(R"(0x[0-9a-f]+)");
    for (std::sregex_iterator it(list.begin(), list.end(), id), end; it != end; ++it)
      ids.push_back(normal_id(it->str()));
    return ids;
  }
  static std::string active_window() {
    std::smatch m;
    const std::string line = capture("xprop -root _NET_ACTIVE_WINDOW");
    static const std::regex id(R"(0x[0-9a-f]+)");
    return std::regex_search(line, m, id) ? normal_id(m.str()) : "";
  }
  static std::string normal_id(const std::string& hex) { return std::to_string(std::stoul(hex, nullptr, 16)); }
  // The managed window whose title is `title` (or begins with it when `prefix`).
  static std::string managed_window(const std::string& title, bool prefix = false) {
    for (const std::string& id : stacking()) {
      const std::string name = capture("xprop -id " + id + " _NET_WM_NAME");
      const auto at = name.find("= \"");
      if (at == std::string::npos) continue;
      const std::string shown = name.substr(at + 3, name.rfind('"') - at - 3);
      if (prefix ? shown.rfind(title, 0) == 0 : shown == title) return id;
    }
    return "";
  }
  // The box `box` is managed, above `window` and has the focus.
  static ::testing::AssertionResult in_front_of(const std::string& box_title, const std::string& window_title,
                                                bool prefix = false) {
    std::string why;
    const bool ok = eventually(
        [&] {
          const std::string box = managed_window(box_title, prefix), window = managed_window(window_title);
          const std::vector<std::string> order = stacking();
          const auto box_at = std::find(order.begin(), order.end(), box),
                     window_at = std::find(order.begin(), order.end(), window);
          if (box.empty() || window.empty()) {
            why = "not both managed";
            return false;
          }
          if (box_at < window_at) {
            why = "the box lies under the window";
            return false;
          }
          if (active_window() != box) {
            why = "the box has no focus";
            return false;
          }
          return true;
        },
        10s, "the box in front");
    if (!ok) return ::testing::AssertionFailure() << "\"" << box_title << "\" over \"" << window_title << "\": " << why;
    return ::testing::AssertionSuccess();
  }

  void start_trayer() {
    hosts_.push_back(std::make_unique<ChildProcess>(
        "trayer", std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                           "32", "--transparent", "false"}));
  }

  void start_sni_host() {
    hosts_.push_back(std::make_unique<ChildProcess>("status-notifier-watcher", std::vector<std::string>{}));
    ASSERT_TRUE(eventually([] { return !capture(watcher_property("IsStatusNotifierHostRegistered")).empty(); }, 10s,
                           "the watcher"));
    hosts_.push_back(std::make_unique<ChildProcess>("gtk-sni-tray-standalone", std::vector<std::string>{"--top"}));
  }

  static std::string watcher_property(const std::string& name) {
    return "dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
           "org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher string:" +
           name;
  }
  static bool sni_item_registered() {
    const std::string items = capture(watcher_property("RegisteredStatusNotifierItems"));
    return items.find("string \"") != std::string::npos;
  }

  std::string log_text() { return read_text(data_ / LOG_FILE); }
  ::testing::AssertionResult logged(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return eventually([&] { return log_text().find(text) != std::string::npos; }, timeout, "log line \"" + text + "\"");
  }

  // The icon's window inside trayer's panel: small, at the top right, and mapped (a panel
  // reparents it first and maps it after).
  std::optional<Rect> xembed_icon() {
    for (const Rect& r : program_windows())
      if (r.width <= 64 && r.height <= 64 && r.y < 32 && r.x > 900 && viewable(r)) return r;
    return std::nullopt;
  }

  // The icon once the panel has laid it out: trayer maps it first and then moves it as the panel
  // takes its requested width, and a click at a place read too early misses it.
  ::testing::AssertionResult docked_icon(Rect& icon) {
    return settled_window([this] { return xembed_icon(); }, icon);
  }

  // Trayer's panel, then the program, whose icon docks in it.
  ::testing::AssertionResult app_docked_in_trayer(Rect& icon) {
    start_trayer();
    start_app();
    if (auto running = logged("Tray icon running"); !running) return running;
    if (!docked_icon(icon)) return ::testing::AssertionFailure() << "the icon not in trayer's panel";
    return ::testing::AssertionSuccess();
  }

  // Opens the menu with a right click at (x, y) and picks the `index`th item (from 1) by
  // keyboard, separators not counted.
  void pick_menu_item(int x, int y, int index) {
    auto visible_windows = [] {
      const std::string ids = capture("xdotool search --onlyvisible --name ''");
      return std::count(ids.begin(), ids.end(), '\n');
    };
    const auto before = visible_windows();
    capture("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
    EXPECT_TRUE(eventually([&] { return visible_windows() > before; }, 5s, "the menu"));
    std::this_thread::sleep_for(300ms);
    std::string keys;
    for (int i = 0; i < index; ++i) keys += " Down";
    capture("xdotool key" + keys + " Return");
  }

  // Waits for a window that `find` reports and that keeps its place and size for a moment (a
  // box is mapped first and laid out after).
  static ::testing::AssertionResult settled_window(const std::function<std::optional<Rect>()>& find, Rect& out) {
    std::optional<Rect> last;
    return eventually(
        [&] {
          const std::optional<Rect> now = find();
          const bool same = now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
                            now->height == last->height;
          last = now;
          if (same) out = *now;
          if (!same) std::this_thread::sleep_for(200ms);
          return same;
        },
        10s, "a settled window");
  }

  // Answers a box with its default button: the pointer on it gives it the keyboard (there is no
  // window manager), and Return presses the default.
  static void answer_box(const Rect& box) {
    capture("xdotool mousemove " + std::to_string(box.center_x()) + " " + std::to_string(box.center_y()));
    std::this_thread::sleep_for(200ms);
    capture("xdotool key Return");
  }

  // Whether the status window is shown (with or without a window manager).
  static bool status_window_shown() {
    return !capture("xdotool search --onlyvisible --name '^" + STATUS_TITLE + "$'").empty();
  }

  static std::optional<Rect> wide_program_window() {
    for (const Rect& r : program_windows())
      if (r.width > 200 && r.height > 60) return r;
    return std::nullopt;
  }

  ::testing::AssertionResult clipboard_holds_link() {
    return eventually([] { return capture("xclip -o -selection clipboard") == LINK; }, 5s, "the link on the clipboard");
  }

  ::testing::AssertionResult exits_within_3s_and_unlocks() {
    const auto started = std::chrono::steady_clock::now();
    const auto status = app_->wait_exit(3500ms);
    if (!status) return ::testing::AssertionFailure() << "still running 3.5 s after Exit";
    if (*status != 0) return ::testing::AssertionFailure() << "exit status " << *status;
    for (const auto& entry : fs::directory_iterator(data_))
      if (entry.path().extension() == ".lock") return ::testing::AssertionFailure() << "lock left: " << entry.path();
    return ::testing::AssertionSuccess()
           << "ended after "
           << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
           << " ms";
  }

  fs::path root_, data_, stub_dir_, opened_;
  std::string display_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::vector<std::unique_ptr<ChildProcess>> hosts_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(TrayDesktopTest, XEmbedTrayShowsTheIconItsMenuWorksAndARestartedPanelGetsItBack) {
  Rect icon;
  ASSERT_TRUE(app_docked_in_trayer(icon));

  pick_menu_item(icon.center_x(), icon.center_y(), 3);  // Copy proxy link
  EXPECT_TRUE(clipboard_holds_link());
  EXPECT_TRUE(logged("Copying link: tg://proxy?server=127.0.0.1&port=" + std::to_string(PORT) + "&secret=****"));
  EXPECT_THAT(log_text(), Not(HasSubstr(SECRET)));

  pick_menu_item(icon.center_x(), icon.center_y(), 6);  // Open log file
  ASSERT_TRUE(eventually([&] { return fs::exists(opened_) && !read_text(opened_).empty(); }, 5s, "the opener"));
  const std::string opened = read_text(opened_);
  EXPECT_THAT(opened, HasSubstr("ARG:" + (data_ / LOG_FILE).string()));
  EXPECT_THAT(opened, Not(HasSubstr("LD_LIBRARY_PATH=")));
  EXPECT_THAT(opened, Not(HasSubstr("QT_PLUGIN_PATH=")));

  // Activating the icon runs the first item: the link is copied and the box confirms it.
  // xclip stays behind to serve what it set: its output must not hold our pipe open.
  capture("xclip -selection clipboard -i /dev/null >/dev/null");
  capture("xdotool mousemove " + std::to_string(icon.center_x()) + " " + std::to_string(icon.center_y()) + " click 1");
  EXPECT_TRUE(clipboard_holds_link());
  EXPECT_TRUE(logged("Copying tg://proxy"));

  // The panel crashes and comes back: Qt docks the icon again by itself over XEmbed.
  hosts_.clear();
  ASSERT_TRUE(eventually([&] { return !xembed_icon().has_value(); }, 5s, "the icon gone with the panel"));
  start_trayer();
  ASSERT_TRUE(docked_icon(icon)) << "the icon in the new panel";

  // Exit, with the confirmation box still open.
  pick_menu_item(icon.center_x(), icon.center_y(), 7);
  EXPECT_TRUE(exits_within_3s_and_unlocks());
  EXPECT_TRUE(logged("Tray app exited", 1s));
}

TEST_F(TrayDesktopTest, SettingsFromTheMenuMoveTheProxyToANewPortOnceTheRestartIsAgreedTo) {
  constexpr int NEW_PORT = PORT + 1;
  start_trayer();
  start_app();
  ASSERT_TRUE(logged("Tray icon running"));
  ASSERT_TRUE(eventually([] { return port_open(PORT); }, 10s, "the proxy on its first port"));
  Rect icon;
  ASSERT_TRUE(docked_icon(icon)) << "the icon in trayer's panel";

  pick_menu_item(icon.center_x(), icon.center_y(), 5);  // Settings…
  auto sized = [](int width, int height) {
    return [width, height]() -> std::optional<Rect> {
      for (const Rect& r : program_windows())
        if (r.width == width && r.height == height && viewable(r)) return r;
      return std::nullopt;
    };
  };
  Rect settings;
  ASSERT_TRUE(settled_window(sized(460, 560), settings)) << "the settings window";
  // The port field (right of the host, in the second card), then Save (bottom left).
  capture("xdotool mousemove " + std::to_string(settings.x + 360) + " " + std::to_string(settings.y + 222) +
          " click 1 key ctrl+a type " + std::to_string(NEW_PORT));
  capture("xdotool mousemove " + std::to_string(settings.x + 123) + " " + std::to_string(settings.y + 527) +
          " click 1");

  // The restart question, answered with its default, yes.
  Rect question;
  ASSERT_TRUE(settled_window(
      [&]() -> std::optional<Rect> {
        for (const Rect& r : program_windows())
          if (r.width > 200 && r.height > 60 && !(r.width == 460 && r.height == 560) && viewable(r)) return r;
        return std::nullopt;
      },
      question))
      << "the restart question";
  answer_box(question);
  EXPECT_TRUE(logged("Config saved: "));
  EXPECT_THAT(log_text(), Not(HasSubstr(SECRET)));
  EXPECT_TRUE(eventually([] { return port_open(NEW_PORT); }, 10s, "the proxy on the new port"));
  EXPECT_FALSE(port_open(PORT));
  EXPECT_THAT(read_text(data_ / CONFIG_FILE), HasSubstr("\"port\": " + std::to_string(NEW_PORT)));
  EXPECT_FALSE(sized(460, 560)().has_value()) << "the window closed";

  pick_menu_item(icon.center_x(), icon.center_y(), 7);  // Exit
  EXPECT_TRUE(exits_within_3s_and_unlocks());
}

TEST_F(TrayDesktopTest, ExitAfterRestartsWithTheSettingsOpenEndsAtOnceWithoutStartingTheProxyAgain) {
  Rect icon;
  ASSERT_TRUE(app_docked_in_trayer(icon));
  pick_menu_item(icon.center_x(), icon.center_y(), 5);  // Settings…
  Rect settings;
  ASSERT_TRUE(settled_window(wide_program_window, settings)) << "the settings window";
  // Restarts follow one another, each with its pause between stop and start: at Exit some are
  // still waiting.
  for (int i = 0; i < 3; ++i) pick_menu_item(icon.center_x(), icon.center_y(), 4);  // Restart proxy
  ASSERT_TRUE(logged("Restarting proxy..."));

  pick_menu_item(icon.center_x(), icon.center_y(), 7);  // Exit
  const auto status = app_->wait_exit(1s);
  ASSERT_TRUE(status.has_value()) << "still running 1 s after Exit";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(port_open(PORT));
  for (const auto& entry : fs::directory_iterator(data_)) EXPECT_NE(entry.path().extension(), ".lock");
  const std::string log = log_text();
  const auto exit_at = log.find("User requested exit");
  ASSERT_NE(exit_at, std::string::npos);
  EXPECT_THAT(log.substr(exit_at), Not(HasSubstr("Starting proxy on"))) << "a restart outlived Exit";
  EXPECT_THAT(log.substr(exit_at), HasSubstr("Tray app exited"));
  EXPECT_THAT(log, Not(HasSubstr("ending now")));
}

TEST_F(TrayDesktopTest, FirstStartShowsTheGuideBeforeTheIcon) {
  fs::remove(data_ / FIRST_RUN_MARKER);
  start_trayer();
  start_app();
  Rect guide;
  ASSERT_TRUE(settled_window(
      [] {
        for (const Rect& r : program_windows())
          if (r.width == 520 && r.height == 480) return std::optional<Rect>(r);
        return std::optional<Rect>();
      },
      guide))
      << "the first-run guide";
  // The proxy already serves while the guide is open; the icon waits for it.
  EXPECT_TRUE(logged("Listening on"));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(xembed_icon().has_value());
  EXPECT_THAT(log_text(), Not(HasSubstr("Tray icon running")));

  // Start (at the bottom, centred) with "open Telegram now" ticked: the link is copied.
  capture("xdotool mousemove " + std::to_string(guide.center_x()) + " " + std::to_string(guide.y + 435) + " click 1");
  ASSERT_TRUE(logged("Tray icon running"));
  EXPECT_TRUE(fs::exists(data_ / FIRST_RUN_MARKER));
  EXPECT_TRUE(clipboard_holds_link());
  const std::string log = log_text();
  EXPECT_LT(log.find("Copying tg://"), std::string::npos);
  Rect icon;
  ASSERT_TRUE(docked_icon(icon)) << "the icon in trayer's panel";
  pick_menu_item(icon.center_x(), icon.center_y(), 7);
  EXPECT_TRUE(exits_within_3s_and_unlocks());
}

TEST_F(TrayDesktopTest, ASecondStartRaisesTheStatusWindowAndSaysAlreadyRunningOnlyWhenTheFirstCannotAnswer) {
  // The packaged build tells its instances apart by name; a development build takes stale locks.
  start_openbox();
  start_trayer();
  start_app(CORVANE_APP_PACKAGED_BINARY);
  ASSERT_TRUE(logged("Tray icon running"));
  auto first = std::move(app_);

  // Started again (from a launcher, a terminal): the first instance's window comes to the front
  // with the focus, and the second start ends at once without a box.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    start_app(CORVANE_APP_PACKAGED_BINARY);
    const auto status = app_->wait_exit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    ASSERT_TRUE(eventually([] { return !managed_window(STATUS_TITLE).empty(); }, 10s, "the status window"));
    EXPECT_TRUE(eventually([] { return active_window() == managed_window(STATUS_TITLE); }, 5s, "its focus"));
    EXPECT_EQ(managed_window("corvane-packaged"), "") << "no box";
    // Closed, it comes back at the next start.
    std::this_thread::sleep_for(500ms);
    capture("xdotool key Escape");
    ASSERT_TRUE(eventually([] { return managed_window(STATUS_TITLE).empty(); }, 5s, "the window closed"));
  }

  // A first instance that holds the lock but answers nothing (stopped here): the Part's box,
  // titled with the program's file name, after a short wait.
  first->send_signal(SIGSTOP);
  start_app(CORVANE_APP_PACKAGED_BINARY);
  ASSERT_TRUE(eventually([] { return !managed_window("corvane-packaged").empty(); }, 10s, "the already-running box"));
  EXPECT_THAT(capture("xprop -id " + managed_window("corvane-packaged") + " _NET_WM_NAME"),
              HasSubstr("corvane-packaged"));
  capture("xdotool windowactivate --sync " + managed_window("corvane-packaged") + " key Return");
  const auto status = app_->wait_exit(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  first->send_signal(SIGCONT);
  EXPECT_FALSE(first->wait_exit(100ms).has_value()) << "the first instance runs on";
  EXPECT_TRUE(port_open(PORT));
  EXPECT_THAT(log_text(), Not(HasSubstr("Tray app exited")));
}

TEST_F(TrayDesktopTest, StatusNotifierHostThatStartsLateAndRestartsGetsTheIcon) {
  start_app();
  std::this_thread::sleep_for(5s);
  EXPECT_THAT(log_text(), Not(HasSubstr("Tray icon running"))) << "the icon waits for a host";
  start_sni_host();
  ASSERT_TRUE(logged("Tray icon running"));
  ASSERT_TRUE(eventually(sni_item_registered, 10s, "the item registered with the watcher"));

  // The host draws the icon at the left of its bar; its menu comes from Qt over D-Bus.
  std::this_thread::sleep_for(1s);
  pick_menu_item(15, 15, 3);
  EXPECT_TRUE(clipboard_holds_link());

  // The panel crashes and comes back: the icon registers again.
  hosts_.clear();
  ASSERT_TRUE(eventually([] { return capture(watcher_property("RegisteredStatusNotifierItems")).empty(); }, 5s,
                         "the watcher gone"));
  start_sni_host();
  ASSERT_TRUE(logged("Showing the tray icon again"));
  ASSERT_TRUE(eventually(sni_item_registered, 10s, "the item registered with the new watcher"));

  std::this_thread::sleep_for(1s);
  pick_menu_item(15, 15, 7);  // Exit
  EXPECT_TRUE(exits_within_3s_and_unlocks());
}

TEST_F(TrayDesktopTest, StatusNotifierHostThatStartsAfterTheWaitStillGetsTheIcon) {
  start_app();
  ASSERT_TRUE(logged("No system tray found", 20s));
  start_sni_host();
  ASSERT_TRUE(logged("Tray icon running"));
  ASSERT_TRUE(eventually(sni_item_registered, 10s, "the item registered with the watcher"));

  // The window that stood in for the icon stays open; closed now, it asks nothing: the icon is
  // there to come back to.
  ASSERT_TRUE(eventually([] { return status_window_shown(); }, 5s, "the status window"));
  std::this_thread::sleep_for(1s);
  pick_menu_item(15, 15, 7);  // Exit
  EXPECT_TRUE(exits_within_3s_and_unlocks());
}

TEST_F(TrayDesktopTest, WithoutATrayTheStatusWindowOpensAndClosingItAsksWhetherToStopTheProxy) {
  start_openbox();
  start_app(CORVANE_APP_PACKAGED_BINARY);
  ASSERT_TRUE(logged("No system tray found", 20s));
  EXPECT_THAT(log_text(), Not(HasSubstr(SECRET)));
  ASSERT_TRUE(
      eventually([] { return active_window() == managed_window(STATUS_TITLE); }, 10s, "the status window in front"));

  // Closed, it asks; Escape keeps the proxy: the window goes and the proxy serves on.
  std::this_thread::sleep_for(500ms);  // the focus reaches the widgets a moment after the frame
  capture("xdotool key Escape");
  ASSERT_TRUE(in_front_of("Corvane", STATUS_TITLE)) << "the question";
  capture("xdotool key Escape");
  ASSERT_TRUE(eventually([] { return managed_window(STATUS_TITLE).empty(); }, 5s, "the window closed"));
  EXPECT_TRUE(managed_window("Corvane").empty());
  EXPECT_TRUE(port_open(PORT)) << "the proxy serves without a window";
  EXPECT_FALSE(app_->wait_exit(500ms).has_value());

  // As the question said: started again, the program brings its window back.
  auto first = std::move(app_);
  start_app(CORVANE_APP_PACKAGED_BINARY);
  EXPECT_EQ(app_->wait_exit(5s), 0);
  ASSERT_TRUE(eventually([] { return active_window() == managed_window(STATUS_TITLE); }, 10s, "the window back"));

  // Closed again and answered Stop (the default): the program ends as Exit ends it.
  app_ = std::move(first);
  std::this_thread::sleep_for(500ms);
  capture("xdotool key Escape");
  ASSERT_TRUE(in_front_of("Corvane", STATUS_TITLE)) << "the question";
  capture("xdotool key Return");
  EXPECT_TRUE(exits_within_3s_and_unlocks());
  EXPECT_TRUE(logged("User requested exit", 1s));
  EXPECT_TRUE(logged("Tray app exited", 1s));
}

TEST_F(TrayDesktopTest, UnderAWindowManagerBoxesOpenInFrontOfTheSettingsWindowWithTheFocus) {
  start_openbox();
  Rect icon;
  ASSERT_TRUE(app_docked_in_trayer(icon));
  pick_menu_item(icon.center_x(), icon.center_y(), 5);  // Settings…
  ASSERT_TRUE(eventually([] { return !managed_window("Corvane settings").empty(); }, 10s, "the settings window"));
  const std::string settings = managed_window("Corvane settings");

  // "Settings…" again raises the one window.
  pick_menu_item(icon.center_x(), icon.center_y(), 5);
  std::this_thread::sleep_for(1s);
  int windows = 0;
  for (const std::string& id : stacking())
    windows += capture("xprop -id " + id + " _NET_WM_NAME").find("Corvane settings") != std::string::npos;
  EXPECT_EQ(windows, 1);

  // Activating the icon while the window is open: the copy box comes in front of it; a second
  // activation raises the same box.
  capture("xclip -selection clipboard -i /dev/null >/dev/null");
  capture("xdotool mousemove " + std::to_string(icon.center_x()) + " " + std::to_string(icon.center_y()) + " click 1");
  EXPECT_TRUE(in_front_of("Corvane", "Corvane settings"));
  capture("xdotool mousemove " + std::to_string(icon.center_x()) + " " + std::to_string(icon.center_y()) + " click 1");
  std::this_thread::sleep_for(1s);
  int copy_boxes = 0;
  for (const std::string& id : stacking())
    copy_boxes += capture("xprop -id " + id + " _NET_WM_NAME").find("= \"Corvane\"") != std::string::npos;
  EXPECT_EQ(copy_boxes, 1) << "one copy box however often the icon is clicked";
  capture("xdotool key Return");
  ASSERT_TRUE(eventually([] { return managed_window("Corvane").empty(); }, 5s, "the copy box closed"));

  // The Worker's Test: a domain the test world does not know, so every DC fails; its result box
  // opens in front of the window.
  capture("xdotool windowactivate --sync " + settings);
  Rect window;
  ASSERT_TRUE(settled_window(
      [] {
        for (const Rect& r : program_windows())
          if (r.width == 460 && r.height == 560 && viewable(r)) return std::optional<Rect>(r);
        return std::optional<Rect>();
      },
      window));
  // The Worker's card lies at the bottom of the form: the wheel over the scroll bar gets there.
  capture("xdotool mousemove " + std::to_string(window.x + 434) + " " + std::to_string(window.y + 300));
  for (int notch = 0; notch < 40; ++notch) capture("xdotool click 5");
  capture("xdotool mousemove " + std::to_string(window.x + 130) + " " + std::to_string(window.y + 128) +
          " click 1 type worker.example");
  capture("xdotool mousemove " + std::to_string(window.x + 348) + " " + std::to_string(window.y + 128) + " click 1");
  EXPECT_TRUE(in_front_of("Cloudflare Worker", "Corvane settings", true));

  pick_menu_item(icon.center_x(), icon.center_y(), 7);  // Exit
  EXPECT_TRUE(exits_within_3s_and_unlocks());
}

TEST_F(TrayDesktopTest, UnderAWindowManagerAStartErrorOpensInFrontOfTheGuide) {
  fs::remove(data_ / FIRST_RUN_MARKER);
  // Another program holds the port: the proxy cannot start and says so in a box.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(PORT));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  start_openbox();
  start_trayer();
  start_app();
  EXPECT_TRUE(in_front_of("Corvane: error", "Corvane"));
  ::close(busy);
  app_->send_signal(SIGTERM);
  EXPECT_TRUE(app_->wait_exit(5s).has_value());
}

TEST_F(TrayDesktopTest, OnAScreenScaledTwiceTheSettingsWindowFitsWithItsTitleBar) {
  start_openbox();
  start_trayer();
  start_app(CORVANE_APP_BINARY, {"QT_SCALE_FACTOR=2"});
  ASSERT_TRUE(logged("Tray icon running"));
  Rect icon;
  ASSERT_TRUE(docked_icon(icon)) << "the icon in trayer's panel";
  pick_menu_item(icon.center_x(), icon.center_y(), 5);  // Settings…
  ASSERT_TRUE(eventually([] { return !managed_window("Corvane settings").empty(); }, 10s, "the settings window"));
  std::this_thread::sleep_for(1s);
  // The frame openbox drew around it, title bar included, lies on the 1024x768 screen.
  const std::string id = managed_window("Corvane settings");
  const std::string frame = capture("xprop -id " + id + " _NET_FRAME_EXTENTS");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(frame, m, std::regex(R"((\d+), (\d+), (\d+), (\d+))"))) << frame;
  const int top = std::stoi(m[3]), bottom = std::stoi(m[4]);
  const std::string info = capture("xwininfo -id " + id);
  std::smatch y, h;
  ASSERT_TRUE(std::regex_search(info, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")));
  ASSERT_TRUE(std::regex_search(info, h, std::regex(R"(Height:\s+(\d+))")));
  EXPECT_GE(std::stoi(y[1]) - top, 0) << "the title bar is on screen";
  EXPECT_LE(std::stoi(y[1]) + std::stoi(h[1]) + bottom, 768) << "Save and Cancel are on screen";
  app_->send_signal(SIGTERM);
  EXPECT_TRUE(app_->wait_exit(5s).has_value());
}

// The status window as a user meets it on each tray protocol, under a window manager: opened
// from the menu's "Status…" in the window's language and look, Test routes run against the test
// world (its gateway, a Worker and a proxied domain answer, the DCs' own addresses refuse), and a picture of
// every tab. With CORVANE_SCREENSHOTS naming a directory the pictures are kept there too
// ("status-<tab>-<language>-<look>.png"): scripts/screenshots takes the README's so.
class StatusWindowDesktopTest : public TrayDesktopTest {
 protected:
  enum class Tray { xembed, sni };

  void walk_the_window(Tray tray, const std::string& language, const std::string& look) {
    SCOPED_TRACE(language + " " + look);
    std::ofstream(data_ / CONFIG_FILE) << R"({"port": )" << PORT << R"(, "secret": ")" << SECRET
                                       << R"(", "check_updates": false, "language": ")" << language
                                       << R"(", "appearance": ")" << look << R"(", "cfproxy_user_domain": [")"
                                       << testing::CFA << R"("], "cfproxy_worker_domain": [")" << testing::WORKER_A
                                       << R"("]})";
    fs::remove(data_ / LOG_FILE);
    set_language(language);
    const std::string title = t("window.title");
    testing::FakeGateway gateway(testing::GATEWAY_ADDRESS);
    testing::FakeGateway proxied(testing::CF_PROXY_ADDRESS);
    testing::FakeGateway worker(testing::WORKER_ADDRESS);
    worker.set_default_mode(testing::GatewayMode::worker);

    // The tray host is this walk's own; the window manager stays.
    const size_t hosts = hosts_.size();
    Rect icon{};
    if (tray == Tray::xembed) {
      ASSERT_TRUE(app_docked_in_trayer(icon));
    } else {
      start_sni_host();
      start_app();
      ASSERT_TRUE(logged("Tray icon running"));
      ASSERT_TRUE(eventually(sni_item_registered, 10s, "the item registered with the watcher"));
      std::this_thread::sleep_for(1s);
      // The host's bar lies along the top; the icon is its first item.
      icon = Rect{0, 0, 30, 30, {}};
    }
    pick_menu_item(icon.center_x(), icon.center_y(), 1);  // Status…
    ASSERT_TRUE(
        eventually([&] { return active_window() == managed_window(title); }, 10s, "the status window in front"));
    const std::string window = managed_window(title);
    // Traffic for the counters, the graph and DC 2's route in use: a session to DC 2 that echoes
    // a little every few hundred milliseconds, kept open through the pictures.
    std::array<uint8_t, 16> secret{};
    for (size_t i = 0; i < secret.size(); ++i)
      secret[i] = static_cast<uint8_t>(std::stoi(SECRET.substr(2 * i, 2), nullptr, 16));
    testing::ProxyClient client(PORT, secret, 2, false);
    for (uint32_t i = 0; i < 12; ++i) {
      EXPECT_TRUE(client.echoes(16 * 1024 * (1 + i % 5), i));
      std::this_thread::sleep_for(250ms);
    }

    // The pointer off the window, so that no tooltip or hover shows in the pictures.
    capture("xdotool mousemove 1020 760");
    std::this_thread::sleep_for(1500ms);  // the graph's next tick
    take_picture(window, "overview", language, look);

    // Routes, and its Test routes button at the bottom right of the tab.
    capture("xdotool key ctrl+Tab");
    const auto geometry = capture("xwininfo -id " + window);
    auto field = [&](const std::string& name) {
      std::smatch m;
      const std::regex pattern(name + R"(:\s+(-?\d+))");
      return std::regex_search(geometry, m, pattern) ? std::stoi(m[1]) : 0;
    };
    const int right = field("Absolute upper-left X") + field("Width");
    const int bottom = field("Absolute upper-left Y") + field("Height");
    const auto fronted_before = fronted_probes(gateway);
    std::this_thread::sleep_for(500ms);
    capture("xdotool mousemove " + std::to_string(right - 30) + " " + std::to_string(bottom - 74) + " click 1");
    // The route check reached the world: its fronted try is one no session of the proxy makes.
    ASSERT_TRUE(eventually([&] { return fronted_probes(gateway) > fronted_before; }, 10s, "a fronted probe"));
    EXPECT_TRUE(proxied.wait_for_connections(1));
    EXPECT_TRUE(worker.wait_for_connections(1));
    // The last results a moment to come in.
    capture("xdotool mousemove 1020 760");
    std::this_thread::sleep_for(3s);
    take_picture(window, "routes", language, look);
    for (const char* tab : {"share", "log"}) {
      capture("xdotool key ctrl+Tab");
      std::this_thread::sleep_for(1s);
      take_picture(window, tab, language, look);
    }

    pick_menu_item(icon.center_x(), icon.center_y(), 7);  // Exit
    EXPECT_TRUE(exits_within_3s_and_unlocks());
    hosts_.resize(hosts);
  }

  static size_t fronted_probes(const testing::FakeGateway& gateway) {
    size_t n = 0;
    for (const auto& session : gateway.sessions()) n += session.sni == testing::FRONTING_SNI;
    return n;
  }

  // The managed window `id` with the frame the window manager drew around it.
  void take_picture(const std::string& id, const std::string& tab, const std::string& language,
                    const std::string& look) {
    const std::string name = "status-" + tab + "-" + language + "-" + look + ".png";
    const std::string frame = capture("xwininfo -children -id " + id + " | awk '/Parent window id/ {print $4}'");
    const fs::path shot = root_ / name;
    capture("import -window " + frame.substr(0, frame.find('\n')) + " " + shot.string());
    ASSERT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << name;
    if (const char* keep = std::getenv("CORVANE_SCREENSHOTS"); keep != nullptr && *keep != '\0')
      fs::copy_file(shot, fs::path(keep) / name, fs::copy_options::overwrite_existing);
  }
};

TEST_F(StatusWindowDesktopTest, FromTheXEmbedTrayMenuItTestsRoutesInEachLanguageAndLook) {
  start_openbox();
  walk_the_window(Tray::xembed, "en", "light");
  walk_the_window(Tray::xembed, "ru", "dark");
}

TEST_F(StatusWindowDesktopTest, FromTheStatusNotifierMenuItTestsRoutesInEachLanguageAndLook) {
  start_openbox();
  walk_the_window(Tray::sni, "en", "dark");
  walk_the_window(Tray::sni, "ru", "light");
}

}  // namespace
}  // namespace corvane::tray
