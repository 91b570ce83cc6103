#include "relay/relay.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/buffer_pool.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "protocol/transport.hpp"

namespace corvane {

/// Why the watch ended a relay.
enum class WatchEnd : uint8_t { none, keepalive_timeout, client_gone };

/// What a relay shows its RelayWatch, and what the watch asks of it. Lives in the relay's frame
/// while the relay runs; kept small, as every idle session holds one.
struct WatchedRelay {
  WatchedRelay(ClientStream& client_stream, RawWebSocket* upstream)
      : ws(upstream), client_fd(client_stream.socket().native_handle()) {}

  // Ordered to pack: every idle session holds one.
  RawWebSocket* ws;                    // pinged when quiet; none for the TCP relay
  asio::steady_timer* wake = nullptr;  // the relay's race waits on it
  WatchedRelay* prev = nullptr;        // the watch's list
  WatchedRelay* next = nullptr;
  std::chrono::steady_clock::time_point quiet_since{};  // the watch's: since when nothing moved
  int client_fd;
  // Kept up to date by the relay's directions. A wrapping count: the watch only compares it.
  uint32_t moved = 0;         // chunks and messages carried, either way
  uint32_t seen = 0;          // the watch's: `moved` and the pongs as last looked at
  bool up_sending = false;    // the up direction waits until the upstream takes a write
  bool down_writing = false;  // the down direction waits until the client takes a write
  bool pinged = false;        // the watch's: a ping was asked for since the last activity
  // Asked by the watch; the relay's race acts on it when woken through `wake`.
  bool ping_wanted = false;
  WatchEnd end = WatchEnd::none;
  uint8_t client_error = 0;  // for client_gone: the socket's errno, 0 for a hang-up without one
  bool ended = false;        // the race did end the relay for `end`

  void poke() {
    if (wake) wake->cancel();
  }
};

struct RelayWatch::State {
  State(const asio::any_io_executor& executor, std::chrono::steady_clock::duration keepalive_interval,
        std::chrono::steady_clock::duration keepalive_answer_limit)
      : timer(executor),
        interval(keepalive_interval),
        answer_limit(keepalive_answer_limit),
        // A second of lateness is nothing against 30 s of quiet; shortened settings (tests)
        // get a tick that still keeps the limits.
        tick(std::clamp<std::chrono::steady_clock::duration>(std::min(interval, answer_limit) / 4, 50ms, 1s)) {}

  void scan();
  void look_at(WatchedRelay& relay, std::chrono::steady_clock::time_point now) const;

  asio::steady_timer timer;
  const std::chrono::steady_clock::duration interval;
  const std::chrono::steady_clock::duration answer_limit;
  const std::chrono::steady_clock::duration tick;
  WatchedRelay* first = nullptr;
  bool armed = false;
  bool stopped = false;
};

namespace {

// The error or hang-up a client's socket reports (0 for a hang-up without an error), or nothing
// while it is fine. Looks only: nothing is read.
std::optional<int> client_failure(int fd) {
  pollfd look{fd, 0, 0};
  if (::poll(&look, 1, 0) <= 0 || !(look.revents & (POLLERR | POLLHUP | POLLNVAL))) return std::nullopt;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  return error;
}

void arm(const std::shared_ptr<RelayWatch::State>& state) {
  if (state->armed || state->stopped || !state->first) return;
  state->armed = true;
  state->timer.expires_after(state->tick);
  state->timer.async_wait([state](const asio::error_code&) {
    state->armed = false;
    if (state->stopped) return;
    state->scan();
    arm(state);
  });
}

}  // namespace

void RelayWatch::State::scan() {
  const auto now = std::chrono::steady_clock::now();
  // Nothing here unlinks a relay: a relay acts on what it is asked only once woken, later.
  for (auto* relay = first; relay; relay = relay->next) look_at(*relay, now);
}

void RelayWatch::State::look_at(WatchedRelay& r, std::chrono::steady_clock::time_point now) const {
  if (r.end != WatchEnd::none) return;
  // An up direction stuck in a send reads nothing from its client, so a reset there would go
  // unnoticed until the upstream moves again, which a dead path never does.
  if (r.up_sending) {
    if (auto error = client_failure(r.client_fd)) {
      r.end = WatchEnd::client_gone;
      r.client_error = static_cast<uint8_t>(std::clamp(*error, 0, 255));
      r.poke();
      return;
    }
  }
  if (!r.ws) return;
  // A down direction that waits for the client is not waiting for the upstream: quiet there says
  // nothing about the upstream.
  const uint32_t activity = r.moved + static_cast<uint32_t>(r.ws->pongs_received());
  if (activity != r.seen || r.down_writing) {
    r.seen = activity;
    r.quiet_since = now;
    r.pinged = false;
    return;
  }
  if (!r.pinged) {
    if (now - r.quiet_since < interval) return;
    r.pinged = true;
    r.quiet_since = now;
    r.ping_wanted = true;
    r.poke();
  } else if (now - r.quiet_since >= answer_limit) {
    r.end = WatchEnd::keepalive_timeout;
    r.poke();
  }
}

RelayWatch::RelayWatch(const asio::any_io_executor& executor, std::chrono::steady_clock::duration keepalive_interval,
                       std::chrono::steady_clock::duration answer_limit)
    : state_(std::make_shared<State>(executor, keepalive_interval, answer_limit)) {}

RelayWatch::~RelayWatch() {
  // The timer's handler holds the state, and sees this once it runs.
  state_->stopped = true;
  state_->timer.cancel();
}

void RelayWatch::add(WatchedRelay& relay) {
  relay.quiet_since = std::chrono::steady_clock::now();
  relay.seen = relay.moved + (relay.ws ? static_cast<uint32_t>(relay.ws->pongs_received()) : 0);
  relay.prev = nullptr;
  relay.next = state_->first;
  if (state_->first) state_->first->prev = &relay;
  state_->first = &relay;
  arm(state_);
}

void RelayWatch::remove(WatchedRelay& relay) {
  if (relay.prev)
    relay.prev->next = relay.next;
  else if (state_->first == &relay)
    state_->first = relay.next;
  if (relay.next) relay.next->prev = relay.prev;
  relay.prev = relay.next = nullptr;
  // A tick armed for nobody would keep the run's loop alive after its last session, and hold up
  // a stop by as much.
  if (!state_->first && state_->armed) state_->timer.cancel();
}

namespace {

// Client reads are at most this big: one chunk is one cipher update per stream.
constexpr size_t READ_SIZE = 65536;

// One loop thread serves every session, and a direction whose reads always find bytes and whose
// sends always go through at once never suspends: every this many chunks it lets the rest of the
// loop run. 16 chunks are at most 1 MiB, well under a millisecond of work.
constexpr unsigned CHUNKS_PER_TURN = 16;

asio::awaitable<void> let_others_run() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct RelayState {
  RelayState(const std::string& session_label, Stats& run_stats, ClientStream& client, RawWebSocket& ws)
      : label(session_label), stats(run_stats), watched(client, &ws) {}

  const std::string& label;
  Stats& stats;
  uint64_t up_bytes = 0;
  uint64_t up_packets = 0;
  uint64_t down_bytes = 0;
  uint64_t down_packets = 0;
  CloseReason close;
  // While the client's bytes are still kept for a start over; none once the upstream answered.
  UnansweredReplay* replay = nullptr;
  bool upstream_failed = false;  // the upstream ended or failed, rather than the client
  WatchedRelay watched;
};

void keep(RelayState& state, ByteView plain) {
  auto& replay = *state.replay;
  if (replay.kept.size() + plain.size() > UnansweredReplay::LIMIT) {
    replay.keep = UnansweredReplay::Keep::too_much;
    replay.kept = Bytes{};
    state.replay = nullptr;
    return;
  }
  replay.kept.insert(replay.kept.end(), plain.begin(), plain.end());
}

void answered(RelayState& state) {
  state.replay->keep = UnansweredReplay::Keep::answered;
  state.replay->kept = Bytes{};
  state.replay = nullptr;
}

// A chunk is read into a pooled buffer, which goes back to the pool before the task waits, so
// an idle session holds none. The read comes first and the wait only when it found nothing: on a
// busy session the bytes are there, and a readiness check before each read would cost a system
// call per chunk. The reads are written out in each loop rather than in a helper coroutine: an
// idle session waits there, and every frame on that path stays allocated while it does.
asio::awaitable<void> tcp_to_ws(RelayState& state, ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx,
                                MsgSplitter* splitter) {
  try {
    unsigned chunks = 0;
    for (;;) {
      if (++chunks % CHUNKS_PER_TURN == 0) co_await let_others_run();
      PooledBuffer buffer;
      buffer.bytes().resize(READ_SIZE);
      const auto got = client.read_now(buffer.bytes());
      if (!got) {
        buffer.give_back();
        co_await client.wait_readable();
        continue;
      }
      const size_t n = *got;
      auto& watched = state.watched;
      if (n == 0) {
        if (splitter) {
          if (auto rest = splitter->flush()) {
            watched.up_sending = true;
            co_await ws.send(*rest);
            watched.up_sending = false;
          }
        }
        co_return;
      }
      state.stats.bytes_up += n;
      state.up_bytes += n;
      ++state.up_packets;
      ++watched.moved;
      std::span<uint8_t> chunk(buffer.bytes().data(), n);
      ctx.clt_dec.apply(chunk);
      if (state.replay) keep(state, chunk);
      // The packet lengths are read here, between the two ciphers, so the splitter needs no
      // deciphering pass of its own.
      if (splitter) splitter->scan(chunk);
      ctx.tg_enc.apply(chunk);
      // The flag stays set when a send fails or is cancelled: the relay's end then knows the
      // upstream was not taking data.
      watched.up_sending = true;
      if (!splitter) {
        co_await ws.send(chunk);
        watched.up_sending = false;
        continue;
      }
      // A packet that runs on past the chunk keeps the buffer in the splitter, uncopied.
      const auto& pieces = splitter->cut(chunk, &buffer);
      if (!pieces.empty()) co_await ws.send_batch(pieces);
      watched.up_sending = false;
      splitter->release_pieces();
    }
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) co_return;
    state.upstream_failed = state.watched.up_sending;
    state.close = {CloseCause::up_failed, std::current_exception()};
  } catch (const TlsError&) {
    state.upstream_failed = state.watched.up_sending;
    state.close = {CloseCause::up_failed, std::current_exception()};
  } catch (const std::exception& e) {
    state.upstream_failed = state.watched.up_sending;
    state.close = {CloseCause::up_failed, std::current_exception()};
    logging::proxy().debug("[{}] tcp->ws ended: {}", state.label, e.what());
  }
}

asio::awaitable<void> ws_to_tcp(RelayState& state, ClientStream& client, RawWebSocket& ws, CryptoCtx& ctx) {
  try {
    unsigned chunks = 0;
    for (;;) {
      if (++chunks % CHUNKS_PER_TURN == 0) co_await let_others_run();
      // An idle session waits here, in a smaller frame than recv's.
      co_await ws.wait_readable();
      auto message = co_await ws.recv_available();
      if (!message && !ws.closed()) continue;
      if (!message) {
        state.upstream_failed = true;
        if (state.close.cause == CloseCause::normal) state.close = {CloseCause::upstream_closed, nullptr};
        co_return;
      }
      if (state.replay) answered(state);
      state.stats.bytes_down += message->size();
      state.down_bytes += message->size();
      ++state.down_packets;
      ++state.watched.moved;
      // The payload lives in the WebSocket's receive buffer until the next recv: re-encrypt it
      // there instead of copying it out.
      std::span<uint8_t> data(const_cast<uint8_t*>(message->data()), message->size());
      ctx.tg_dec.apply(data);
      ctx.clt_enc.apply(data);
      state.watched.down_writing = true;
      co_await client.write(data);
      state.watched.down_writing = false;
    }
  } catch (const IncompleteReadError&) {
    state.upstream_failed = true;
    state.close = {CloseCause::upstream_cut, nullptr};
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) co_return;
    state.upstream_failed = !state.watched.down_writing;
    state.close = {CloseCause::down_failed, std::current_exception()};
  } catch (const TlsError&) {
    state.upstream_failed = true;
    state.close = {CloseCause::down_failed, std::current_exception()};
  } catch (const std::exception& e) {
    state.upstream_failed = !state.watched.down_writing;
    state.close = {CloseCause::down_failed, std::current_exception()};
    logging::proxy().debug("[{}] ws->tcp ended: {}", state.label, e.what());
  }
}

enum class Direction { up, down };

// One direction of the TCP relay: up reads the client and writes the DC, down the reverse.
asio::awaitable<void> forward(ClientStream& client, tcp::socket& remote, Direction direction, CtrStream& decrypt,
                              CtrStream& encrypt, const std::string& label, Stats& stats, WatchedRelay& watched) {
  const bool is_up = direction == Direction::up;
  try {
    unsigned chunks = 0;
    for (;;) {
      if (++chunks % CHUNKS_PER_TURN == 0) co_await let_others_run();
      PooledBuffer buffer;
      buffer.bytes().resize(READ_SIZE);
      const auto got = is_up ? client.read_now(buffer.bytes()) : receive_now(remote, buffer.bytes());
      if (!got) {
        buffer.give_back();
        if (is_up)
          co_await client.wait_readable();
        else
          co_await remote.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        continue;
      }
      const size_t n = *got;
      if (n == 0) co_return;
      (is_up ? stats.bytes_up : stats.bytes_down) += n;
      std::span<uint8_t> chunk(buffer.bytes().data(), n);
      decrypt.apply(chunk);
      encrypt.apply(chunk);
      if (is_up) {
        watched.up_sending = true;
        co_await asio::async_write(remote, asio::buffer(chunk.data(), n), asio::use_awaitable);
        watched.up_sending = false;
      } else {
        co_await client.write(chunk);
      }
    }
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) co_return;
    logging::proxy().debug("[{}] forward ended: {}", label, e.what());
  } catch (const std::exception& e) {
    logging::proxy().debug("[{}] forward ended: {}", label, e.what());
  }
}

// A keepalive ping the watch asked for. A connection too broken to take it shows as much to the
// reading direction, which ends the relay.
asio::awaitable<void> keepalive_ping(RawWebSocket& ws) {
  try {
    co_await ws.send_ping();
  } catch (const std::exception&) {
  }
}

// Runs both directions as tasks of their own until the first ends, then cancels the other and
// waits for it. Also runs what the watch asks for: a keepalive ping as a third, short task, or
// the end of the relay. Returns the cancellation of the relay's own task, if any, for the caller
// to rethrow after its clean-up. Written out rather than `up || down`, whose coroutine and group
// state would stay allocated beside the two tasks for as long as the session lasts.
asio::awaitable<std::exception_ptr> race(asio::awaitable<void> up, asio::awaitable<void> down, WatchedRelay& watched) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  constexpr size_t UP = 0, DOWN = 1, PING = 2;
  std::array<asio::cancellation_signal, 3> stop;
  std::array<bool, 3> running{true, true, false};
  auto start = [&](asio::awaitable<void> task, size_t i) {
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(stop[i].slot(), [&, i](std::exception_ptr) {
                     running[i] = false;
                     wake.cancel();
                   }));
  };
  start(std::move(up), UP);
  start(std::move(down), DOWN);
  watched.wake = &wake;

  std::exception_ptr cancelled;
  bool stopping = false;
  auto stop_the_rest = [&] {
    stopping = true;
    for (size_t i = 0; i < stop.size(); ++i) {
      if (running[i]) stop[i].emit(asio::cancellation_type::terminal);
    }
  };
  // The tasks refer to this frame: it is left only once none runs.
  while (running[UP] || running[DOWN] || running[PING]) {
    if (!stopping) {
      if (!(running[UP] && running[DOWN])) {
        stop_the_rest();
        continue;
      }
      if (watched.end != WatchEnd::none) {
        watched.ended = true;
        stop_the_rest();
        continue;
      }
      if (watched.ping_wanted) {
        watched.ping_wanted = false;
        if (watched.ws && !running[PING]) {
          running[PING] = true;
          start(keepalive_ping(*watched.ws), PING);
        }
        continue;
      }
    }
    co_await wake.async_wait(use_tuple);
    // A finished ping's cancellation handler would otherwise stay allocated for the session's
    // life.
    if (!running[PING]) stop[PING].slot().clear();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      // This task itself is cancelled: stop every task, and keep waiting for them.
      if (!cancelled) cancelled = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
      co_await asio::this_coro::reset_cancellation_state();
      if (!stopping) stop_the_rest();
    }
  }
  watched.wake = nullptr;
  co_return cancelled;
}

// Registers a relay with its watch for as long as this lives.
struct Watching {
  Watching(RelayWatch* relay_watch, WatchedRelay& relay) : watch(relay_watch), watched(relay) {
    if (watch) watch->add(watched);
  }
  ~Watching() {
    if (watch) watch->remove(watched);
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
  RelayWatch* watch;
  WatchedRelay& watched;
};

// The close reason of a relay the watch ended.
CloseReason watch_reason(const WatchedRelay& watched) {
  if (watched.end == WatchEnd::keepalive_timeout) return {CloseCause::upstream_unanswered, nullptr};
  if (watched.client_error == 0) return {CloseCause::client_hung_up, nullptr};
  return {CloseCause::client_socket_failed,
          std::make_exception_ptr(std::system_error(watched.client_error, asio::system_category()))};
}

// The WebSocket relay with counters that may go on from an unanswered relay before it.
asio::awaitable<RelayEnd> relay_ws(ClientStream& client, RawWebSocket& ws, const std::string& label, CryptoCtx& ctx,
                                   Stats& stats, std::optional<int> dc, bool is_media, MsgSplitter* splitter,
                                   RelayWatch* watch, UnansweredReplay* replay, const UnansweredReplay* before) {
  const std::string dc_tag = dc && *dc != 0 ? fmt::format("DC{}{}", *dc, is_media ? "m" : "") : "DC?";
  const auto start = std::chrono::steady_clock::now();
  RelayState state{label, stats, client, ws};
  if (before) {
    state.up_bytes = before->up_bytes;
    state.up_packets = before->up_packets;
  }
  if (replay && replay->keep == UnansweredReplay::Keep::keeping) state.replay = replay;

  std::exception_ptr cancelled;
  {
    Watching watching(watch, state.watched);
    cancelled =
        co_await race(tcp_to_ws(state, client, ws, ctx, splitter), ws_to_tcp(state, client, ws, ctx), state.watched);
  }
  if (state.watched.ended) {
    state.close = watch_reason(state.watched);
    if (state.watched.end == WatchEnd::keepalive_timeout) state.upstream_failed = true;
  }
  // An upstream that stopped answering, or stopped taking data, would hold the close frame's
  // write until the kernel gives up on it: let the connection go without one.
  if (state.watched.ended || state.watched.up_sending) {
    asio::error_code ignored;
    ws.socket().close(ignored);
  }

  // An upstream that failed before its first answer: the caller may start the session over, the
  // client none the wiser, so nothing is logged or closed on the client's side.
  const bool unanswered = state.replay && state.upstream_failed && !cancelled;
  if (unanswered) {
    replay->reason = state.close;
    replay->up_bytes = state.up_bytes;
    replay->up_packets = state.up_packets;
  } else {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logging::proxy().info("[{}] {} WS session closed ({}): ^{} ({} pkts) v{} ({} pkts) in {:.1f}s", label, dc_tag,
                          close_reason_text(state.close), human_bytes(static_cast<double>(state.up_bytes)),
                          state.up_packets, human_bytes(static_cast<double>(state.down_bytes)), state.down_packets,
                          elapsed.count());
  }
  co_await ws.close();
  if (unanswered) co_return RelayEnd::unanswered;
  client.close();
  if (cancelled) std::rethrow_exception(cancelled);
  co_return RelayEnd::done;
}

}  // namespace

std::string error_kind(const std::exception& error) {
  if (const auto* e = dynamic_cast<const std::system_error*>(&error)) {
    const auto& code = e->code();
    if (code == asio::error::connection_reset) return "connection_reset";
    if (code == asio::error::broken_pipe) return "broken_pipe";
    if (code == asio::error::connection_refused) return "connection_refused";
    if (code == asio::error::connection_aborted) return "connection_aborted";
    if (code == asio::error::timed_out) return "timed_out";
    if (code == asio::error::not_connected) return "not_connected";
    if (code == asio::error::bad_descriptor) return "bad_descriptor";
    return "os_error(" + std::to_string(code.value()) + ")";
  }
  if (dynamic_cast<const TlsError*>(&error)) return "tls_error";
  if (dynamic_cast<const ProtocolLimitError*>(&error)) return "protocol_limit";
  if (dynamic_cast<const ProtocolError*>(&error)) return "protocol_error";
  if (dynamic_cast<const TimeoutError*>(&error)) return "timeout";
  // The type's own name, without its namespaces: "IncompleteReadError", not "corvane".
  std::string kind = logging::describe(error);
  kind.resize(kind.find(": "));
  if (auto scope = kind.rfind("::"); scope != std::string::npos) kind.erase(0, scope + 2);
  return kind;
}

namespace {

// "kind", or "kind: message" for an error that is neither an OS nor a TLS error.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return error_kind(e);
  } catch (const TlsError& e) {
    return error_kind(e);
  } catch (const std::exception& e) {
    return error_kind(e) + ": " + e.what();
  }
}

std::string kind_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_kind(e);
  }
}

}  // namespace

std::string close_reason_text(const CloseReason& reason) {
  switch (reason.cause) {
    case CloseCause::normal:
      return "normal";
    case CloseCause::upstream_closed:
      return "upstream: ws_close";
    case CloseCause::upstream_cut:
      return "upstream: tcp_reset";
    case CloseCause::upstream_unanswered:
      return "upstream: keepalive_timeout";
    case CloseCause::client_hung_up:
      return "client: hang_up";
    case CloseCause::client_socket_failed:
    case CloseCause::up_failed:
      return "client: " + error_text(reason.error);
    case CloseCause::down_failed:
      return "upstream: " + error_text(reason.error);
    case CloseCause::init_send_failed:
      return "upstream: " + kind_of(reason.error);
  }
  return "?";
}

// Not a coroutine itself: an idle session would hold its frame beside the relay's.
asio::awaitable<RelayEnd> bridge_ws_reencrypt(ClientStream& client, RawWebSocket& ws, const std::string& label,
                                              CryptoCtx& ctx, Stats& stats, std::optional<int> dc, bool is_media,
                                              MsgSplitter* splitter, RelayWatch* watch, UnansweredReplay* replay) {
  return relay_ws(client, ws, label, ctx, stats, dc, is_media, splitter, watch, replay, nullptr);
}

asio::awaitable<void> resume_ws_reencrypt(ClientStream& client, RawWebSocket& ws, const std::string& label,
                                          CryptoCtx& ctx, Stats& stats, const Init& relay_init, uint32_t proto,
                                          bool split, UnansweredReplay& replay, std::optional<int> dc, bool is_media,
                                          RelayWatch* watch, SplitterBudget* split_budget) {
  // The new connection's DC side starts from the relay init again; the client's side goes on.
  auto fresh = relay_side_streams(relay_init);
  ctx.tg_enc = fresh.tg_enc;
  ctx.tg_dec = fresh.tg_dec;
  std::optional<MsgSplitter> splitter;
  if (split) splitter.emplace(relay_init, proto, split_budget);

  co_await ws.send(relay_init);
  Bytes kept = std::move(replay.kept);
  replay.kept = Bytes{};
  if (!kept.empty()) {
    std::span<uint8_t> chunk(kept);
    if (splitter) splitter->scan(chunk);
    ctx.tg_enc.apply(chunk);
    if (!splitter) {
      co_await ws.send(chunk);
    } else {
      const auto& pieces = splitter->cut(chunk);
      if (!pieces.empty()) co_await ws.send_batch(pieces);
      splitter->release_pieces();
    }
  }
  kept = Bytes{};
  co_await relay_ws(client, ws, label, ctx, stats, dc, is_media, splitter ? &*splitter : nullptr, watch, nullptr,
                    &replay);
}

asio::awaitable<void> bridge_tcp_reencrypt(ClientStream& client, tcp::socket& remote, const std::string& label,
                                           CryptoCtx& ctx, Stats& stats, RelayWatch* watch) {
  WatchedRelay watched(client, nullptr);
  std::exception_ptr cancelled;
  {
    Watching watching(watch, watched);
    cancelled = co_await race(forward(client, remote, Direction::up, ctx.clt_dec, ctx.tg_enc, label, stats, watched),
                              forward(client, remote, Direction::down, ctx.tg_dec, ctx.clt_enc, label, stats, watched),
                              watched);
  }
  if (watched.ended) logging::proxy().debug("[{}] forward ended: {}", label, close_reason_text(watch_reason(watched)));
  client.close();
  asio::error_code ignored;
  remote.close(ignored);
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace corvane
