// The tray process's logging: the log file with one rotated copy, the console in a development
// build, and the lines that open every run.
#pragma once

#include <filesystem>

#include "build_settings.hpp"
#include "tray/tray_config.hpp"

namespace spdlog {
class logger;
}

namespace corvane::tray {

/// The tray's own logger, "corvane-tray".
spdlog::logger& log();

/// Installs the handlers of the logging root: the rotating file "proxy.log" in `dir` (limit from
/// `log_max_mb`, one rotated copy) and, in a development build, standard output with the console
/// format. Level DEBUG when `verbose`, else INFO. Throws when `dir` cannot be created or the file
/// cannot be opened. Call once per run, before other threads log.
void setup_logging(const std::filesystem::path& dir, bool verbose = false, double log_max_mb = 5,
                   bool packaged = build::IS_PACKAGED);
void setup_logging(bool verbose = false, double log_max_mb = 5);

/// Starts the log of a run in `dir` (APP_DIR() by default): deletes the previous "proxy.log"
/// (its rotated copy stays), sets up logging from the settings' "verbose" and "log_max_mb", and
/// writes "Corvane версия <version> starting", "Config: <settings with the secret masked>" and
/// "Log file: <path>".
void start_run_log(const std::filesystem::path& dir, const TraySettings& settings, bool packaged = build::IS_PACKAGED);
void start_run_log(const TraySettings& settings);

}  // namespace corvane::tray
