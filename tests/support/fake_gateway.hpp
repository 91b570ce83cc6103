// The Telegram side of the test world: a gateway that speaks TLS WebSocket on /apiws (or, for
// the direct fallback, plain TCP), deciphers the relay init and the stream the way a DC does,
// checks that every WebSocket message carries exactly one transport packet, and echoes each
// packet back. It shares no code with the proxy, so a mistake in the proxy's ciphers or framing
// cannot be mirrored here and pass unnoticed.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/obfuscated_client.hpp"
#include "support/test_world.hpp"

namespace corvane::testing {

/// The test world's Cloudflare fallbacks (support/test_world.hpp) by name.
inline constexpr const char* CFA = CF_PROXY_BASES[0];
inline constexpr const char* CFB = CF_PROXY_BASES[1];
inline constexpr const char* CFC = CF_PROXY_BASES[2];
inline constexpr const char* WORKER_A = WORKER_NAMES[0];

/// How the gateway answers a WebSocket connection, chosen by the request's Host header.
enum class GatewayMode {
  echo,         // 101, then relay init check and packet echo
  redirect,     // "HTTP/1.1 302 Found" with "Location: https://example.invalid/"
  forbidden,    // "HTTP/1.1 403 Forbidden"
  hang,         // TLS completes and the request is read, but no answer ever comes
  close_frame,  // 101; after the relay init, a close frame with code 1000 and reason "bye"
  reset,        // 101; after the relay init and one more message, a TCP reset
  garbage,      // non-HTTP bytes (ended by an empty line) in place of an answer
  drop,         // 101; after the relay init, TCP FIN without a close frame or TLS close_notify
  stall,        // 101; after the relay init nothing is read or sent any more, the connection kept
                // open: a peer whose window fills and that answers no ping
  worker,       // a Cloudflare Worker: the target must be /apiws?dst=<DC default address>&dc=<DC>
                // (else 400 and a violation); then as echo, and the relay init's DC must match
  fragment,     // as echo, but each echoed packet is one message in fragments (see Fragmenting)
  drip,         // a 101 answer whose head never ends: one header line at every drip interval
  silent,       // 101, then frames are read (pings counted) and nothing is ever sent back: a path
                // that died after the upgrade
  close_early,  // 101 and at once a close frame with code 1000 and reason "bye", before any init
  ping_early,   // 101 and at once a ping with payload "hi", then as echo
};

/// How `fragment` mode cuts each echoed packet: at these fractions of its length (0 gives an
/// empty first fragment, 1 an empty last one), the first fragment a binary frame without FIN,
/// the rest continuation frames, the last with FIN. With `ping_between`, a ping goes between
/// every two fragments; the pongs that come back are counted.
struct Fragmenting {
  std::vector<double> cuts{0.5};
  bool ping_between = false;
  /// Broken orders a client must refuse: a continuation with no message open (each packet sent
  /// as one continuation frame with FIN), or a new message before the open one ends (the last
  /// fragment sent as a binary frame instead of a continuation).
  enum class Fault { none, continuation_first, new_message_inside } fault = Fault::none;
};

/// A failure the gateway makes on its own side of a WebSocket connection, as a gateway or a path
/// that breaks at any point would: the connection's `step`-th operation is not done, and the
/// connection is reset (`reset`), or closed with a FIN and then drained until the client closes
/// (`close`), in its place. The steps, counted from 1, are the TLS handshake and then every read
/// and every write, in order; a read takes whatever has arrived, one frame or several.
struct FailAt {
  size_t step = 0;  // 0: none
  enum class How { reset, close } how = How::reset;
};

const char* to_string(GatewayMode mode);

/// What the gateway saw on one accepted connection. Copies handed out are snapshots.
struct GatewaySession {
  size_t id = 0;  // accept order on this gateway, from 0
  std::chrono::steady_clock::time_point accepted_at{};
  std::string sni;  // TLS server name sent by the client; empty when none (or plain TCP)
  bool tls_ok = false;
  bool request_read = false;                   // the upgrade request head arrived
  std::string target;                          // request target as sent, e.g. "/apiws?dst=149.154.167.51&dc=2"
  std::string path;                            // target before '?'
  std::string query;                           // target after '?', empty without one
  std::string host;                            // the Host header
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  GatewayMode mode = GatewayMode::echo;        // the mode chosen for this connection

  bool init_received = false;  // a relay init with a known transport tag was read
  int dc_index = 0;            // signed: negative for media
  std::array<uint8_t, 4> tag{};
  std::optional<Transport> transport;
  // When the relay init was read (after its message was deciphered).
  std::chrono::steady_clock::time_point init_at{};

  size_t messages = 0;            // binary messages after the init (WebSocket only)
  size_t packets = 0;             // whole transport packets parsed and echoed
  uint64_t bytes = 0;             // plaintext bytes after the init
  std::vector<uint8_t> received;  // that plaintext, in order (unless recording is off)
  /// One entry per message that did not hold exactly one whole packet, and per protocol fault
  /// (unmasked, text or fragmented frame; unparseable packet length; wrong-sized init).
  std::vector<std::string> violations;
  std::optional<std::vector<uint8_t>> close_payload;  // payload of the client's close frame
  size_t pongs = 0;                                   // pongs received (answers to our pings)
  size_t pings = 0;                                   // pings received from the client

  bool upgraded = false;  // the 101 answer was written
  size_t failed_at = 0;   // the step a FailAt broke the connection at; 0 for none

  bool ended = false;
  std::string end_reason;  // how the connection ended, for failure messages
};

/// A fake gateway served by a thread of its own. Every member may be called from any thread.
/// The destructor closes the listener and every connection, and joins the thread.
class FakeGateway {
 public:
  /// A TLS WebSocket gateway listening on `address`:`port` (0 picks a free port), with the test
  /// world's certificate ($CORVANE_TEST_WORLD/server.pem). Also serves as a Cloudflare Worker or
  /// proxied domain: tests read the recorded target and Host. Throws when it cannot listen or
  /// when run outside scripts/netns-run.
  explicit FakeGateway(const std::string& address = GATEWAY_ADDRESS, uint16_t port = 443);
  /// A DC address for the direct TCP fallback: no TLS, no WebSocket; the relay init, then the
  /// obfuscated packet stream, echoed packet by packet. The default mode at accept time applies:
  /// `drop` closes after the init, `reset` resets after the first data, `hang` records but never
  /// echoes, `stall` reads nothing after the init; any other mode echoes.
  static std::unique_ptr<FakeGateway> tcp(const std::string& address, uint16_t port = 443);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  /// Modes apply to requests read after the call.
  void set_mode(const std::string& host, GatewayMode mode);
  void set_default_mode(GatewayMode mode);
  /// In `worker` mode, a well-formed request for `dc` is answered "403 Forbidden", as a Worker
  /// that cannot reach that DC does; other DCs are served as before. Applies to later requests.
  void refuse_worker_dc(int dc);
  /// Off: `received` stays empty (long transfers in benchmarks); counters still run.
  void set_record_plaintext(bool on);
  /// Applies to connections accepted after the call.
  void set_fragmenting(Fragmenting fragmenting);
  /// The pause between two answer lines in `drip` mode (default 1 s).
  void set_drip_interval(std::chrono::milliseconds interval);
  /// Every WebSocket connection accepted after the call fails as `fail` says.
  void set_fail_at(FailAt fail);

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }

  std::vector<GatewaySession> sessions() const;
  /// Throws std::out_of_range for an id not yet accepted.
  GatewaySession session(size_t id) const;
  /// The sessions whose relay init has arrived, in id order.
  std::vector<GatewaySession> relay_sessions() const;
  size_t connection_count() const;

  /// Waits until `n` connections have been accepted.
  ::testing::AssertionResult wait_for_connections(size_t n, std::chrono::milliseconds timeout = DEFAULT_WAIT) const;
  /// Waits until `n` connections have read their upgrade request (Host, target, SNI known).
  ::testing::AssertionResult wait_for_requests(size_t n, std::chrono::milliseconds timeout = DEFAULT_WAIT) const;
  /// Waits until `n` relay inits have arrived.
  ::testing::AssertionResult wait_for_sessions(size_t n, std::chrono::milliseconds timeout = DEFAULT_WAIT) const;
  /// Waits until session `id` has parsed (and echoed) at least `n` packets.
  ::testing::AssertionResult wait_for_packets(size_t id, size_t n,
                                              std::chrono::milliseconds timeout = DEFAULT_WAIT) const;
  /// Waits until session `id` has received at least `n` plaintext bytes after its init.
  ::testing::AssertionResult wait_for_bytes(size_t id, uint64_t n,
                                            std::chrono::milliseconds timeout = DEFAULT_WAIT) const;
  /// Waits until the connection of session `id` has ended.
  ::testing::AssertionResult wait_for_end(size_t id, std::chrono::milliseconds timeout = DEFAULT_WAIT) const;

  /// The part that lives on the gateway's thread; defined with the implementation.
  struct Loop;

 private:
  enum class Kind { websocket, tcp };

  FakeGateway(Kind kind, const std::string& address, uint16_t port);

  ::testing::AssertionResult wait_until(const std::function<bool()>& done, const std::function<std::string()>& state,
                                        std::chrono::milliseconds timeout) const;

  // Called from the loop thread.
  size_t add_session();
  void update(size_t id, const std::function<void(GatewaySession&)>& change);
  GatewayMode mode_for(const std::string& host) const;
  bool worker_refuses(int dc) const;
  bool record_plaintext() const;
  Fragmenting fragmenting() const;
  std::chrono::milliseconds drip_interval() const;
  FailAt fail_at() const;

  std::string address_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<GatewaySession> sessions_;
  std::map<std::string, GatewayMode> modes_;
  std::set<int> refused_worker_dcs_;
  GatewayMode default_mode_ = GatewayMode::echo;
  bool record_plaintext_ = true;
  Fragmenting fragmenting_;
  std::chrono::milliseconds drip_interval_{1000};
  FailAt fail_at_;

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace corvane::testing
