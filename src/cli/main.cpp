#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "cli/command_line.hpp"

int main(int argc, char** argv) {
  // A write to a peer that has gone (a client, a gateway, a log pipe whose reader quit) must end
  // in an error for that write, not end the proxy. The core's own sockets never raise SIGPIPE;
  // this covers everything else the process writes to.
  std::signal(SIGPIPE, SIG_IGN);
  // Caught here so that an unexpected error still unwinds the run (which ends every thread it
  // started) and exits with a message and status 1, instead of terminating mid-run.
  try {
    return corvane::cli::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
  } catch (...) {
    std::cerr << corvane::logging::describe(std::current_exception()) << "\n";
    return 1;
  }
}
