#include "tray/bootstrap.hpp"

#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/logging_setup.hpp"

namespace fs = std::filesystem;

namespace corvane::tray {

void bootstrap(const TraySettings& settings, const fs::path& dir, bool packaged) {
  ensure_dirs(dir);
  // A file that failed to load and could not be kept aside stays untouched; the run goes on with
  // the settings in memory, as load_config() said.
  if (const fs::path file = dir / CONFIG_FILE; !settings_file_unkept(file)) save_config(file, settings);
  start_run_log(dir, settings, packaged);
}

void bootstrap(const TraySettings& settings) {
  bootstrap(settings, APP_DIR());
}

}  // namespace corvane::tray
