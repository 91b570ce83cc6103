// The tray icon, its menu and the menu's actions, and the run of the tray program on a desktop.
#pragma once

#include <QImage>
#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray/embedded_proxy.hpp"
#include "tray/instance_channel.hpp"
#include "tray/tray_config.hpp"
#include "tray/update_check.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/status_window.hpp"

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace corvane::ui {

/// After the first Exit the process ends by itself this long later, whatever still runs.
inline constexpr std::chrono::milliseconds FORCE_EXIT_DELAY{3000};

/// What the tray's actions do to the world outside, replaceable in tests.
struct TrayHooks {
  /// Ends the process at once, without clean-up (a second Exit, the force-exit timer).
  std::function<void()> end_now = [] { std::_Exit(0); };
  std::chrono::milliseconds force_exit_delay = FORCE_EXIT_DELAY;
  /// Starts a program detached; why it could not be started, or nothing.
  std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)> spawn =
      tray::spawn_detached;
  /// Starts the opener of the log file and watches it (spawn_watched).
  std::function<std::optional<tray::OpenerFailure>(const std::string&, const std::vector<std::string>&,
                                                   std::stop_token)>
      open_watched = [](const std::string& program, const std::vector<std::string>& args, std::stop_token stop) {
        return tray::spawn_watched(program, args, tray::OPENER_WATCH, std::move(stop));
      };
  /// Ends the GUI thread's event loop.
  std::function<void()> quit_loop;
  /// The desktop file registered for tg: links, empty when none is.
  std::function<std::string()> tg_handler = tray::tg_link_handler;
  /// What the status line shows; the proxy's own status when empty.
  std::function<tray::ProxyStatus()> status;
  /// Whether the desktop takes a clipboard selection only along with an input event of ours
  /// (Wayland); when empty, whether Qt runs on Wayland.
  std::function<bool()> clipboard_needs_input;
};

/// Where an action on the link came from: the tray's menu or icon, which reach the program over
/// D-Bus with no input event of ours, or a click in one of our windows.
enum class ActionSource { tray, window };

/// How often the status line, the hover text and the icon follow the proxy.
inline constexpr std::chrono::milliseconds STATUS_INTERVAL{2000};

/// The tray program's face: the icon with its menu and the actions. Lives on the GUI thread;
/// the menu's actions run there.
class TrayApp : public QObject {
  Q_OBJECT
 public:
  TrayApp(tray::TraySettings config, tray::EmbeddedProxy& proxy, std::filesystem::path dir, TrayHooks hooks = {});
  /// stop_workers(), then calls off the force-exit timer.
  ~TrayApp() override;
  /// Asks the workers the actions started to stop (the log opener's watch, the settings
  /// window's connectivity tests) and waits for them and for the rest (restarts, the settings
  /// window's callers). Any thread but a worker's own.
  void stop_workers();

  /// A fresh menu from the current settings and UI language; the caller owns it.
  std::unique_ptr<QMenu> build_menu();
  /// Creates and shows the tray icon: the image of load_icon() (greyed while the proxy is not
  /// running), the hover text "app.name" over the status line, the menu of build_menu().
  /// Activating the icon runs the first item. The status follows the proxy every
  /// STATUS_INTERVAL.
  void show_icon();
  /// Brings the menu's status line, the hover text and the icon up to date, and the menu itself
  /// when the running proxy's settings changed (a restart). GUI thread.
  void refresh_status();
  /// Puts a new build_menu() on the icon (new host, port or language). Any thread; it runs on
  /// the GUI thread.
  void replace_menu();
  /// Takes saved settings into the run's settings, then replaces the menu. Any thread.
  void merge_config(const tray::TraySettings& saved);
  /// Shows the icon again: a new StatusNotifierItem watcher must be told of it.
  void reshow_icon();
  QSystemTrayIcon* tray_icon() const { return tray_icon_.get(); }
  QMenu* menu() const { return menu_.get(); }

  tray::TraySettings config() const;
  /// What the link and the menu describe: the running proxy's settings, or the run's settings
  /// while none runs (the next start takes those).
  tray::TraySettings link_settings() const;
  /// Whether saved settings wait for a restart to reach the running proxy.
  bool restart_pending() const;
  /// Any thread.
  bool exiting() const { return exiting_; }

  void on_open_in_telegram();
  /// With a program registered for tg: links, the link goes to it through the desktop's opener
  /// (Telegram then asks whether to use the proxy). Without one, or when the opener cannot be
  /// started, the link goes to the clipboard, confirmed (or the failure reported) in a box; with
  /// `wait_for_box` false the caller goes on while the box is open (start-up does, after a click
  /// in the guide).
  ///
  /// Where the clipboard needs an input event of ours (clipboard_needs_input), the tray's menu
  /// and icon bring none (they reach the program over D-Bus): the copy actions then offer the
  /// link in a box whose Copy button puts it on the clipboard, and nothing is said to be copied
  /// before that click.
  ///
  /// From a click in one of our windows (`source` window), the click is the input event the
  /// clipboard asks for: the link goes to it at once, with no box to press first.
  void open_in_telegram(bool wait_for_box, ActionSource source = ActionSource::tray);
  void on_copy_link() { copy_link(ActionSource::tray); }
  void copy_link(ActionSource source);
  void on_restart();
  /// Opens the settings window from a worker thread of the tray's own; returns at once.
  void on_edit_config();
  /// What the settings window reaches: these settings, this menu, this proxy, the settings file
  /// of this data directory.
  SettingsHost settings_host();
  /// Opens the status window, or brings it to the front; one window, kept while the tray runs
  /// (rebuilt when the language changed while it was closed). The one way the window opens: the
  /// menu's "Status…", a second start of the program, a start without a tray. GUI thread.
  void show_status_window();
  /// What the status window reaches: this proxy, these settings and actions, this data directory.
  StatusWindowHost status_window_host();
  /// Whether the status window may close. With the icon, yes; without one there is nothing to
  /// come back to, so the user is asked whether to stop the proxy: yes ends the program as Exit
  /// does, no lets the window close with the proxy running on. GUI thread.
  bool may_close_status_window();
  /// The open or closed status window; nothing before the first show_status_window().
  StatusWindow* status_window() const { return status_window_.get(); }
  /// Hands the log file to the desktop's opener on a worker; an opener that cannot start or
  /// fails says why in a box.
  void on_open_logs();
  void on_exit();

 private:
  tray::ProxyStatus current_status() const;
  /// The status line, followed by the pending restart when there is one.
  std::string menu_status_line() const;
  /// The box with the link and its Copy button; the copy happens on that click, or not at all.
  void copy_from_box(const std::string& link);

  mutable std::mutex config_mutex_;  // config_
  tray::TraySettings config_;
  tray::EmbeddedProxy& proxy_;
  std::filesystem::path dir_;
  TrayHooks hooks_;
  std::atomic<bool> exiting_{false};
  std::unique_ptr<QMenu> menu_;
  tray::TraySettings menu_settings_;  // what menu_ was built from; GUI thread
  std::unique_ptr<QSystemTrayIcon> tray_icon_;
  QImage icon_image_;
  std::optional<bool> icon_shows_running_;
  std::unique_ptr<QTimer> status_timer_;
  std::unique_ptr<StatusWindow> status_window_;  // GUI thread
  // Restarts, the settings window's callers, its connectivity tests and the log opener's watch.
  tray::OwnedThreads workers_;
  // Armed by the first Exit; last, so it still runs while the destructor waits for the workers.
  std::jthread force_exit_;
};

/// How often a run without an icon looks for a tray host that came up late: the icon follows
/// within about a second, at the cost of one bus call and one X connection.
inline constexpr std::chrono::milliseconds LATE_TRAY_POLL{1000};

/// The tray program on a desktop, once the settings are loaded and the run's log has started:
/// starts the proxy, the release check, the first-run guide, the IPv6 warning, then waits for a
/// tray host and shows the icon, and serves it until Exit or `stop` (a signal). Without a tray
/// host it opens the status window in the icon's place and runs on, showing the icon as soon as
/// a host appears, until Exit or `stop`. Stops the proxy before it returns. Main thread, with a
/// QApplication.
class TrayRun {
 public:
  /// The steps of start-up that reach beyond this process, replaceable in tests; an empty one
  /// is the real step.
  struct Steps {
    /// Starts the release check's thread (maybe_notify_update in the data directory).
    std::function<std::jthread(const tray::TraySettings&, tray::UpdatePrompt)> start_update_check;
    /// The first-run guide (show_first_run); returns once it is closed.
    std::function<void(const tray::TraySettings&, std::function<void()> open_in_telegram)> show_first_run;
    /// Starts the IPv6 warning's thread (check_ipv6_warning).
    std::function<std::jthread()> ipv6_warning;
    /// Waits for a tray host; whether the icon can be shown.
    std::function<bool()> find_tray;
    /// Whether the icon can be shown now, without waiting; asked every LATE_TRAY_POLL while the
    /// run serves without an icon, so a panel that starts after the wait still gets it.
    std::function<bool()> tray_ready;
  };

  explicit TrayRun(Steps steps = {}) : steps_(std::move(steps)) {}

  /// Asks the run to end as Exit does (first Exit). Any thread, also before run() serves.
  void stop();
  /// With `second_starts`, a second start of the program raises the status window while the run
  /// lasts.
  int run(const tray::TraySettings& config, tray::EmbeddedProxy& proxy, const std::filesystem::path& dir,
          tray::InstanceChannel* second_starts = nullptr);

 private:
  Steps steps_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace corvane::ui
