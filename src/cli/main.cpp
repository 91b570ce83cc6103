#include <csignal>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

int main(int argc, char** argv) {
  // A write to a peer that has gone (a client, a gateway, a log pipe whose reader quit) must end
  // in an error for that write, not end the proxy. The core's own sockets never raise SIGPIPE;
  // this covers everything else the process writes to.
  std::signal(SIGPIPE, SIG_IGN);
  return corvane::cli::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
}
