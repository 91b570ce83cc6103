// Where the tray keeps its files: the per-user data directory, or a portable one beside the
// program, and the names of the files kept there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tray {

inline constexpr std::string_view APP_NAME = "Corvane";
inline constexpr std::string_view PORTABLE_DIR_NAME = "Corvane_data";
inline constexpr std::string_view PORTABLE_ARG = "--portable";

inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view LOG_FILE = "proxy.log";
inline constexpr std::string_view FIRST_RUN_MARKER = ".first_run_done_mtproto";
inline constexpr std::string_view IPV6_WARN_MARKER = ".ipv6_warned";
inline constexpr std::string_view UPDATE_CACHE_FILE = ".update_check_cache.json";
/// An instance's lock is "<pid>.lock" (instance_lock.hpp); every file ending so counts as one.
inline constexpr std::string_view LOCK_FILE_SUFFIX = ".lock";
/// Held with flock() while the locks are examined; its name must not end in LOCK_FILE_SUFFIX.
inline constexpr std::string_view INSTANCE_GUARD_FILE = ".instance_guard";
/// The running instance listens here for a second start (instance_channel.hpp).
inline constexpr std::string_view INSTANCE_SOCKET_FILE = ".instance.sock";

/// $XDG_CONFIG_HOME when that variable is set and not empty, else ~/.config.
std::filesystem::path config_home();
/// $XDG_CONFIG_HOME/Corvane when that variable is set and not empty, else ~/.config/Corvane
/// (the home directory from $HOME, or the password database when HOME is unset).
std::filesystem::path standard_app_dir();

/// The directory of `program` once made absolute with every link resolved (the path itself when
/// it does not name a regular file); nothing for an empty or unresolvable path.
std::optional<std::filesystem::path> program_dir(const std::filesystem::path& program);
/// program_dir() of the running executable (/proc/self/exe).
std::optional<std::filesystem::path> exe_dir();

/// The portable data directory "Corvane_data" beside the program when portable mode applies:
/// `args` holds "--portable" (the directory is then created), or the directory already exists.
/// A portable directory that exists is seeded from `standard_dir` (migrate_into_portable).
/// Nothing when `program_dir` is nothing, or the directory cannot be created: a warning on stderr
/// says why and the standard directory is used.
std::optional<std::filesystem::path> detect_portable(const std::optional<std::filesystem::path>& program_dir,
                                                     const std::vector<std::string>& args,
                                                     const std::filesystem::path& standard_dir);

/// Copies every file of `standard_dir` into `portable_dir` with its permission bits and times,
/// but only while `portable_dir` is empty. Not copied: directories, names containing ".log",
/// and what belongs to the running instance rather than to the settings: lock files, the lock
/// guard and temporaries of an unfinished save. `standard_dir` is never changed. Failures are
/// warnings on stderr.
void migrate_into_portable(const std::filesystem::path& portable_dir, const std::filesystem::path& standard_dir);

/// The data directory this process would choose now: detect_portable() with the process's own
/// arguments (/proc/self/cmdline), else standard_app_dir().
std::filesystem::path app_dir();

/// The data directory of this process, fixed by app_dir() on first use and never changed after.
/// Thread-safe.
const std::filesystem::path& APP_DIR();

/// Creates `dir` (APP_DIR() by default) with its missing parents, mode 0700 for what it creates;
/// an existing directory is fine, and is made 0700 when others may look inside (it holds the
/// secret); a failure to change it is ignored. Throws std::filesystem::filesystem_error when it
/// cannot be created. Safe from any thread.
void ensure_dirs(const std::filesystem::path& dir);
void ensure_dirs();

}  // namespace corvane::tray
