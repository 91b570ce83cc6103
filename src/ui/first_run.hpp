// The first-run guide: shown once per data directory, before the tray icon, with the proxy link
// and the values for setting Telegram up by hand.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tray/proxy_link.hpp"
#include "tray/tray_config.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {

/// Fills `window` with the guide for the proxy `link` names. Start and the window's close button both call `on_done`
/// once, with whether "open Telegram now" is ticked. The link is a link: clicking it calls `on_link`, and it wraps only
/// before an "&". Widgets tests look for: "first_run_text" (QTextBrowser), "open_now"
/// (QCheckBox), "start" (QPushButton). GUI thread.
void populate_first_run_window(ThemedWindow* window, const UiTheme& theme, const tray::ProxyLink& link,
                               std::function<void(bool open_tg)> on_done, std::function<void()> on_link = {});

/// Shows the guide when the marker ".first_run_done_mtproto" is absent from `dir`, and returns
/// once it has been closed; returns at once when it is not due. Without a UI the marker is
/// written and nothing is shown. Finishing writes the marker (a failure is logged and the guide
/// shows again next time), closes the window, releases the caller, and then, when asked to,
/// runs `open_in_telegram` on the GUI thread; the guide's link runs it too, the guide staying
/// open. Any thread; the caller waits.
void show_first_run(const tray::TraySettings& config, const std::filesystem::path& dir,
                    std::function<void()> open_in_telegram);

/// Creates the marker in `dir` (an existing one stays); false, with a warning in the log, when
/// it cannot.
bool write_first_run_marker(const std::filesystem::path& dir);

}  // namespace corvane::ui
