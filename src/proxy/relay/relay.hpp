// The two re-encrypting relays that carry a session once its upstream is open, and the watch that
// finds the ones whose upstream went quiet or whose client left while they could not look.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/stats.hpp"
#include "client/client_stream.hpp"
#include "protocol/handshake.hpp"
#include "protocol/splitter.hpp"
#include "upstream/raw_websocket.hpp"

namespace corvane {

/// How long after a keepalive ping something must have come back before the session is ended. A live
/// gateway answers within a round trip; a few seconds cover a congested mobile path, and the
/// client, told by the close, reconnects at once instead of waiting on a dead route.
inline constexpr std::chrono::steady_clock::duration WS_KEEPALIVE_ANSWER_LIMIT = 10s;

struct WatchedRelay;

/// Looks after the relays of one run, once a tick, from one timer for all of them, so that the
/// relays themselves pay nothing per chunk for it but a counter and two flags:
/// - a WebSocket relay whose upstream carried nothing for `keepalive_interval` gets a ping, and
///   is ended ("upstream: keepalive_timeout") when nothing has come back `answer_limit` later;
/// - a relay whose up direction waits on an upstream that takes nothing is ended as soon as its
///   client's socket reports an error or a hang-up, which nobody would read otherwise.
/// The timer runs only while some relay is registered.
///
/// @par Thread safety
/// The loop thread of `executor` only.
class RelayWatch {
 public:
  /// `keepalive_interval`: how long an upstream WebSocket may carry nothing, either way, before
  /// it is pinged (the run's ws_keepalive_interval).
  RelayWatch(const asio::any_io_executor& executor, std::chrono::steady_clock::duration keepalive_interval,
             std::chrono::steady_clock::duration answer_limit = WS_KEEPALIVE_ANSWER_LIMIT);
  ~RelayWatch();
  RelayWatch(const RelayWatch&) = delete;
  RelayWatch& operator=(const RelayWatch&) = delete;

  /// Called by the relays for the time they run.
  void add(WatchedRelay& relay);
  void remove(WatchedRelay& relay);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// Why a WebSocket relay ended, one value per fact. The words are made only for the log line
/// (close_reason_text).
enum class CloseCause : uint8_t {
  normal,                // the client ended its stream
  upstream_closed,       // the gateway sent a close frame
  upstream_cut,          // the upstream's connection ended without one, inside a frame or not
  upstream_unanswered,   // nothing came back after a keepalive ping (RelayWatch)
  client_hung_up,        // the client's socket hung up while the upload waited (RelayWatch)
  client_socket_failed,  // the client's socket reported an error while the upload waited
  up_failed,             // the up direction raised: reading the client or sending upstream
  down_failed,           // the down direction raised: reading the upstream or writing the client
  init_send_failed,      // sending the relay init on a pooled connection raised
};

/// A CloseCause with what was raised, for the causes that come from an error (the last four).
struct CloseReason {
  CloseCause cause = CloseCause::normal;
  std::exception_ptr error;
};

/// The close reason as a session's closing line shows it: "normal", "upstream: ws_close",
/// "upstream: tcp_reset", "upstream: keepalive_timeout", "client: hang_up", or the side ("client"
/// for the up direction and the client's socket, "upstream" otherwise) and the error's kind
/// (error_kind), with its message after the kind when the error is neither an OS nor a TLS error
/// (never for init_send_failed).
std::string close_reason_text(const CloseReason& reason);

/// The client's deciphered bytes that a WebSocket relay keeps until its upstream first answers,
/// so that a session whose upstream (a pooled connection that was dead already) ends before any
/// answer can be started over on a fresh connection without the client noticing. The caller
/// owns it and hands it to bridge_ws_reencrypt, then, after an `unanswered` end, to
/// resume_ws_reencrypt. The copy is made only until the first answer, and at most LIMIT bytes.
struct UnansweredReplay {
  /// A client sends its first requests in a few KiB; beyond this the session is not worth a copy
  /// and is not started over.
  static constexpr size_t LIMIT = 64 * 1024;
  enum class Keep { keeping, answered, too_much };

  Keep keep = Keep::keeping;
  Bytes kept;             // client bytes after clt_dec, in order
  CloseReason reason;     // why the unanswered relay ended
  uint64_t up_bytes = 0;  // what the unanswered relay read, carried on into the next one's line
  uint64_t up_packets = 0;
};

/// How a WebSocket relay ended.
enum class RelayEnd {
  done,        // as documented for bridge_ws_reencrypt: logged, both sides closed
  unanswered,  // the upstream ended or failed before it sent anything, and the client's bytes
               // are all in the replay: the WebSocket is closed, the client left open, nothing
               // logged yet
};

/// Relays between the client and a WebSocket until either side ends: client bytes go through
/// clt_dec, tg_enc and the splitter (one message per transport packet); gateway messages go
/// through tg_dec and clt_enc to the client. Ends with the "WS session closed" line, closes the
/// WebSocket and the client. Raises nothing from the data path; when the task is cancelled it
/// performs the same shutdown, then rethrows the cancellation. The relay init must already
/// have been sent. Bytes relayed are added to `stats` as they pass. With `watch`, the relay is
/// kept alive and watched as RelayWatch says. With `replay`, it keeps the client's bytes as
/// UnansweredReplay says and may end `unanswered`.
asio::awaitable<RelayEnd> bridge_ws_reencrypt(ClientStream& client, RawWebSocket& ws, const std::string& label,
                                              CryptoCtx& ctx, Stats& stats, std::optional<int> dc = std::nullopt,
                                              bool is_media = false, MsgSplitter* splitter = nullptr,
                                              RelayWatch* watch = nullptr, UnansweredReplay* replay = nullptr);

/// Starts a session over on `ws`, a fresh connection, after bridge_ws_reencrypt ended
/// `unanswered`: new relay-side ciphers from the same `relay_init`, the relay init, the kept
/// bytes enciphered again and cut by a fresh splitter for `proto` (when `split` is set, as the
/// first relay had one), then the relay as bridge_ws_reencrypt without a replay; its closing
/// line counts the first relay's bytes too. Raises what sending the init or the kept bytes
/// raises (the client is then still open).
asio::awaitable<void> resume_ws_reencrypt(ClientStream& client, RawWebSocket& ws, const std::string& label,
                                          CryptoCtx& ctx, Stats& stats, const Init& relay_init, uint32_t proto,
                                          bool split, UnansweredReplay& replay, std::optional<int> dc, bool is_media,
                                          RelayWatch* watch, SplitterBudget* split_budget = nullptr);

/// Relays between the client and a plain TCP connection to a DC (whose relay init is already
/// written), then closes both. Same cancellation rule. With `watch`, a client that leaves while
/// the DC takes nothing ends the relay.
asio::awaitable<void> bridge_tcp_reencrypt(ClientStream& client, tcp::socket& remote, const std::string& label,
                                           CryptoCtx& ctx, Stats& stats, RelayWatch* watch = nullptr);

/// Short name of an error's kind for close reasons: "connection_reset", "broken_pipe",
/// "tls_error", ...
std::string error_kind(const std::exception& error);

}  // namespace corvane
