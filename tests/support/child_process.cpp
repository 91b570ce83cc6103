/*
 * Starts a program with its standard error on a pipe. A reader thread drains the pipe into text
 * and lines under one mutex, and the waiting methods sleep on a condition variable that the thread
 * notifies. How the child ended is learned separately, by wait4 on the caller's thread, and kept
 * in `wait_status_`. That field is outside the mutex, so wait_exit, send_signal and the destructor
 * belong on one thread. Once it is set the pid has been reaped and no signal goes to it any more.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the error as an argument because posix_spawnp returns its error number rather than setting
// errno.
[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, ChildOptions options)
    : own_group_(options.own_process_group) {
  // Close-on-exec keeps both ends out of other programs this process starts: a stray copy of the
  // write end would hold back the reader's end of file. The dup2 copy on the child's standard
  // error does not inherit the flag.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail(errno, "pipe2");

  // The child carries these out in the order they are added, so the pipe must be on standard error
  // before everything above it is closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // Nothing else of this process: a fake gateway's listener that the child held would go on
  // accepting after the test closed it, and its port could not be bound again.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // A shell starts background jobs with SIGINT ignored, and a test or benchmark may ignore
  // SIGPIPE: ignored signals stay ignored across exec, so they are put back for the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Group 0 means a new group numbered after the child's pid, which is why `-pid_` reaches the
  // whole group later.
  if (own_group_) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // All strings must be in place before pointers into them are taken: a later insertion could move
  // them.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int error = ::posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  // While this process held the write end open, read_stderr would never see end of file, so it is
  // closed whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    // The destructor does not run for a constructor that throws, so the read end had to be closed
    // by hand first.
    fail(error, ("posix_spawn " + program).c_str());
  }
  // The thread owns the read end from here on and closes it when it finishes.
  reader_ = std::thread([this, fd = pipe_fds[0]] { read_stderr(fd); });
}

// An empty `wait_status_` means the child is not reaped, so the pid is still its own. The join
// comes after the kill because the reader ends only when nobody holds the pipe's write end.
ChildProcess::~ChildProcess() {
  if (!wait_status_) {
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reader_.join();
}

void ChildProcess::read_stderr(int fd) {
  char buffer[4096];
  for (;;) {
    // Reads without the lock, so waiting callers are not shut out while the child is quiet.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // End of file and a read error both end the stream. A last line without a newline stays out of
    // `lines_` and shows only in `text_`.
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      break;
    }
    text_.append(buffer, static_cast<size_t>(n));
    partial_line_.append(buffer, static_cast<size_t>(n));
    // "a\nb\nc" yields the lines "a" and "b" and keeps "c" for the next read to complete.
    for (size_t end; (end = partial_line_.find('\n')) != std::string::npos; partial_line_.erase(0, end + 1))
      lines_.push_back(partial_line_.substr(0, end));
    changed_.notify_all();
  }
  ::close(fd);
}

::testing::AssertionResult ChildProcess::wait_for_line(std::string_view needle, size_t from,
                                                       std::chrono::milliseconds timeout, size_t* index) {
  std::unique_lock lock(mutex_);
  std::optional<size_t> found;
  changed_.wait_for(lock, timeout, [&] {
    // Lines are searched before `eof_` is looked at, so a match in the child's last output still
    // counts.
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) {
        found = i;
        return true;
      }
    }
    return eof_;
  });
  if (found) {
    if (index) *index = *found;
    return ::testing::AssertionSuccess() << lines_[*found];
  }
  return ::testing::AssertionFailure() << "no stderr line containing \"" << needle << "\""
                                       << (eof_ ? " before the child closed stderr" : " within the time limit")
                                       << "; stderr so far:\n"
                                       << text_;
}

std::vector<std::string> ChildProcess::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ChildProcess::tail(size_t count) {
  std::lock_guard lock(mutex_);
  std::string text;
  // With 5 lines and a count of 2 this starts at index 3; a count above the number of lines starts
  // at 0.
  for (size_t i = lines_.size() > count ? lines_.size() - count : 0; i < lines_.size(); ++i) text += lines_[i] + "\n";
  return text;
}

void ChildProcess::send_signal(int signal) {
  if (!wait_status_) ::kill(own_group_ ? -pid_ : pid_, signal);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!wait_status_) {
    int status = 0;
    rusage used{};
    // Polled with WNOHANG since wait4 has no timeout of its own; it is tried at least once, even
    // with a timeout of zero. A later call finds the status recorded and returns at once.
    pid_t done = ::wait4(pid_, &status, WNOHANG, &used);
    if (done == pid_) {
      wait_status_ = status;
      usage_ = used;
    } else if (done < 0 && errno != EINTR) {
      fail(errno, "wait4");
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!WIFEXITED(*wait_status_)) return std::nullopt;
  return WEXITSTATUS(*wait_status_);
}

std::string ChildProcess::stderr_text() {
  std::unique_lock lock(mutex_);
  // Gives up after DEFAULT_WAIT and returns what has arrived by then.
  changed_.wait_for(lock, DEFAULT_WAIT, [this] { return eof_; });
  return text_;
}

ChildProcess start_proxy(const std::vector<std::string>& args, const std::vector<std::string>& wrapper,
                         const std::string& binary) {
  if (wrapper.empty()) return ChildProcess(binary, args);
  // The wrapper {"strace", "-f"} runs strace with "-f", the binary and then `args`; pid() is then
  // the wrapper's.
  std::vector<std::string> full(wrapper.begin() + 1, wrapper.end());
  full.push_back(binary);
  full.insert(full.end(), args.begin(), args.end());
  return ChildProcess(wrapper.front(), full, {.own_process_group = true});
}

}  // namespace corvane::testing
