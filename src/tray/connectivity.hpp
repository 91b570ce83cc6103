// The settings window's connectivity tests: whether the Cloudflare fallbacks would reach
// Telegram from this network. Each probe opens TLS to the endpoint the proxy would use (the
// certificate verified against the name sent) and asks for a WebSocket upgrade; an answer with
// status 101 means the DC is reachable. Blocking; callers run them on threads of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/route_probe.hpp"

namespace corvane::tray {

/// The DCs every test probes, in order; their number is the "total" of every result.
inline constexpr std::array<int, 6> CFPROXY_TEST_DCS{1, 2, 3, 4, 5, 203};

/// The address handed to a Worker for `dc` (one of CFPROXY_TEST_DCS).
std::string cfworker_test_dst(int dc);

struct ProbeCase {
  int dc = 0;
  std::string address;  // to connect to: an address or a name
  std::string server_name;
  std::string host;  // the Host header
  std::string path;
};

struct ProbeResult {
  bool reachable = false;
  std::string failure;                   // why not, when not reachable
  std::chrono::milliseconds elapsed{0};  // how long the probe took
};

/// Why a probe failed, in the current language: the text of "connectivity.timeout" for a wait
/// that ran out, of "connectivity.no_response" for an empty answer, and so on as
/// run_connectivity_test words it; the answer's first line for another status.
std::string probe_failure_text(const ProbeReport& report);

/// Probe results by DC, in the order probed.
using DomainResult = std::vector<std::pair<int, ProbeResult>>;
/// Domain results by domain, in the order given.
using MultiDomainResult = std::vector<std::pair<std::string, DomainResult>>;

/// Each wait of a probe, the answer's bound, the port, and a way to stop a run.
/// Asked to stop, a run cancels the probe under way and returns what it has so far.
using ProbeLimits = corvane::ProbeLimits;

/// Told after each probe how many of the run's probes are done, and how many there are at most
/// (a domain-pool test may stop early). Called on the probing thread.
using ProbeProgress = std::function<void(size_t done, size_t total)>;

/// Probes the cases one after another. A probe that fails gives its DC a failure text: the text
/// of "connectivity.timeout" for a wait that ran out, of "connectivity.no_response" for an
/// empty answer, of "connectivity.too_long" for an answer whose head exceeds the limit, the
/// answer's first line for any other status, and the network or TLS error's words (at most 60
/// characters) otherwise. Throws only for failures outside the network (a name that cannot be a
/// TLS server name, say), which end the whole run.
DomainResult run_connectivity_test(const std::vector<ProbeCase>& cases, const ProbeLimits& limits = {},
                                   const ProbeProgress& progress = {});

/// Every DC through the proxied domain: "kws<DC>.<domain>", path "/apiws".
DomainResult run_cfproxy_connectivity_test(const std::string& domain, const ProbeLimits& limits = {},
                                           const ProbeProgress& progress = {});
/// Every DC through a Worker at `domain`: "/apiws?dst=<address>&dc=<DC>&media=0".
DomainResult run_cfworker_connectivity_test(const std::string& domain, const ProbeLimits& limits = {},
                                            const ProbeProgress& progress = {});
MultiDomainResult run_cfproxy_multi_test(const std::vector<std::string>& domains, const ProbeLimits& limits = {},
                                         const ProbeProgress& progress = {});
MultiDomainResult run_cfworker_multi_test(const std::vector<std::string>& domains, const ProbeLimits& limits = {},
                                          const ProbeProgress& progress = {});

struct AutoTestResult {
  std::optional<std::string> working_domain;
  DomainResult merged;
};
/// The domain pool's test: from the last domain to the first, stopping at one that serves every
/// DC; a DC counts as reachable when any domain tried reached it.
AutoTestResult run_cfproxy_auto_test(const std::vector<std::string>& domains, const ProbeLimits& limits = {},
                                     const ProbeProgress& progress = {});

/// A result box's texts, in the current language.
struct ResultBox {
  std::string title;
  std::string message;
};
/// The route a several-domain test went by, which names its DCs in the box: a proxied domain's
/// DCs by their subdomain ("kws2"), a Worker's as Telegram does ("DC2").
enum class TestedRoute : uint8_t { proxied_domain, worker };
/// The box of a several-domain test. A domain that missed DCs gets a line per missed DC: why,
/// and how long its probe took.
ResultBox multi_connectivity_box(const std::string& title_base, const MultiDomainResult& per_domain, TestedRoute route);
/// The box of the domain pool's test; without a working domain, the lines of the missed DCs
/// follow the message.
ResultBox connectivity_box(const std::string& title_base, const DomainResult& results, const std::string& domain,
                           const std::string& unavailable_message);

}  // namespace corvane::tray
