// The status window: the proxy's state and counters, and the sections on its routes, the link
// to share and the log, in tabs that fit a small screen. It follows the proxy once a second
// while it is shown and not at all while it is closed.
#pragma once

#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tray/owned_threads.hpp"
#include "tray/status_snapshot.hpp"
#include "tray/tray_config.hpp"
#include "tray/window_size.hpp"
#include "ui/theme.hpp"

class QBoxLayout;
class QTabWidget;
class QTimer;

namespace corvane::ui {

class StateSection;

/// What the window reaches outside itself. TrayApp provides the real one.
struct StatusWindowHost {
  /// One look at the proxy. Called on the GUI thread once a second while the window is shown;
  /// it reads the counters on the proxy's loop, as the tray's status line does.
  std::function<tray::StatusSnapshot()> snapshot;
  /// Start, stop or restart the proxy with the run's settings on a worker; each returns at once.
  std::function<void()> start_proxy;
  std::function<void()> stop_proxy;
  std::function<void()> restart_proxy;
  /// A copy of the run's settings.
  std::function<tray::TraySettings()> config;
  /// What the link describes: the running proxy's settings, else the run's.
  std::function<tray::TraySettings()> link_settings;
  /// Takes saved settings into the run's settings and puts a fresh menu on the icon.
  std::function<void(const tray::TraySettings&)> merge_config;
  /// The settings file.
  std::filesystem::path config_file;
  /// The tray's own "Open in Telegram" and "Copy proxy link".
  std::function<void()> open_in_telegram;
  std::function<void()> copy_link;
  /// The current run's log file.
  std::filesystem::path log_file;
  /// Where the window keeps its size (tray::WINDOW_SIZE_FILE); empty: nowhere.
  std::filesystem::path size_file;
  /// Owns the workers the sections start off the GUI thread; joined when the program ends.
  tray::OwnedThreads* threads = nullptr;
  /// Asked when the user closes the window; false keeps it open. Empty: it closes.
  std::function<bool()> may_close;
};

/// Where a section goes: a tab, or the row under the tabs.
enum class StatusPlace { overview, routes, share, log, footer };

/// How often the window takes a snapshot while it is shown: what a person reads as live.
inline constexpr std::chrono::milliseconds STATUS_WINDOW_INTERVAL{1000};
/// The size the window opens at the first time, before the user has sized it: wide enough for
/// every column of the routes table once a test has filled it, in either language, and well
/// within a 1366x768 screen.
inline constexpr tray::WindowExtent STATUS_WINDOW_SIZE{880, 600};
/// Smaller than this the sections no longer read well (they scroll in their tabs below it).
inline constexpr tray::WindowExtent STATUS_WINDOW_MIN{480, 360};

/// The largest size up to `wanted` whose window, with the frame a window manager adds
/// (WINDOW_FRAME_ALLOWANCE above, a few pixels at the sides), fits `available`: the free area of
/// a screen in device-independent pixels.
tray::WindowExtent fit_window_size(tray::WindowExtent wanted, tray::WindowExtent available);

/// The status window (object name "status"). Closing it hides it; its owner keeps it for the
/// next opening. GUI thread.
class StatusWindow : public QWidget {
 public:
  explicit StatusWindow(StatusWindowHost host, QWidget* parent = nullptr);
  /// Keeps the size it has, when the user changed it.
  ~StatusWindow() override;

  /// Shows the window, or brings it to the front when shown; the first time at its remembered
  /// size, fitted to the screen and centred there.
  void present();
  /// Takes one snapshot and hands it to every section; takes on the look in force when it changed.
  void refresh();

  /// Puts `section` at the end of `place` (a tab joins the bar with its first section); `follow`, when
  /// given, is handed every snapshot the window takes. A section with `stretch` above zero takes
  /// the height the tab has left. The window owns the section.
  void add_section(StatusPlace place, QWidget* section, std::function<void(const tray::StatusSnapshot&)> follow = {},
                   int stretch = 0);

  const StatusWindowHost& host() const { return host_; }
  /// The language the window's texts are in.
  const std::string& language() const { return language_; }
  StateSection* state_section() const { return state_; }
  QTabWidget* tabs() const { return tabs_; }
  /// The index in tabs() of the tab of `place`; -1 while it holds no section (and for the footer).
  int tab_index(StatusPlace place) const;
  const QTimer* refresh_timer() const { return timer_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Page {
    QWidget* tab = nullptr;  // in tabs_ once it holds a section; nothing for the footer
    QBoxLayout* layout = nullptr;
    QString title;
    bool stretched = false;  // a section takes the spare height
  };
  void build();
  void apply_look();
  void keep_size();
  Page& page(StatusPlace place);

  StatusWindowHost host_;
  std::string language_;
  QTabWidget* tabs_ = nullptr;
  std::vector<Page> pages_;  // by StatusPlace
  StateSection* state_ = nullptr;
  QTimer* timer_ = nullptr;
  std::vector<std::function<void(const tray::StatusSnapshot&)>> followers_;
  std::optional<tray::WindowExtent> kept_size_;  // read from size_file
  tray::WindowExtent opened_size_;               // given at the first present(), or last kept
  bool placed_ = false;
  Appearance applied_appearance_ = Appearance::light;
};

}  // namespace corvane::ui
