// One tray process per data directory: a lock file named after the owner's process id that
// records the owner's start time, so a lock left by a dead process, or by one whose id has since
// been reused, is told apart from a live instance.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "build_settings.hpp"

namespace corvane::tray {

/// What the system tells about a running process.
struct ProcessInfo {
  /// Start time in seconds since the Unix epoch, with its fraction (clock-tick precision).
  double create_time = 0;
  /// The short command name (/proc/<pid>/comm, at most 15 bytes).
  std::string name;
};

/// The process with id `pid`, read from /proc; nothing when there is none or it cannot be read.
std::optional<ProcessInfo> process_info(pid_t pid);

/// Whether `process`, found under a lock file's id, is the instance that wrote `meta` (the
/// parsed lock content; null for an empty or unreadable file). A recorded "create_time" (a
/// number, or a numeric string) above 0 that differs from the process's start time by more than
/// 1.0 s means the id was reused: false. Any other content than an object with a usable
/// "create_time" (or none) gives false. Otherwise a packaged build answers whether "corvane"
/// occurs in the lower-cased process name, and a development build answers false, so every lock
/// it finds counts as stale.
bool same_process(const nlohmann::json& meta, const ProcessInfo& process, bool packaged = build::IS_PACKAGED);

/// The name of the lock file that `pid` writes: "<pid>.lock".
std::string lock_file_name(pid_t pid);

/// Takes the lock of `dir` (APP_DIR() by default) for this process: true when this process may
/// run, false when a live instance holds it. Every "*.lock" that is not live is deleted; then
/// this process's own lock is written, {"create_time": <seconds>}, or an empty file when its
/// start time is unknown, or none when even that fails (the process still runs). Looking and
/// writing happen under an exclusive file lock on a guard file in `dir`, so of two processes
/// started together one sees the other's lock. Throws when `dir` cannot be created. Main thread,
/// before other threads start.
bool acquire_lock(const std::filesystem::path& dir, bool packaged = build::IS_PACKAGED);
bool acquire_lock();

/// Deletes the lock file this process wrote, if any; failures are ignored. Without a lock it
/// does nothing.
void release_lock();

/// The path of the lock file this process holds, if any.
std::optional<std::filesystem::path> lock_file_path();

/// Releases the lock when it goes out of scope, on every path out of the tray's run.
class ScopedLockRelease {
 public:
  ScopedLockRelease() = default;
  ~ScopedLockRelease() { release_lock(); }
  ScopedLockRelease(const ScopedLockRelease&) = delete;
  ScopedLockRelease& operator=(const ScopedLockRelease&) = delete;
};

}  // namespace corvane::tray
