// The process's logging root: two named loggers sharing one set of handlers, the line formats,
// and the size-rotating log file.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace corvane::logging {

inline constexpr uint64_t MIN_BYTES = 32768;
inline constexpr int MIN_BACKUPS = 1;
inline constexpr const char* LOG_FMT_CONSOLE = "%H:%M:%S  %*  %v";
inline constexpr const char* LOG_FMT_FILE = "%Y-%m-%d %H:%M:%S  %*  %n  %v";

/// The proxy core's logger, "tg-mtproto-proxy". Thread-safe.
spdlog::logger& proxy();
/// The logger called `name`, made on first use with the root's handlers and level: programs
/// built on the core log under names of their own. Thread-safe; the reference stays valid.
spdlog::logger& named(const std::string& name);

/// Replaces the handlers and the level of the root, which every named logger follows. Call it
/// while no other thread logs (at start-up).
void configure_root(spdlog::level::level_enum level, std::vector<spdlog::sink_ptr> sinks);

/// Sets the level of the root and of every named logger, keeping the handlers. Any thread.
void set_level(spdlog::level::level_enum level);

/// A formatter for `pattern` that also knows "%*": the level name as DEBUG, INFO, WARNING,
/// ERROR, CRITICAL, padded to five characters.
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern);

/// A handler writing LOG_FMT_CONSOLE lines to `stream` (stderr or stdout).
spdlog::sink_ptr console_sink(FILE* stream);

/// Appends records to a file and rotates it by size: when the file is not empty and its size
/// plus the next record reaches the limit, the file becomes "<path>.1" (older copies shift up,
/// the oldest beyond the count is dropped) and a new file is started. An empty file is never
/// rotated, so a record larger than the limit still lands whole. The file and its copies are
/// created mode 0600: log lines may hold the proxy secret. A record that cannot be written is
/// reported on stderr and the next record tries again.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, uint64_t max_bytes, int backups);
  ~RotatingFileSink() override;

  uint64_t max_bytes() const { return max_bytes_; }
  int backups() const { return backups_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void open();
  void rotate();
  std::filesystem::path copy_path(int i) const;

  std::filesystem::path path_;
  uint64_t max_bytes_;
  int backups_;
  UniqueFd fd_;
};

/// The rotating handler of a log file, with LOG_FMT_FILE: limit = max(MIN_BYTES, whole part of
/// log_max_mb MiB, at most LOG_MAX_MB_MAX), copies = max(MIN_BACKUPS, whole part of backups, at
/// most LOG_BACKUPS_MAX). Opens (creates) the file now.
std::shared_ptr<RotatingFileSink> build_log_handler(const std::filesystem::path& path, double log_max_mb = 5,
                                                    double backups = 1);

/// A caught error as its kind and its message, for log lines: "system_error: Connection refused".
std::string describe(const std::exception& error);
std::string describe(const std::exception_ptr& error);

/// Text from a peer made fit for a log line: printable ASCII stays, a backslash is doubled, line
/// feed, carriage return and tab become \n, \r and \t, and every other byte (control bytes, DEL,
/// anything beyond ASCII, UTF-8 included) becomes \xNN. Only the first `limit` bytes of `text` are
/// shown; "..." follows when some were left out. The result never holds a byte a terminal acts on
/// (UTF-8 has its own controls, and direction overrides that reorder how a line reads).
std::string escaped(std::string_view text, size_t limit = SIZE_MAX);
/// How much of an upstream peer's text (a status line, a Location) a log line shows: a real one
/// is far shorter.
inline constexpr size_t MAX_PEER_TEXT_SHOWN = 200;
/// As escaped(), in single quotes, with quotes inside escaped too; "..." after the closing quote
/// when the text was cut.
std::string quoted(std::string_view text, size_t limit = SIZE_MAX);

}  // namespace corvane::logging
