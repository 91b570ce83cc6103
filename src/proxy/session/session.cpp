#include "session/session.hpp"

#include "base/logging.hpp"
#include "client/intake.hpp"
#include "session/route.hpp"

namespace corvane {

namespace {

void log_session_error(const std::string& label, std::exception_ptr error) {
  auto& log = logging::proxy();
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError&) {
    log.warn("[{}] timeout during handshake", label);
  } catch (const IncompleteReadError&) {
    log.debug("[{}] client disconnected", label);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted)
      log.debug("[{}] cancelled", label);
    else if (e.code() == asio::error::connection_reset)
      log.debug("[{}] connection reset", label);
    else
      log.error("[{}] unexpected OS error: {}", label, logging::describe(e));
  } catch (const std::exception& e) {
    log.error("[{}] unexpected: {}", label, logging::describe(e));
  } catch (...) {
    log.error("[{}] unexpected: unknown error", label);
  }
}

}  // namespace

asio::awaitable<void> handle_client(RunContext& run, tcp::socket client, std::shared_ptr<const Bytes> secret) {
  const ProxySettings& settings = run.settings;
  Stats& stats = run.stats;
  ++stats.connections_total;
  ++stats.connections_active;
  run.memory_return.session_started();
  std::string label = peer_label(client);
  set_sock_opts(client, settings.buffer_size);
  TcpClientStream stream(std::move(client));

  // One frame from intake to the relay's end: each coroutine layer here would stay allocated
  // for as long as the session lasts.
  std::exception_ptr error;
  try {
    FakeTlsMode fake_tls{*secret, settings.fake_tls_domain, &stats, &run.replays};
    auto intake =
        co_await read_client_init(stream, label, settings.proxy_protocol, run.limits.intake_read, std::move(fake_tls));
    if (intake) {
      label = intake->label;
      ClientStream& session = intake->tls ? static_cast<ClientStream&>(*intake->tls) : stream;
      auto decoded = try_handshake(intake->init, *secret);
      // A plain obfuscated init is guarded here (a fake-TLS session was, by its hello): a real
      // client draws a fresh one for every connection, so one seen before is a replay. Its key
      // material is what counts, the first 8 bytes carry none.
      const bool replayed = decoded && !intake->tls && run.replays.seen(decoded->prekey_iv);
      if (decoded && !replayed) {
        if (!intake->tls) run.replays.remember(decoded->prekey_iv, ReplayCache::NEVER);
        logging::proxy().debug("[{}] handshake ok: DC{}{} proto=0x{:08X}", label, decoded->dc,
                               decoded->is_media ? " media" : "", proto_int_of(decoded->tag));
        co_await route_session(run, session, *decoded, *secret, label);
      } else {
        ++stats.connections_bad;
        if (replayed)
          logging::proxy().debug("[{}] init replayed -> draining", label);
        else
          logging::proxy().warn("[{}] bad handshake (wrong secret or proto)", label);
        // Held until it leaves, with no byte back: a prober learns nothing from timing or
        // answers. A server stop still ends it as a cancellation.
        co_await discard_input(session);
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) log_session_error(label, error);

  --stats.connections_active;
  stream.close();
  // After the close, so that the socket's own memory is gone by the time the return runs.
  run.memory_return.session_ended(stats.connections_active);
}

}  // namespace corvane
