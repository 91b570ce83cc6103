// "Copy diagnostics": the button that puts tray::diagnostics_text on the clipboard, and the facts
// only the running UI knows (Qt's version, the display server, the tray protocol).
#pragma once

#include <QPushButton>
#include <filesystem>
#include <functional>
#include <string>

#include "tray/diagnostics.hpp"
#include "tray/status_snapshot.hpp"

namespace corvane::ui {

/// Where the button takes the run's state from at its click.
struct DiagnosticsSource {
  std::function<tray::TraySettings()> settings;
  std::function<tray::StatusSnapshot()> snapshot;
  std::filesystem::path log_file;
};

/// "Wayland" or "X11" from Qt's platform, with the session type when it differs (an X11 program
/// in a Wayland session); other platforms by their name. GUI thread.
std::string display_server();

/// The tray protocol the icon uses: "XEmbed" while Qt docks the icon in an X tray (its own tray
/// window exists then), else "StatusNotifierItem" while a host is registered with the watcher,
/// else that there is no tray host. GUI thread.
std::string tray_protocol_in_use();

/// Every fact of the report, read now. GUI thread.
tray::DiagnosticsFacts gather_diagnostics(const DiagnosticsSource& source);

/// A "Copy diagnostics" button: its click puts diagnostics_text(gather_diagnostics(source)) on the
/// clipboard (the click being the input event that Wayland's clipboard asks for), says so on the
/// button for a moment, or says in a box of its window why it could not. GUI thread.
class DiagnosticsButton : public QPushButton {
  Q_OBJECT
 public:
  explicit DiagnosticsButton(DiagnosticsSource source, QWidget* parent = nullptr);

  /// The text a click puts on the clipboard.
  std::string text_now() const;

 private:
  void copy();

  DiagnosticsSource source_;
};

}  // namespace corvane::ui
