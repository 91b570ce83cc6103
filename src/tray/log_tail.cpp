#include "tray/log_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>

#include "base/text.hpp"

namespace corvane::tray {

namespace fs = std::filesystem;

namespace {

// "2027-01-04 10:20:30" and the two blanks after it: the file format's time.
constexpr size_t TIME_FIELD = 21;

// What one pread asks for: large enough that a full read takes few calls.
constexpr size_t READ_CHUNK = 64 * 1024;

bool is_time_field(std::string_view line) {
  static constexpr std::string_view SHAPE = "dddd-dd-dd dd:dd:dd  ";
  if (line.size() < SHAPE.size()) return false;
  for (size_t i = 0; i < SHAPE.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (SHAPE[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(SHAPE[i])) return false;
  }
  return true;
}

// Drops the bytes of a UTF-8 character that a cut left incomplete at the end of `text`.
void trim_partial_utf8(std::string& text) {
  size_t lead = text.size();
  // A character has at most three continuation bytes.
  for (int back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) break;
  }
  if (lead == text.size()) return;
  const auto c = static_cast<unsigned char>(text[lead]);
  const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (text.size() - lead < length) text.resize(lead);
}

}  // namespace

std::optional<LogLevel> record_level(std::string_view line) {
  if (!is_time_field(line)) return std::nullopt;
  std::string_view rest = line.substr(TIME_FIELD);
  const std::string_view name = rest.substr(0, rest.find(' '));
  if (name == "DEBUG") return LogLevel::debug;
  if (name == "INFO") return LogLevel::info;
  if (name == "WARNING") return LogLevel::warning;
  if (name == "ERROR" || name == "CRITICAL") return LogLevel::error;
  return std::nullopt;
}

LogTail::LogTail(fs::path file, size_t max_read, size_t max_line)
    : file_(std::move(file)), max_read_(std::max<size_t>(max_read, 1)), max_line_(max_line) {}

void LogTail::open_file() {
  // Non-blocking: a pipe put where the log belongs must not hold the caller in open().
  fd_.reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd_.reset();
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  partial_.clear();
  partial_cut_ = false;
  skipping_ = false;
}

std::vector<LogLine> LogTail::read_new() {
  std::vector<LogLine> out;
  if (!fd_) open_file();
  // Two rounds at most: the old file's rest, then the new one. A second rotation before the next
  // look is found then.
  for (int round = 0; round < 2 && fd_; ++round) {
    // Looked at before the old file is read to its end: the writer has finished the old file
    // once the path names another.
    struct stat at_path {};
    const bool replaced = ::stat(file_.c_str(), &at_path) != 0 || at_path.st_dev != dev_ || at_path.st_ino != ino_;
    drain(out);
    if (!replaced) break;
    // The old file is complete, so its last line is too, line end or not.
    if (!partial_.empty() && !skipping_) end_line(out);
    open_file();
  }
  if (out.size() > LOG_TAIL_MAX_LINES)
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - LOG_TAIL_MAX_LINES));
  return out;
}

void LogTail::drain(std::vector<LogLine>& out) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return;
  const off_t size = st.st_size;
  if (size < offset_) {
    // Cut short in place: what it holds now is new.
    offset_ = 0;
    partial_.clear();
    partial_cut_ = false;
    skipping_ = false;
  }
  if (static_cast<uint64_t>(size - offset_) > max_read_) {
    offset_ = size - static_cast<off_t>(max_read_);
    partial_.clear();
    partial_cut_ = false;
    char before = '\n';
    // Unless the part read starts a line, its first line is only the end of one.
    skipping_ = ::pread(fd_.get(), &before, 1, offset_ - 1) == 1 && before != '\n';
  }
  std::string buffer(READ_CHUNK, '\0');
  while (offset_ < size) {
    const size_t want = std::min<uint64_t>(buffer.size(), static_cast<uint64_t>(size - offset_));
    const ssize_t n = ::pread(fd_.get(), buffer.data(), want, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    take(std::string_view(buffer.data(), static_cast<size_t>(n)), out);
    offset_ += n;
  }
}

void LogTail::take(std::string_view bytes, std::vector<LogLine>& out) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!skipping_) {
      const size_t room = max_line_ - std::min(max_line_, partial_.size());
      partial_.append(piece.substr(0, room));
      if (piece.size() > room) partial_cut_ = true;
    }
    if (end == std::string_view::npos) return;
    if (skipping_)
      skipping_ = false;
    else
      end_line(out);
    bytes.remove_prefix(end + 1);
  }
}

void LogTail::end_line(std::vector<LogLine>& out) {
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  if (partial_cut_) {
    trim_partial_utf8(partial_);
    partial_ += "…";
  }
  if (const auto level = record_level(partial_)) level_ = *level;
  // Dropped in halves, so a look at many short lines holds twice the bound at most.
  if (out.size() >= 2 * LOG_TAIL_MAX_LINES)
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(LOG_TAIL_MAX_LINES));
  out.push_back(LogLine{std::move(partial_), level_});
  partial_.clear();
  partial_cut_ = false;
}

std::vector<std::string> last_warning_lines(const fs::path& file, size_t count) {
  LogTail tail(file);
  std::deque<std::string> kept;
  for (LogLine& line : tail.read_new()) {
    if (line.level < LogLevel::warning) continue;
    kept.push_back(std::move(line.text));
    if (kept.size() > count) kept.pop_front();
  }
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

std::string mask_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.size() >= MIN_MASKED_SECRET) {
    const std::string haystack = ascii_lower(out);
    const std::string needle = ascii_lower(secret);
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), needle.size(), '*');
  }
  static constexpr std::string_view MARK = "secret=";
  for (size_t at = out.find(MARK); at != std::string::npos; at = out.find(MARK, at + 1)) {
    for (size_t i = at + MARK.size(); i < out.size(); ++i) {
      const char c = out[i];
      if (c == '&' || c == ' ' || c == '\t' || c == '"' || c == '\'') break;
      out[i] = '*';
    }
  }
  return out;
}

}  // namespace corvane::tray
