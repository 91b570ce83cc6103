// Runs a program (corvane-proxy) as a child process and watches its standard error.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace corvane::testing {

struct ChildOptions {
  /// The child leads a process group of its own, and every signal this object sends goes to the
  /// whole group: a program run under another (a profiler, strace) gets it as well as the
  /// wrapper.
  bool own_process_group = false;
};

/// A started program whose standard error is collected line by line on a thread of its own;
/// standard input is empty and standard output is discarded. The child starts as from a
/// terminal, whatever this process does with signals: none blocked, SIGINT, SIGTERM and SIGPIPE
/// at their defaults. The destructor kills the child if it still runs and reaps it.
class ChildProcess {
 public:
  /// Starts `program` (a path, or a name looked up in PATH) with `args` (without the program
  /// name); throws std::system_error when it cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Waits for a line of standard error, at index `from` or later, that contains `needle`.
  ::testing::AssertionResult wait_for_line(std::string_view needle, size_t from = 0,
                                           std::chrono::milliseconds timeout = DEFAULT_WAIT, size_t* index = nullptr);
  /// The complete lines of standard error so far.
  std::vector<std::string> lines();
  /// The last `count` of them, one per line, for failure messages.
  std::string tail(size_t count);
  pid_t pid() const { return pid_; }

  void send_signal(int signal);
  /// Waits for the child to end; its exit status, or nothing when it has not exited normally
  /// (still running after `timeout`, or killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = DEFAULT_WAIT);
  /// Everything written to standard error, once the child has ended and the pipe is drained.
  std::string stderr_text();
  /// What the child used (CPU time, page faults, ...) over its whole life, once wait_exit has
  /// seen it end; nothing before.
  const std::optional<rusage>& usage() const { return usage_; }

 private:
  void read_stderr(int fd);

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> wait_status_;
  std::optional<rusage> usage_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::string partial_line_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

/// Starts `binary` (by default the corvane-proxy of this build), under `wrapper` (a command and
/// its arguments that run the program given after them, such as prlimit or a profiler) when
/// one is given; a wrapped proxy leads a process group of its own.
ChildProcess start_proxy(const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {},
                         const std::string& binary = CORVANE_PROXY_BINARY);

}  // namespace corvane::testing
