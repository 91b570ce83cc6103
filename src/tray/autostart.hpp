// Starting the tray at login: a desktop entry in the user's autostart directory, present while
// the option is on.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::tray {

/// $XDG_CONFIG_HOME/autostart/corvane.desktop (~/.config when the variable is unset).
std::filesystem::path autostart_file();

/// The entry that starts `program` in the foreground: its absolute path, quoted as desktop
/// entries quote arguments. Throws std::invalid_argument when the path holds a control
/// character (a line break would write a line of its own into the entry).
std::string autostart_entry(const std::filesystem::path& program);

/// Whether the option is on: the entry exists.
bool autostart_enabled();

/// On: writes the entry for `program` (atomically, creating the directory); off: removes it.
/// Throws std::system_error when the file cannot be written or removed, std::invalid_argument as
/// autostart_entry does (the entry on disk is then left as it was).
void set_autostart(bool on, const std::filesystem::path& program);

/// The running program (/proc/self/exe).
std::filesystem::path running_program();

/// At each start while the option is on: writes the entry again for `program`, so that a moved
/// or reinstalled program still starts. Failures are logged.
void refresh_autostart(const std::filesystem::path& program = running_program());

}  // namespace corvane::tray
