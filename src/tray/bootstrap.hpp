// The start of a tray run: the settings file as the run uses it, and a fresh log.
#pragma once

#include <filesystem>

#include "build_settings.hpp"
#include "tray/tray_config.hpp"

namespace corvane::tray {

/// The start of a tray run in `dir` (APP_DIR() by default): the settings written as they are in
/// effect, then a fresh log with the three start lines (start_run_log; `packaged` as there).
/// Throws when the settings cannot be written or the log not opened.
void bootstrap(const TraySettings& settings, const std::filesystem::path& dir, bool packaged = build::IS_PACKAGED);
void bootstrap(const TraySettings& settings);

}  // namespace corvane::tray
