#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "proxy/logging.hpp"

int main(int argc, char** argv) {
  // Caught here so that an unexpected error still unwinds the run (which ends every thread it
  // started) and exits with a message and status 1, instead of terminating mid-run.
  try {
    return corvane::cli::run_command_line(std::vector<std::string>(argv + 1, argv + argc));
  } catch (...) {
    std::cerr << corvane::logging::describe(std::current_exception()) << "\n";
    return 1;
  }
}
