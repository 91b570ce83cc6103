#include "base/logging.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/settings.hpp"

namespace corvane::logging {

namespace {

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO ";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      default:
        name = "CRITICAL";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The handlers and level every named logger follows, and the loggers made so far.
struct Root {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
  // Held by pointer so that references handed out by named() survive growth of the vector.
  std::vector<std::unique_ptr<spdlog::logger>> loggers;
};

Root& root() {
  static Root instance;
  return instance;
}

}  // namespace

spdlog::logger& proxy() {
  static spdlog::logger& logger = named("tg-mtproto-proxy");
  return logger;
}

spdlog::logger& named(const std::string& name) {
  Root& r = root();
  // Held across search and insertion, so two threads asking for the same new name get one logger.
  std::lock_guard lock(r.mutex);
  for (auto& logger : r.loggers) {
    if (logger->name() == name) return *logger;
  }
  auto logger = std::make_unique<spdlog::logger>(name, r.sinks.begin(), r.sinks.end());
  logger->set_level(r.level);
  logger->flush_on(spdlog::level::trace);
  return *r.loggers.emplace_back(std::move(logger));
}

void configure_root(spdlog::level::level_enum level, std::vector<spdlog::sink_ptr> sinks) {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.level = level;
  for (auto& logger : r.loggers) {
    // The root's mutex does not cover a logger walking its sinks while it logs, hence the need for
    // quiet threads here.
    logger->sinks() = r.sinks;
    logger->set_level(level);
  }
}

void set_level(spdlog::level::level_enum level) {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& logger : r.loggers) logger->set_level(level);
}

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added first: set_pattern compiles the pattern at once.
  formatter->add_flag<LevelNameFlag>('*').set_pattern(pattern);
  return formatter;
}

spdlog::sink_ptr console_sink(FILE* stream) {
  spdlog::sink_ptr sink;
  if (stream == stdout)
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  else
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(make_formatter(LOG_FMT_CONSOLE));
  return sink;
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, uint64_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
  set_formatter_(make_formatter(LOG_FMT_FILE));
  open();
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
}

RotatingFileSink::~RotatingFileSink() = default;

void RotatingFileSink::open() {
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

std::filesystem::path RotatingFileSink::copy_path(int i) const {
  return path_.string() + "." + std::to_string(i);
}

void RotatingFileSink::rotate() {
  fd_.reset();
  std::error_code ec;
  for (int i = backups_ - 1; i >= 1; --i) {
    if (std::filesystem::exists(copy_path(i), ec)) std::filesystem::rename(copy_path(i), copy_path(i + 1), ec);
  }
  std::filesystem::rename(path_, copy_path(1), ec);
  open();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!fd_) open();
  struct stat st {};
  if (fd_ && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + line.size() >= max_bytes_) {
    rotate();
  }
  const char* data = line.data();
  size_t left = line.size();
  while (fd_ && left > 0) {
    ssize_t n = ::write(fd_.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (!fd_ || left > 0) {
    std::fprintf(stderr, "--- Logging error: cannot write to %s: %s\n", path_.c_str(), std::strerror(errno));
    fd_.reset();
  }
}

std::shared_ptr<RotatingFileSink> build_log_handler(const std::filesystem::path& path, double log_max_mb,
                                                    double backups) {
  // Held to the settings' ceilings, which also keeps an absurd size (1e30, inf) from overflowing
  // the conversion.
  double limit = std::floor(std::min(log_max_mb, LOG_MAX_MB_MAX) * 1024 * 1024);
  uint64_t max_bytes = limit > static_cast<double>(MIN_BYTES) ? static_cast<uint64_t>(limit) : MIN_BYTES;
  int copies = backups > MIN_BACKUPS
                   ? static_cast<int>(std::floor(std::min(backups, static_cast<double>(LOG_BACKUPS_MAX))))
                   : MIN_BACKUPS;
  return std::make_shared<RotatingFileSink>(path, max_bytes, copies);
}

std::string describe(const std::exception& error) {
  int status = 0;
  const char* mangled = typeid(error).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string kind = status == 0 && demangled ? demangled : mangled;
  // The demangler allocates with malloc; kind already holds its own copy.
  std::free(demangled);
  return kind + ": " + error.what();
}

std::string describe(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the stored type is recovered; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// The body of escaped() and quoted(); true when `text` was cut at `limit`.
bool append_escaped(std::string& out, std::string_view text, size_t limit, bool in_quotes) {
  const bool cut = text.size() > limit;
  // Unsigned, so that byte 0xE9 compares as above 0x7F and prints as \xe9. The limit counts input
  // bytes; the output can be four times longer.
  for (unsigned char c : text.substr(0, limit)) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == '\'' && in_quotes)
          out += "\\'";
        else if (c < 0x20 || c >= 0x7F)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return cut;
}

}  // namespace

std::string escaped(std::string_view text, size_t limit) {
  std::string out;
  if (append_escaped(out, text, limit, false)) out += "...";
  return out;
}

std::string quoted(std::string_view text, size_t limit) {
  std::string out = "'";
  const bool cut = append_escaped(out, text, limit, true);
  out += "'";
  if (cut) out += "...";
  return out;
}

}  // namespace corvane::logging
