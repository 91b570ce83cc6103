// A peer in a process of its own, talked to in lines over two pipes: its end of every
// connection counts against its own open-file limit, and its threads and allocations are not
// those of the process that measures or checks the proxy.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace corvane::testing {

/// Writes `text` and a newline to `fd`, as much of it as the pipe takes.
void write_line(int fd, const std::string& text);
/// The next line from `from` without its line end; nothing at the end of the stream.
std::optional<std::string> read_line(FILE* from);

class ForkedPeer {
 public:
  /// What the child runs: commands arrive on `commands`, one a line, until the parent is done
  /// (end of the stream); answers go to `answers`, "ready" first once it serves. Its result is
  /// the child's exit status; it may also end the process itself.
  using Serve = std::function<int(int commands, int answers)>;

  /// Forks, so call it before any thread exists; returns once the child said "ready".
  explicit ForkedPeer(const Serve& serve);
  ~ForkedPeer() { finish(); }
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;

  void send(const std::string& line) { write_line(to_child_, line); }
  std::optional<std::string> read_line() { return testing::read_line(from_child_); }

  /// Ends the commands, waits for the child and gives its exit status (128 + signal when a
  /// signal ended it); 0 once finished before.
  int finish();

 private:
  pid_t pid_ = 0;
  int to_child_ = -1;
  FILE* from_child_ = nullptr;
};

}  // namespace corvane::testing
