// Following the run's log file as it grows: only the bytes written since the last look are read,
// a rotation is followed into the new file, and every amount read or kept has a bound.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace corvane::tray {

/// The levels a log line can show, lowest first; CRITICAL counts as an error.
enum class LogLevel { debug, info, warning, error };

/// One line of the log file without its line end, with the level of the record it belongs to.
struct LogLine {
  std::string text;
  LogLevel level = LogLevel::info;
};

/// The level a record's first line names ("2027-01-04 10:20:30  WARNING  corvane-tray  ..."), or
/// nothing for any other line (the trace lines that follow a record). Pure.
std::optional<LogLevel> record_level(std::string_view line);

/// How far back from the end of the file a first look starts, and how much a later look reads at
/// most: a busy proxy writes far less between two looks, and more than this would not stay in a
/// view of LOG_VIEW_MAX_LINES lines anyway. A look that finds more skips ahead to the last part.
inline constexpr size_t LOG_TAIL_MAX_READ = 1024 * 1024;
/// The most lines one look gives, the latest: every line the log writes is longer than
/// LOG_TAIL_MAX_READ / LOG_TAIL_MAX_LINES bytes, so only a file of near-empty lines is cut.
inline constexpr size_t LOG_TAIL_MAX_LINES = 50'000;
/// The longest line kept whole; the rest of a longer one is left out and "…" marks the cut. The
/// file's own lines stay far shorter (a peer's text in them is already cut), but a hand-edited
/// settings file with long domain lists makes a long "Config:" line.
inline constexpr size_t LOG_LINE_MAX_BYTES = 8 * 1024;

/// Reads a log file from where the last read ended. Not thread-safe; one owner.
class LogTail {
 public:
  explicit LogTail(std::filesystem::path file, size_t max_read = LOG_TAIL_MAX_READ,
                   size_t max_line = LOG_LINE_MAX_BYTES);

  /// The complete lines written since the last call; on the first call, those of the last
  /// `max_read` bytes of the file. When the file was rotated (renamed to "<file>.1" and started
  /// anew), the rest of the old file comes first, then the new file from its start; a file cut
  /// short or replaced is read again from its start. A line still being written waits for its
  /// line end, except the last line of a rotated file. At most LOG_TAIL_MAX_LINES lines, the
  /// latest. Nothing, and no error, while the file is
  /// missing or unreadable.
  std::vector<LogLine> read_new();

  const std::filesystem::path& file() const { return file_; }

 private:
  void open_file();
  void drain(std::vector<LogLine>& out);
  void take(std::string_view bytes, std::vector<LogLine>& out);
  void end_line(std::vector<LogLine>& out);

  std::filesystem::path file_;
  size_t max_read_;
  size_t max_line_;
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  // The line being read: its bytes so far, whether it passed max_line_, and whether it began
  // before the part read (a skip ahead lands inside a line, which is then dropped).
  std::string partial_;
  bool partial_cut_ = false;
  bool skipping_ = false;
  LogLevel level_ = LogLevel::info;
};

/// The last `count` lines of WARNING or a higher level (with the trace lines of such records) in
/// the last LOG_TAIL_MAX_READ bytes of `file`, oldest first.
std::vector<std::string> last_warning_lines(const std::filesystem::path& file, size_t count);

/// `text` with `secret` (hex, letter case not counting) and whatever follows "secret=" up to the
/// next "&", blank or quote written as asterisks: a line that shows a link or the secret by
/// mistake still does not reveal it. A secret shorter than MIN_MASKED_SECRET is masked only
/// after "secret=" (masking a few common digits everywhere would garble the text). Pure.
std::string mask_secret(std::string_view text, std::string_view secret);
inline constexpr size_t MIN_MASKED_SECRET = 8;

}  // namespace corvane::tray
