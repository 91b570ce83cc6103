// Handing files and web pages to the desktop's opener, without waiting for it and without
// leaving it anything of the tray: its own session, no terminal, no descriptors, and none of
// the variables through which a bundled build finds its own libraries and plugins.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tray {

/// The desktop's opener, started with one file or address.
inline constexpr const char* DESKTOP_OPENER = "xdg-open";

/// Variables left out of a started program's environment: they point the tray's own runtime at
/// its libraries and plugins and would mislead a program of the desktop.
inline constexpr std::string_view BUNDLE_ONLY_VARIABLES[] = {"LD_LIBRARY_PATH", "QT_PLUGIN_PATH",
                                                             "QT_QPA_PLATFORM_PLUGIN_PATH"};

/// Starts `program` (looked up in PATH) with `args` in a session of its own, its standard
/// streams on /dev/null, with this process's environment minus BUNDLE_ONLY_VARIABLES. The
/// program is not a child of this process, so nothing waits for it or reaps it. Returns nothing
/// once it runs, else why it could not be started (not found, or the exec's error).
std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

/// How an opener that was watched failed.
struct OpenerFailure {
  std::optional<std::string> not_started;  // why it could not be started
  int exit_status = 0;                     // else its exit status (128 + the signal's number)
};

/// How long an opener is watched: xdg-open hands a file on within a second or two, and an
/// opener that runs the program it starts in the foreground is still going then.
inline constexpr std::chrono::milliseconds OPENER_WATCH{4000};

/// Starts `program` as spawn_detached does and watches it for up to `watch` (less when `stop`
/// is asked): nothing when it ended with status 0 or is still running then, else how it failed.
/// Blocks the caller for at most `watch`; the program is never left for this process to reap.
std::optional<OpenerFailure> spawn_watched(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds watch = OPENER_WATCH, std::stop_token stop = {});

/// The standard output (at most 4 KiB) of `program` (looked up in PATH) run with `args`, its
/// other streams on /dev/null and the environment of spawn_detached; it is killed when it takes
/// longer than `timeout`. Nothing when it cannot be started, fails or times out.
std::optional<std::string> program_output(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout);

/// The desktop file of the program registered for tg: links ("xdg-mime query default
/// x-scheme-handler/tg"), or empty when none is, or the query cannot be made.
std::string tg_link_handler();

/// Whether `url` is plainly a web page: https, and nothing in it that an opener could read as
/// more than one argument.
bool is_plain_https_url(std::string_view url);

/// Opens `url` in the default browser through DESKTOP_OPENER. Only plain https addresses are
/// opened (they may come from the network). Failures are logged; returns whether the opener
/// was started.
bool open_https_url(const std::string& url);

}  // namespace corvane::tray
