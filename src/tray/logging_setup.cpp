#include "tray/logging_setup.hpp"

#include <spdlog/logger.h>

#include <cmath>
#include <system_error>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "tray/app_dir.hpp"
#include "tray/settings_schema.hpp"
#include "tray/tray_config.hpp"

namespace corvane::tray {

namespace fs = std::filesystem;

spdlog::logger& log() {
  return logging::named("corvane-tray");
}

void setup_logging(const fs::path& dir, bool verbose, double log_max_mb, bool packaged) {
  ensure_dirs(dir);
  const auto level = verbose ? spdlog::level::debug : spdlog::level::info;
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(logging::build_log_handler(dir / LOG_FILE, log_max_mb, 1));
  if (!packaged) sinks.push_back(logging::console_sink(stdout));
  logging::configure_root(level, std::move(sinks));
}

void setup_logging(bool verbose, double log_max_mb) {
  setup_logging(APP_DIR(), verbose, log_max_mb);
}

void start_run_log(const fs::path& dir, const TraySettings& settings, bool packaged) {
  const fs::path file = dir / LOG_FILE;
  std::error_code ignored;
  fs::remove(file, ignored);

  setup_logging(dir, setting::VERBOSE.get(settings), setting::LOG_MAX_MB.get(settings), packaged);

  log().info("Corvane версия {} starting", PROXY_VERSION);
  log().info("Config: {}", masked_settings(settings));
  log().info("Log file: {}", file.string());
  for (const std::string& note : take_config_load_notes()) log().warn("{}", note);
}

void start_run_log(const TraySettings& settings) {
  start_run_log(APP_DIR(), settings);
}

}  // namespace corvane::tray
