#include "tray/autostart.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "base/logging.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/logging_setup.hpp"

namespace fs = std::filesystem;

namespace corvane::tray {

namespace {

// A desktop entry's Exec argument: in double quotes, with the characters that are special
// inside them escaped, and "%" doubled (field codes are read before quoting).
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    // Doubling happens after the character itself is added: /opt/50%/app becomes "/opt/50%%/app".
    if (c == '%') quoted += '%';
  }
  return quoted + "\"";
}

}  // namespace

fs::path autostart_file() {
  return config_home() / "autostart" / "corvane.desktop";
}

std::string autostart_entry(const fs::path& program) {
  const std::string path = fs::absolute(program).string();
  // A line break would end the value and start a line of its own (a second Exec=), and the
  // other control characters have no reading a desktop entry agrees on.
  if (std::ranges::any_of(path, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    throw std::invalid_argument("the program path holds a control character: " + logging::quoted(path, 200));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvane\n"
         "Comment=Telegram proxy in the system tray\n"
         "Exec=" +
         exec_argument(path) +
         "\n"
         "Icon=corvane\n"
         "Terminal=false\n"
         "Categories=Network;\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled() {
  std::error_code ignored;
  return fs::exists(autostart_file(), ignored);
}

void set_autostart(bool on, const fs::path& program) {
  const fs::path file = autostart_file();
  if (!on) {
    std::error_code error;
    // remove() returns false without an error when the file is already gone, so switching off
    // twice succeeds.
    if (!fs::remove(file, error) && error) throw std::system_error(error, "cannot remove " + file.string());
    return;
  }
  fs::create_directories(file.parent_path());
  write_file_atomically(file, autostart_entry(program));
}

fs::path running_program() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  // The empty path stands for an unreadable link; refresh_autostart() then leaves the existing
  // entry untouched.
  return error ? fs::path() : program;
}

void refresh_autostart(const fs::path& program) {
  if (!autostart_enabled() || program.empty()) return;
  try {
    set_autostart(true, program);
  } catch (const std::exception& error) {
    // Logged rather than thrown, so a failed rewrite does not stop the caller's start.
    log().warn("Cannot update the autostart entry: {}", logging::describe(error));
  }
}

}  // namespace corvane::tray
