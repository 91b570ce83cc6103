// The command line of corvane-proxy: options, validation, and what they set.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "service/route_probe.hpp"

namespace corvane::cli {

/// Where and how to log, as the options asked.
struct LogOptions {
  bool verbose = false;
  std::string log_file;
  double log_max_mb = 5;
  int log_backups = 1;
};

/// The outcome of reading a command line: either settings to run with, or a finished answer
/// (help, a usage error, a bad value) with its exit status and the text for each stream.
struct CommandLine {
  std::optional<ProxySettings> config;
  LogOptions log;
  /// --check: probe the routes to each configured DC and exit, instead of serving.
  bool check = false;
  int exit_status = 0;
  std::string out;
  std::string err;
};

/// Reads the options. Usage errors give status 2 with the usage on `err`; a bad --dc-ip or secret
/// gives status 1 with the bare message. `base` supplies what the options do not set.
CommandLine parse_command_line(const std::vector<std::string>& args, const ProxySettings& base = ProxySettings{});

/// Probes every route to each DC of `config` (route_check), prints the table to `out` and a
/// closing line; 0 when every DC has a working route, else 1.
int run_route_check(const ProxySettings& config, std::ostream& out, const ProbeLimits& limits = {});

/// Runs corvane-proxy with the given arguments (without the program name) until it is
/// interrupted; returns the exit status. However it ends, no thread it started is still running
/// when it returns or throws, so the process may exit at once.
int run_command_line(const std::vector<std::string>& args);

}  // namespace corvane::cli
