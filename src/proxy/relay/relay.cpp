#include "relay/relay.hpp"

#include "base/buffer_pool.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "protocol/transport.hpp"

namespace corvane {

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
  const std::string& label;
  Stats& stats;
  uint64_t up_bytes = 0;
  uint64_t up_packets = 0;
  uint64_t down_bytes = 0;
  uint64_t down_packets = 0;
  std::string close_reason = "normal";
};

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
      if (n == 0) {
        if (splitter) {
          if (auto rest = splitter->flush()) co_await ws.send(*rest);
        }
        co_return;
      }
      state.stats.bytes_up += n;
      state.up_bytes += n;
      ++state.up_packets;
      std::span<uint8_t> chunk(buffer.bytes().data(), n);
      ctx.clt_dec.apply(chunk);
      // The packet lengths are read here, between the two ciphers, so the splitter needs no
      // deciphering pass of its own.
      if (splitter) splitter->scan(chunk);
      ctx.tg_enc.apply(chunk);
      if (!splitter) {
        co_await ws.send(chunk);
        continue;
      }
      // A packet that runs on past the chunk keeps the buffer in the splitter, uncopied.
      const auto& pieces = splitter->cut(chunk, &buffer);
      if (!pieces.empty()) co_await ws.send_batch(pieces);
      splitter->release_pieces();
    }
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) co_return;
    state.close_reason = "client: " + error_kind(e);
  } catch (const TlsError& e) {
    state.close_reason = "client: " + error_kind(e);
  } catch (const std::exception& e) {
    state.close_reason = "client: " + error_kind(e) + ": " + e.what();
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
      auto message = co_await ws.recv();
      if (!message) {
        if (state.close_reason == "normal") state.close_reason = "upstream: ws_close";
        co_return;
      }
      state.stats.bytes_down += message->size();
      state.down_bytes += message->size();
      ++state.down_packets;
      // The payload lives in the WebSocket's receive buffer until the next recv: re-encrypt it
      // there instead of copying it out.
      std::span<uint8_t> data(const_cast<uint8_t*>(message->data()), message->size());
      ctx.tg_dec.apply(data);
      ctx.clt_enc.apply(data);
      co_await client.write(data);
    }
  } catch (const IncompleteReadError&) {
    state.close_reason = "upstream: tcp_reset";
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) co_return;
    state.close_reason = "upstream: " + error_kind(e);
  } catch (const TlsError& e) {
    state.close_reason = "upstream: " + error_kind(e);
  } catch (const std::exception& e) {
    state.close_reason = "upstream: " + error_kind(e) + ": " + e.what();
    logging::proxy().debug("[{}] ws->tcp ended: {}", state.label, e.what());
  }
}

enum class Direction { up, down };

// One direction of the TCP relay: up reads the client and writes the DC, down the reverse.
asio::awaitable<void> forward(ClientStream& client, tcp::socket& remote, Direction direction, CtrStream& decrypt,
                              CtrStream& encrypt, const std::string& label, Stats& stats) {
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
      if (is_up)
        co_await asio::async_write(remote, asio::buffer(chunk.data(), n), asio::use_awaitable);
      else
        co_await client.write(chunk);
    }
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) co_return;
    logging::proxy().debug("[{}] forward ended: {}", label, e.what());
  } catch (const std::exception& e) {
    logging::proxy().debug("[{}] forward ended: {}", label, e.what());
  }
}

// Runs both directions as tasks of their own until the first ends, then cancels the other and
// waits for it. Returns the cancellation of the relay's own task, if any, for the caller to
// rethrow after its clean-up. Written out rather than `up || down`, whose coroutine and group
// state would stay allocated beside the two tasks for as long as the session lasts.
asio::awaitable<std::exception_ptr> race(asio::awaitable<void> up, asio::awaitable<void> down) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  std::array<asio::cancellation_signal, 2> stop;
  std::array<bool, 2> running{true, true};
  auto start = [&](asio::awaitable<void> task, size_t i) {
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(stop[i].slot(), [&, i](std::exception_ptr) {
                     running[i] = false;
                     wake.cancel();
                   }));
  };
  start(std::move(up), 0);
  start(std::move(down), 1);

  std::exception_ptr cancelled;
  bool stopping = false;
  auto stop_the_rest = [&] {
    stopping = true;
    for (size_t i = 0; i < stop.size(); ++i) {
      if (running[i]) stop[i].emit(asio::cancellation_type::terminal);
    }
  };
  // Both tasks refer to this frame: it is left only once neither runs.
  while (running[0] || running[1]) {
    if (!stopping && !(running[0] && running[1])) {
      stop_the_rest();
      continue;
    }
    co_await wake.async_wait(use_tuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      // This task itself is cancelled: stop both directions, and keep waiting for them.
      if (!cancelled) cancelled = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
      co_await asio::this_coro::reset_cancellation_state();
      if (!stopping) stop_the_rest();
    }
  }
  co_return cancelled;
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

asio::awaitable<void> bridge_ws_reencrypt(ClientStream& client, RawWebSocket& ws, const std::string& label,
                                          CryptoCtx& ctx, Stats& stats, std::optional<int> dc, bool is_media,
                                          MsgSplitter* splitter) {
  const std::string dc_tag = dc && *dc != 0 ? fmt::format("DC{}{}", *dc, is_media ? "m" : "") : "DC?";
  const auto start = std::chrono::steady_clock::now();
  RelayState state{label, stats};

  auto cancelled = co_await race(tcp_to_ws(state, client, ws, ctx, splitter), ws_to_tcp(state, client, ws, ctx));

  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  logging::proxy().info("[{}] {} WS session closed ({}): ^{} ({} pkts) v{} ({} pkts) in {:.1f}s", label, dc_tag,
                        state.close_reason, human_bytes(static_cast<double>(state.up_bytes)), state.up_packets,
                        human_bytes(static_cast<double>(state.down_bytes)), state.down_packets, elapsed.count());
  co_await ws.close();
  client.close();
  if (cancelled) std::rethrow_exception(cancelled);
}

asio::awaitable<void> bridge_tcp_reencrypt(ClientStream& client, tcp::socket& remote, const std::string& label,
                                           CryptoCtx& ctx, Stats& stats) {
  auto cancelled = co_await race(forward(client, remote, Direction::up, ctx.clt_dec, ctx.tg_enc, label, stats),
                                 forward(client, remote, Direction::down, ctx.tg_dec, ctx.clt_enc, label, stats));
  client.close();
  asio::error_code ignored;
  remote.close(ignored);
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace corvane
