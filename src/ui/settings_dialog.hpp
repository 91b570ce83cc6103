// The settings window: the form in a themed window, Save (validation, the file, the shared
// settings, the language, the menu, the restart question) and Cancel (the opening language and
// look restored).
#pragma once

#include <filesystem>
#include <functional>

#include "tray/autostart.hpp"
#include "tray/tray_config.hpp"
#include "ui/settings_cards.hpp"

namespace corvane::ui {

/// What the window reaches outside itself. TrayApp provides the real one.
struct SettingsHost {
  /// A copy of the run's settings.
  std::function<tray::TraySettings()> config;
  /// Takes saved settings into the run's settings and puts a fresh menu on the icon.
  std::function<void(const tray::TraySettings&)> merge_config;
  /// Puts a fresh menu on the icon (the language changed).
  std::function<void()> refresh_menu;
  /// Restarts the proxy with the run's settings on a thread of its own; returns at once.
  std::function<void()> restart_proxy;
  /// Whether the program starts at login, and switching it (throws when that fails).
  std::function<bool()> autostart_enabled = tray::autostart_enabled;
  std::function<void(bool)> set_autostart = [](bool on) { tray::set_autostart(on, tray::running_program()); };
  /// The settings file that Save writes.
  std::filesystem::path config_file;
  tray::TraySettings defaults = tray::DEFAULT_CONFIG();
  ConnectivityProbes probes;
};

/// Opens the settings window (object name "settings") and returns once it has closed. Without a
/// UI, an error box says so. Any thread; on the GUI thread it waits in a loop of its own.
void edit_config_dialog(const SettingsHost& host);

}  // namespace corvane::ui
