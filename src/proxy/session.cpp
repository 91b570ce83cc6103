/*
 * Runs one accepted client from the socket options to the close, with handle_client as the outer
 * frame and serve as the part that may throw. The init is read under the intake limit and then
 * checked against the secret; a client that fails the check is drained, not answered. An exception
 * from either step surfaces in handle_client, which turns it into a log line. The label is shared
 * by reference, so that line carries whatever serve last stored in it.
 */
#include "proxy/session.hpp"

#include <array>

#include "proxy/config.hpp"
#include "proxy/intake.hpp"
#include "proxy/logging.hpp"
#include "proxy/stats.hpp"

namespace corvane {

namespace {

/// A client whose init failed validation gets no byte back and is held until it leaves, so a
/// prober learns nothing from timing or answers. A server stop still ends it as a cancellation.
asio::awaitable<void> drain(tcp::socket& client) {
  std::array<uint8_t, 4096> sink;
  for (;;) {
    // use_tuple returns the error as a value, so an ordinary end of stream leaves the loop quietly
    // while an abort is thrown on to handle_client.
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), use_tuple);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return;
  }
}

asio::awaitable<void> serve(tcp::socket& client, ByteView secret, std::string& label, const SessionLimits& limits) {
  auto intake = co_await read_client_init(client, label, limits.intake_read);
  if (!intake) co_return;
  label = intake->label;

  auto hello = try_handshake(intake->init, secret);
  if (!hello) {
    ++stats.connections_bad;
    logging::proxy().warn("[{}] bad handshake (wrong secret or proto)", label);
    co_await drain(client);
    co_return;
  }
  logging::proxy().debug("[{}] handshake ok: DC{}{} proto=0x{:08X}", label, hello->dc, hello->is_media ? " media" : "",
                         proto_int_of(hello->tag));
}

// Rethrows the stored exception to sort it by type. The narrow handlers must stay above
// std::exception, as the first match wins.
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

asio::awaitable<void> handle_client(tcp::socket client, ByteView secret, SessionLimits limits) {
  ++stats.connections_total;
  ++stats.connections_active;
  std::string label = peer_label(client);
  set_sock_opts(client, proxy_config.buffer_size);

  std::exception_ptr error;
  try {
    co_await serve(client, secret, label, limits);
  } catch (...) {
    // Cancellation is caught here too, so the awaiting caller sees a normal return and the cleanup
    // below still runs.
    error = std::current_exception();
  }
  if (error) log_session_error(label, error);

  --stats.connections_active;
  asio::error_code ignored;
  // The error_code overload keeps a failing close from throwing out of the session.
  client.close(ignored);
}

}  // namespace corvane
