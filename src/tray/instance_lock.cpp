#include "tray/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/text.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"

namespace corvane::tray {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOCK_SUFFIX = LOCK_FILE_SUFFIX;
// Held with flock() while the locks are examined and our own is written.
constexpr std::string_view GUARD_FILE = INSTANCE_GUARD_FILE;
// A recorded start time this far from the process's own names another process under a reused
// id; below it, the two are the same start seen through clocks of different precision.
constexpr double START_TIME_TOLERANCE = 1.0;

std::mutex held_mutex;
std::optional<fs::path> held_path;

// The Unix time of boot with its fraction: /proc counts a process's start from boot, and
// /proc/stat's "btime" is rounded to whole seconds.
std::optional<double> boot_time() {
  timespec now{};
  timespec since_boot{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return std::nullopt;
  return (static_cast<double>(now.tv_sec) - static_cast<double>(since_boot.tv_sec)) +
         (static_cast<double>(now.tv_nsec) - static_cast<double>(since_boot.tv_nsec)) / 1e9;
}

std::optional<long long> parse_pid(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The whole text as a number, or nothing.
std::optional<double> parse_number(const std::string& text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string copy(trimmed);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

nlohmann::json read_meta(const fs::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::system_error&) {
    return nullptr;
  }
  std::string_view content = trim(text);
  if (content.empty()) return nullptr;
  // Text that is not JSON counts as a lock without a recorded start time, as an empty one does.
  nlohmann::json meta = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  return meta.is_discarded() ? nlohmann::json() : meta;
}

bool write_file(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Like every file of the data directory: 0600, whatever the umask took away.
  bool ok = ::fchmod(fd, 0600) == 0;
  ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ok;
  return ::close(fd) == 0 && ok;
}

// Holds an exclusive flock() on the guard file for its lifetime; without a guard file (a
// directory we may not write) the examination goes on unguarded.
class Guard {
 public:
  explicit Guard(const fs::path& dir) : fd_(::open((dir / GUARD_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~Guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  int fd_;
};

}  // namespace

std::optional<ProcessInfo> process_info(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ..."; the name may hold blanks and parentheses, so it ends at the
  // last ')'.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.name = stat.substr(open + 1, close - open - 1);

  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 22 of the line is the start time in clock ticks since boot; fields after the name
  // begin with field 3.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  auto ticks = parse_pid(field);
  auto boot = boot_time();
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || ticks_per_second <= 0) return std::nullopt;
  info.create_time = *boot + static_cast<double>(*ticks) / static_cast<double>(ticks_per_second);
  return info;
}

bool same_process(const nlohmann::json& meta, const ProcessInfo& process, bool packaged) {
  double recorded = 0.0;
  if (!meta.is_null()) {
    if (!meta.is_object()) return false;
    auto found = meta.find("create_time");
    if (found != meta.end()) {
      if (found->is_number()) {
        recorded = found->get<double>();
      } else if (found->is_string()) {
        auto number = parse_number(found->get<std::string>());
        if (!number) return false;
        recorded = *number;
      } else {
        return false;
      }
      if (!std::isfinite(recorded)) return false;
    }
  }
  if (recorded > 0 && std::fabs(recorded - process.create_time) > START_TIME_TOLERANCE) return false;
  if (!packaged) return false;
  return ascii_lower(process.name).find("corvane") != std::string::npos;
}

std::string lock_file_name(pid_t pid) {
  return std::to_string(pid) + std::string(LOCK_SUFFIX);
}

bool acquire_lock(const fs::path& dir, bool packaged) {
  ensure_dirs(dir);
  Guard guard(dir);
  const pid_t own_pid = ::getpid();

  std::vector<fs::path> locks;
  std::error_code error;
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(LOCK_SUFFIX)) locks.push_back(it->path());
  }

  for (const fs::path& lock : locks) {
    std::error_code ignored;
    const std::string name = lock.filename().string();
    auto pid = parse_pid(std::string_view(name).substr(0, name.size() - LOCK_SUFFIX.size()));
    // A file under our own id is no other instance: a leftover of an earlier process that had
    // this id, or ours from an earlier call.
    bool live = false;
    if (pid && *pid != own_pid && *pid <= std::numeric_limits<pid_t>::max()) {
      if (auto process = process_info(static_cast<pid_t>(*pid)))
        live = same_process(read_meta(lock), *process, packaged);
    }
    if (live) return false;
    fs::remove(lock, ignored);
  }

  const fs::path own = dir / lock_file_name(own_pid);
  bool written = false;
  if (auto self = process_info(own_pid))
    written = write_file(own, fmt::format("{{\"create_time\": {}}}", self->create_time));
  if (!written) write_file(own, "");
  std::lock_guard lock(held_mutex);
  held_path = own;
  return true;
}

bool acquire_lock() {
  return acquire_lock(APP_DIR());
}

void release_lock() {
  std::lock_guard lock(held_mutex);
  if (!held_path) return;
  std::error_code ignored;
  fs::remove(*held_path, ignored);
  held_path.reset();
}

std::optional<fs::path> lock_file_path() {
  std::lock_guard lock(held_mutex);
  return held_path;
}

}  // namespace corvane::tray
