#include "tray/app_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/logging.hpp"
#include "tray/files.hpp"

namespace corvane::tray {

namespace fs = std::filesystem;

namespace {

// The directory is chosen before logging is set up, so its warnings go to stderr as bare text.
void early_warning(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::string describe_error(const std::error_code& error) {
  return std::string(error.category().name()) + " error " + std::to_string(error.value()) + ": " + error.message();
}

fs::path home_dir() {
  // An empty HOME counts as unset: joined with ".config" it would give a path relative to the
  // working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

// The process's own arguments after the program name; read from /proc so that the data
// directory can be fixed before main() has handed them to anyone.
std::vector<std::string> own_arguments() {
  std::string all;
  try {
    all = read_file("/proc/self/cmdline");
  } catch (const std::system_error&) {
    return {};
  }
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument ends with a NUL byte. "corvane\0--portable\0" is 19 bytes long: the first NUL is
  // at 7, the second at 18, and start = 19 ends the loop without adding an empty argument.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Copies one regular file with its content, permission bits and access and modification times.
void copy_entry(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0)
    throw fs::filesystem_error("stat", from, std::error_code(errno, std::generic_category()));
  // The mask drops the file type and keeps the permission bits: a mode of 0100600 gives 0600.
  if (::chmod(to.c_str(), info.st_mode & 07777) != 0)
    throw fs::filesystem_error("chmod", to, std::error_code(errno, std::generic_category()));
  // The times go last because writing the content gave the target a new modification time.
  const timespec times[2] = {info.st_atim, info.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw fs::filesystem_error("utimensat", to, std::error_code(errno, std::generic_category()));
}

}  // namespace

fs::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : home_dir() / ".config";
}

fs::path standard_app_dir() {
  return config_home() / APP_NAME;
}

std::optional<fs::path> program_dir(const fs::path& program) {
  if (program.empty()) return std::nullopt;
  std::error_code error;
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so a missing
  // file is not an error here.
  fs::path resolved = fs::weakly_canonical(fs::absolute(program, error), error);
  if (error || resolved.empty()) return std::nullopt;
  if (fs::is_regular_file(resolved, error)) return resolved.parent_path();
  return resolved;
}

std::optional<fs::path> exe_dir() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return program_dir(program);
}

void migrate_into_portable(const fs::path& portable_dir, const fs::path& standard_dir) {
  std::error_code error;
  fs::directory_iterator portable(portable_dir, error);
  if (error || portable != fs::directory_iterator()) return;
  if (!fs::exists(standard_dir, error)) return;

  fs::directory_iterator entries(standard_dir, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path& from = entries->path();
    const std::string name = from.filename().string();
    if (name.find(".log") != std::string::npos) continue;
    // A lock copied along would name the standard instance, and a portable copy started while
    // it runs would take itself for a second one; the instance's socket is no file to copy.
    if (name.ends_with(LOCK_FILE_SUFFIX) || name == INSTANCE_GUARD_FILE || name == INSTANCE_SOCKET_FILE) continue;
    if (is_temporary_of(name, CONFIG_FILE) || is_temporary_of(name, UPDATE_CACHE_FILE)) continue;
    std::error_code kind_error;
    if (entries->is_directory(kind_error)) continue;
    try {
      copy_entry(from, portable_dir / from.filename());
    } catch (const std::exception& failure) {
      early_warning("Portable migration: skip " + name + ": " + logging::describe(failure));
    }
  }
  if (error) early_warning("Portable migration failed: " + describe_error(error));
}

std::optional<fs::path> detect_portable(const std::optional<fs::path>& program_dir,
                                        const std::vector<std::string>& args, const fs::path& standard_dir) {
  if (!program_dir) return std::nullopt;
  const fs::path portable = *program_dir / PORTABLE_DIR_NAME;
  for (const std::string& arg : args) {
    if (arg != PORTABLE_ARG) continue;
    try {
      ensure_dirs(portable);
    } catch (const std::exception& failure) {
      early_warning("Cannot create portable dir " + portable.string() + ": " + logging::describe(failure));
      return std::nullopt;
    }
    break;
  }
  std::error_code error;
  // Reached with or without the argument, which is how an existing directory alone turns portable
  // mode on.
  if (!fs::is_directory(portable, error)) return std::nullopt;
  migrate_into_portable(portable, standard_dir);
  return portable;
}

fs::path app_dir() {
  fs::path standard = standard_app_dir();
  if (auto portable = detect_portable(exe_dir(), own_arguments(), standard)) return *portable;
  return standard;
}

const fs::path& APP_DIR() {
  // The language runs this initializer once even when several threads arrive together; the others
  // wait for it.
  static const fs::path dir = app_dir();
  return dir;
}

void ensure_dirs(const fs::path& dir) {
  std::error_code error;
  if (fs::is_directory(dir, error)) {
    // The directory holds the proxy secret (settings, log): only its owner may look inside.
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid())
      ::chmod(dir.c_str(), info.st_mode & 0700);
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) fs::create_directories(dir.parent_path());
  // The directory holds the proxy secret (settings, log): only its owner may look inside.
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(dir, error)))
    throw fs::filesystem_error("cannot create directory", dir, std::error_code(errno, std::generic_category()));
}

void ensure_dirs() {
  ensure_dirs(APP_DIR());
}

}  // namespace corvane::tray
