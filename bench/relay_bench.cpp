// End-to-end relay figures: corvane-proxy runs as a child process between a load client and the
// fake gateway, both in this process. Each mode prints one line of key=value pairs on stdout.
//
//   corvane_relay_bench MODE [--mib N] [--rounds R] [--sessions N] [--binary PATH] [--wrap "CMD ARGS"]
//                       [--routes ws,ee,tcp]
//
//   cost         the proxy's CPU time per GiB relayed on each route (WebSocket from a dd client,
//                WebSocket from an ee client, direct TCP) against the route's floor measured in
//                the same round: its per-byte crypto in memory plus a plain relay of the same bytes
//   throughput   one session's rate through the proxy against the same client on the gateway
//   idle_memory  the proxy's resident growth per idle WebSocket session (default 1,000)
//   concurrent   sessions open at once (default 10,000), each echoing one packet, twice
//   pool_start   from a session's init to its relay init at the gateway (default 200 sessions),
//                half through a proxy with a warm pool, half through one that connects cold
//   burst_memory the proxy's resident size at start, at its peak and after a burst of sessions
//                at once (default 200, each echoing --mib MiB, default 4), and how long it takes
//                to come back within 10 MiB of its start
//
// --mib is the volume per round, each way (default 256); --rounds how many rounds (default 3);
// --binary the proxy to measure; --wrap runs the proxy under another program (a profiler; its CPU
// figures then include the wrapper's); --routes the routes `cost` measures (default all three, a
// subset to profile one of them). Exits 1 when a run fails or falls short of the sessions
// asked for, 2 on a bad command line or outside the offline test world.
//
// This file reads the command line and runs the mode asked for; each mode lives in a file of its
// own (relay_<mode>.cpp), and relay_common.hpp holds what they share.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "relay_common.hpp"

namespace corvane::bench {
namespace {

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.mode = argv[1];
  if (options.mode != "cost" && options.mode != "throughput" && options.mode != "idle_memory" &&
      options.mode != "concurrent" && options.mode != "pool_start" && options.mode != "burst_memory")
    return std::nullopt;
  // Per session there, where the other modes' default volume times 200 sessions would be far
  // more than a burst.
  if (options.mode == "burst_memory") options.mib = 4;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (arg == "--mib") {
      options.mib = std::stoull(value);
    } else if (arg == "--sessions") {
      options.sessions = std::stoul(value);
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, std::stoi(value));
    } else if (arg == "--binary") {
      options.binary = value;
    } else if (arg == "--wrap") {
      options.wrap = split_words(value);
    } else if (arg == "--routes") {
      options.routes = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  std::optional<Options> options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception&) {
  }
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s cost|throughput|idle_memory|concurrent|pool_start|burst_memory [--mib N]\n"
                 "       [--rounds R] [--sessions N] [--binary PATH] [--wrap \"CMD ARGS\"]\n",
                 argv[0]);
    return 2;
  }
  // The proxy must never start on the host's network.
  const char* world = std::getenv("CORVANE_IN_TEST_WORLD");
  if (!world || std::string_view(world) != "1") {
    std::fprintf(stderr, "%s: run me inside scripts/netns-run\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (options->mode == "cost") return run_cost(*options);
    if (options->mode == "throughput") return run_throughput(*options);
    if (options->mode == "idle_memory") return run_idle_memory(*options);
    if (options->mode == "pool_start") return run_pool_start(*options);
    if (options->mode == "burst_memory") return run_burst_memory(*options);
    return run_concurrent(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench %s: %s\n", options->mode.c_str(), e.what());
    return 1;
  }
}
