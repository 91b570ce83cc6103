/*
 * Gathers the facts of a diagnostics report from Qt, the environment, the run's state and the log,
 * and puts the report on the clipboard at a click. A click runs copy(), which has text_now() call
 * gather_diagnostics() and format the result, so nothing is cached between clicks. The source's
 * two callbacks may be empty, in which case their part of the facts keeps its defaults.
 */
#include "ui/diagnostics_button.hpp"

#include <QApplication>
#include <QWidget>
#include <cstdlib>

#include "tray/locale.hpp"
#include "tray/log_tail.hpp"
#include "ui/clipboard.hpp"
#include "ui/message_box.hpp"
#include "ui/tray_host.hpp"

namespace corvane::ui {

using tray::t;

std::string display_server() {
  const QString platform = QGuiApplication::platformName();
  const char* session = std::getenv("XDG_SESSION_TYPE");
  // The session type matters only for xcb: platform "xcb" with XDG_SESSION_TYPE=wayland gives "X11
  // (XWayland in a Wayland session)".
  const bool wayland_session = session != nullptr && std::string_view(session) == "wayland";
  if (platform.startsWith(QStringLiteral("wayland"))) return "Wayland";
  if (platform == QStringLiteral("xcb")) return wayland_session ? "X11 (XWayland in a Wayland session)" : "X11";
  return platform.toStdString();
}

std::string tray_protocol_in_use() {
  // Qt's XEmbed icon is a window of its own class; its StatusNotifierItem has none.
  for (const QWidget* widget : QApplication::topLevelWidgets()) {
    // A window found here decides the answer, even while a StatusNotifierItem host is registered
    // too.
    if (widget->inherits("QSystemTrayIconSys")) return "XEmbed";
  }
  if (sni_host_registered()) return "StatusNotifierItem";
  return "none (no tray host found)";
}

tray::DiagnosticsFacts gather_diagnostics(const DiagnosticsSource& source) {
  tray::DiagnosticsFacts facts;
  facts.qt_version = qVersion();
  facts.os = tray::os_description();
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  facts.desktop = desktop != nullptr ? desktop : "";
  facts.display_server = display_server();
  facts.tray_protocol = tray_protocol_in_use();
  if (source.settings) facts.settings = source.settings();
  if (source.snapshot) {
    // One snapshot serves all four facts, so they describe the same moment. The routes are moved
    // out last because address_text() still needs the snapshot whole.
    tray::StatusSnapshot snapshot = source.snapshot();
    facts.status = snapshot.status;
    facts.address = tray::address_text(snapshot);
    facts.uptime = std::chrono::duration_cast<std::chrono::seconds>(snapshot.uptime);
    facts.routes = std::move(snapshot.routes);
  }
  facts.warnings = tray::last_warning_lines(source.log_file, tray::DIAGNOSTICS_WARNING_LINES);
  return facts;
}

DiagnosticsButton::DiagnosticsButton(DiagnosticsSource source, QWidget* parent)
    : QPushButton(QString::fromStdString(t("diagnostics.copy")), parent), source_(std::move(source)) {
  setObjectName(QStringLiteral("copy_diagnostics"));
  setProperty("role", "plain");
  setCursor(Qt::PointingHandCursor);
  // As high as the window's other buttons.
  setFixedHeight(32);
  connect(this, &QPushButton::clicked, this, &DiagnosticsButton::copy);
}

std::string DiagnosticsButton::text_now() const {
  return tray::diagnostics_text(gather_diagnostics(source_));
}

void DiagnosticsButton::copy() {
  // A value returned here is the error text; the "copied" note is reached only without one.
  if (auto failure = put_on_clipboard(QString::fromStdString(text_now()))) {
    owned_msgbox(window(), BoxKind::error, t("log.copy_fail", {{"error", *failure}}), t("app.error_title"));
    return;
  }
  show_copied_note(this, QString::fromStdString(t("diagnostics.copied")));
}

}  // namespace corvane::ui
