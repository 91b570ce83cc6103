/*
 * Forks a child that runs the given function, linked to the parent by one pipe each way. The
 * constructor blocks until the child's first line, which must be "ready"; commands and answers
 * then pass as lines until `finish` closes the command pipe and reaps the child.
 */
#include "support/forked_peer.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace corvane::testing {

void write_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> read_line(FILE* from) {
  char buffer[1024];
  if (!std::fgets(buffer, sizeof buffer, from)) return std::nullopt;
  std::string line(buffer);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

ForkedPeer::ForkedPeer(const Serve& serve) {
  int down[2];
  int up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Each side closes the ends it does not use: a write end left open in the child would keep it
  // from ever seeing the end of its commands.
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // Nothing of the child may unwind into the parent's code that forked it.
    int status = 1;
    try {
      status = serve(down[0], up[1]);
    } catch (...) {
    }
    std::_Exit(status);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_child_ = down[1];
  from_child_ = ::fdopen(up[0], "r");
  auto first = read_line();
  if (!first || *first != "ready") {
    // The destructor does not run when a constructor throws, so the child is reaped here.
    finish();
    throw std::runtime_error("the peer process did not start: " + first.value_or("no answer"));
  }
}

int ForkedPeer::finish() {
  // Closing the command pipe must precede the wait, or a child still reading commands would never
  // exit.
  if (pid_ <= 0) return 0;
  ::close(to_child_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::fclose(from_child_);
  pid_ = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace corvane::testing
