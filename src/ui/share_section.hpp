// The window's Share section: the proxy link with Copy and Open in Telegram, its QR code for a
// phone's camera, and the switch that lets devices on this network use the proxy.
#pragma once

#include <QFrame>
#include <filesystem>
#include <functional>
#include <string>

#include "tray/tray_config.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane::ui {

class QrCodeView;

/// What the section reaches outside itself. TrayApp provides the real one.
struct ShareHost {
  /// A copy of the run's settings (what the next start takes).
  std::function<tray::TraySettings()> config;
  /// What the link describes: the running proxy's settings, or the run's while none runs.
  std::function<tray::TraySettings()> link_settings;
  /// Takes saved settings into the run's settings and puts a fresh menu on the icon.
  std::function<void(const tray::TraySettings&)> merge_config;
  /// Restarts the proxy with the run's settings on a thread of its own; returns at once.
  std::function<void()> restart_proxy;
  /// The tray's own Copy and Open in Telegram actions (they know the desktop's clipboard rules).
  std::function<void()> copy_link;
  std::function<void()> open_in_telegram;
  /// The settings file the switch writes.
  std::filesystem::path config_file;
  /// The address a link names for a listen host: for 0.0.0.0, this computer's address on its
  /// network (get_link_host).
  std::function<std::string(const std::string&)> link_host;
};

/// The listen host that lets every device on this computer's networks reach the proxy.
inline constexpr const char* ALL_NETWORKS_HOST = "0.0.0.0";

/// The section (object name "share"). Children by object name, for tests: "share_link",
/// "share_copy", "share_open", "share_qr", "share_hint", "share_lan", "share_note". GUI thread.
///
/// The switch shows whether the run's settings listen on ALL_NETWORKS_HOST. Turning it on asks
/// first, in a warning box that belongs to the window; once confirmed, "host" becomes
/// ALL_NETWORKS_HOST and "lan_previous_host" the host it replaces, both saved to the settings
/// file, and the proxy restarts. Turning it off saves and restarts with "lan_previous_host"
/// again. A declined box or a save that fails leaves settings, file and proxy as they were.
class ShareSection : public QFrame {
 public:
  explicit ShareSection(ShareHost host, QWidget* parent = nullptr);

  /// Brings the link, the QR code, the switch and the note up to date with the host's
  /// settings; cheap when nothing changed. The window calls it on each refresh.
  void refresh();

 private:
  void on_switch(bool on);
  /// Saves `changes` over the run's settings, takes them into the run and restarts the proxy;
  /// false (after an error box) when the file could not be written.
  bool apply(const tray::TraySettings& changes);

  ShareHost host_;
  QLineEdit* link_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* open_ = nullptr;
  QrCodeView* qr_ = nullptr;
  QLabel* hint_ = nullptr;
  QCheckBox* lan_ = nullptr;
  QLabel* note_ = nullptr;
  bool asking_ = false;  // the switch's box is open: the switch shows the click, not the settings
};

}  // namespace corvane::ui
