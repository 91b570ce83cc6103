// Probes of the ways to Telegram that never carry traffic: a TLS connection with a WebSocket
// upgrade request, counted as working when the answer's status line says 101, or a bare TCP
// connect. Blocking; each runs a small event loop of its own on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace corvane {

struct ProbeLimits {
  /// Each network wait: connecting (name lookup and TLS handshake included), the send, each read.
  std::chrono::milliseconds wait{5000};
  /// The most of an answer read while looking for the end of its head.
  size_t max_answer = 64 * 1024;
  uint16_t port = 443;
  /// Asked to stop, a probe under way is cancelled at once.
  std::stop_token stop;
};

/// One upgrade request: where to connect, the TLS server name the certificate must match, and
/// the request's Host and path.
struct UpgradeProbe {
  std::string address;  // an address or a name
  std::string server_name;
  std::string host;
  std::string path;
};

enum class ProbeOutcome {
  reachable,   // status 101 (or, for TCP, connected)
  answered,    // another status; `detail` is the answer's first line
  timed_out,   // a wait ran out
  no_answer,   // the peer closed without a first line
  too_long,    // the answer's head went past max_answer
  not_found,   // the name did not resolve; `detail` is how the resolver words it
  refused,     // the peer refused the connection; `detail` is how the system words it
  tls_failed,  // the TLS handshake or the certificate check failed; `detail` is OpenSSL's reason
  failed,      // another network failure; `detail` is how the system words it
};

struct ProbeReport {
  ProbeOutcome outcome = ProbeOutcome::failed;
  std::string detail;
  std::chrono::milliseconds elapsed{0};

  bool reachable() const { return outcome == ProbeOutcome::reachable; }
};

/// Sends the upgrade request and reads the answer's head. Nothing when stopped. Throws
/// std::invalid_argument, before dialling, for a server name TLS cannot send (empty, or longer
/// than 255 bytes).
std::optional<ProbeReport> probe_upgrade(const UpgradeProbe& probe, const ProbeLimits& limits);

/// Connects to `address`:`limits.port` and closes again. Nothing when stopped.
std::optional<ProbeReport> probe_tcp(const std::string& address, const ProbeLimits& limits);

}  // namespace corvane
