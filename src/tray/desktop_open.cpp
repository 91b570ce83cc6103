#include "tray/desktop_open.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "tray/logging_setup.hpp"

extern char** environ;

namespace corvane::tray {
namespace {

std::optional<std::string> find_in_path(const std::string& program) {
  // A name with a slash is a path already, so PATH is not searched for it.
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    // Without a further colon, substr takes all that is left. An empty entry means the current
    // directory: "/usr/bin::/bin" tries "/usr/bin", then ".", then "/bin".
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate{dir.empty() ? std::string_view(".") : dir};
    candidate.append("/").append(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool bundle_only(std::string_view entry) {
  // The whole name must match: "QT_PLUGIN_PATH=/x" is dropped, "QT_PLUGIN_PATH_OLD=/x" is kept.
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::ranges::find(BUNDLE_ONLY_VARIABLES, name) != std::end(BUNDLE_ONLY_VARIABLES);
}

// argv for `program` and `args`, pointing into `text`, which must outlive it.
std::vector<char*> argument_vector(std::vector<std::string>& text, const std::string& program,
                                   const std::vector<std::string>& args) {
  text = {program};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once `text` is complete, since growing it could move the strings they point
  // to.
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// This process's environment without BUNDLE_ONLY_VARIABLES.
std::vector<char*> cleaned_environment() {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // The strings are borrowed from environ, not copied, so the result holds only while the
    // environment is left unchanged.
    if (!bundle_only(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  return envp;
}

// In a child about to exec: the program starts as from a terminal, without the signals the tray
// blocks (it takes them on one thread) or ignores (SIGPIPE). Async-signal-safe.
void restore_default_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fallback, nullptr);
}

// In a forked child: execs `file` with its default signals and standard streams on /dev/null, or
// writes the exec's errno to `report_fd` and exits with status 127. Async-signal-safe.
[[noreturn]] void exec_opener(const std::string& file, char* const* argv, char* const* envp, int report_fd) {
  restore_default_signals();
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  ::execve(file.c_str(), argv, envp);
  const int error = errno;
  [[maybe_unused]] ssize_t written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::optional<std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  const std::optional<std::string> file = find_in_path(program);
  if (!file) return program + " was not found";

  // Everything the child needs is made before fork: after it, in a threaded process, only calls
  // that allocate nothing are safe.
  std::vector<std::string> argument_text;
  std::vector<char*> argv = argument_vector(argument_text, program, args);
  std::vector<char*> envp = cleaned_environment();

  // The exec's error comes back through a pipe that the exec closes on success.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::system_category().message(errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::system_category().message(error);
  }
  if (middle == 0) {
    // A middle process that exits at once: the opener is left to init, so nobody here reaps it.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    exec_opener(*file, argv.data(), envp.data(), report[1]);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return std::system_category().message(error);
  return std::nullopt;
}

namespace {

// What the watching middle process reports: the opener's raw wait status, or this.
constexpr int STILL_RUNNING = -1;
// How often the middle process looks whether the opener has ended.
constexpr long WATCH_STEP_NS = 20'000'000;

}  // namespace

std::optional<OpenerFailure> spawn_watched(const std::string& program, const std::vector<std::string>& args,
                                           std::chrono::milliseconds watch, std::stop_token stop) {
  const std::optional<std::string> file = find_in_path(program);
  if (!file) return OpenerFailure{program + " was not found"};
  std::vector<std::string> argument_text;
  std::vector<char*> argv = argument_vector(argument_text, program, args);
  std::vector<char*> envp = cleaned_environment();
  const long steps = std::max<long>(1, static_cast<long>(watch.count()) * 1'000'000 / WATCH_STEP_NS);

  // `report` carries the exec's error (closed by a successful exec), `verdict` the middle
  // process's word on how the opener ended.
  int report[2], verdict[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return OpenerFailure{std::system_category().message(errno)};
  if (::pipe2(verdict, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return OpenerFailure{std::system_category().message(error)};
  }
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    for (int fd : {report[0], report[1], verdict[0], verdict[1]}) ::close(fd);
    return OpenerFailure{std::system_category().message(error)};
  }
  if (middle == 0) {
    // The middle process waits for the opener a while, says how it went, and exits; an opener
    // still running is then left to init. Only async-signal-safe calls from here on.
    ::setsid();
    ::close(report[0]);
    ::close(verdict[0]);
    const pid_t opener = ::fork();
    if (opener == 0) {
      ::close(verdict[1]);
      exec_opener(*file, argv.data(), envp.data(), report[1]);
    }
    ::close(report[1]);
    int status = STILL_RUNNING;
    if (opener > 0) {
      const timespec step{0, WATCH_STEP_NS};
      for (long i = 0; i < steps; ++i) {
        int raw = 0;
        const pid_t done = ::waitpid(opener, &raw, WNOHANG);
        if (done == opener) {
          status = raw;
          break;
        }
        if (done < 0 && errno != EINTR) break;
        ::nanosleep(&step, nullptr);
      }
    }
    [[maybe_unused]] ssize_t written = ::write(verdict[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(verdict[1]);
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);

  // Waits for the verdict in short steps, so that a stop request is heard.
  int status = STILL_RUNNING;
  while (!stop.stop_requested()) {
    pollfd ready{verdict[0], POLLIN, 0};
    const int n = ::poll(&ready, 1, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    if (n > 0 && ::read(verdict[0], &status, sizeof status) != static_cast<ssize_t>(sizeof status))
      status = STILL_RUNNING;
    break;
  }
  ::close(verdict[0]);
  if (stop.stop_requested()) ::kill(middle, SIGKILL);
  int middle_status = 0;
  while (::waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) return OpenerFailure{std::system_category().message(error)};
  if (status == STILL_RUNNING) return std::nullopt;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return OpenerFailure{std::nullopt, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

std::optional<std::string> program_output(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
  constexpr size_t MAX_OUTPUT = 4096;
  const std::optional<std::string> file = find_in_path(program);
  if (!file) return std::nullopt;
  std::vector<std::string> argument_text;
  std::vector<char*> argv = argument_vector(argument_text, program, args);
  std::vector<char*> envp = cleaned_environment();

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // As from a terminal, like spawn_detached's program.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t pipe_default;
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipe_default);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, file->c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::string output;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended && output.size() < MAX_OUTPUT) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{out[0], POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buffer[512];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) ended = true;
    output.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::string tg_link_handler() {
  constexpr std::chrono::seconds QUERY_TIMEOUT{3};
  const auto answer = program_output("xdg-mime", {"query", "default", "x-scheme-handler/tg"}, QUERY_TIMEOUT);
  return answer ? std::string(trim(*answer)) : std::string();
}

bool is_plain_https_url(std::string_view url) {
  if (url.size() <= 8 || !ascii_iequals(url.substr(0, 8), "https://")) return false;
  // As unsigned char, UTF-8 bytes from 0x80 up pass; as a signed char they would be negative and
  // count as control characters.
  return std::ranges::none_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool open_https_url(const std::string& url) {
  if (!is_plain_https_url(url)) {
    log().warn("Not opening page: not an https address: {}", logging::quoted(url, logging::MAX_PEER_TEXT_SHOWN));
    return false;
  }
  if (auto error = spawn_detached(DESKTOP_OPENER, {url})) {
    log().warn("Cannot start {}: {}", DESKTOP_OPENER, *error);
    return false;
  }
  return true;
}

}  // namespace corvane::tray
