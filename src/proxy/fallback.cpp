/*
 * Reaches a DC over plain TCP: its address is looked up in a table, the connection is raced
 * against a timer, and the session is then handed to the re-encrypting relay.
 */
#include "proxy/fallback.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "proxy/logging.hpp"
#include "proxy/stats.hpp"
#include "proxy/transport.hpp"

namespace corvane {

using namespace asio::experimental::awaitable_operators;

namespace {
// A DC that does not answer within this is treated as unreachable.
constexpr auto TCP_CONNECT_LIMIT = 10s;
}  // namespace

asio::awaitable<bool> tcp_fallback(ClientStream& client, const std::string& dst, uint16_t port, const Init& relay_init,
                                   const std::string& label, CryptoCtx& ctx) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket remote(executor);
  try {
    // Only a literal IP address parses here; a host name throws and ends as a warning and false.
    auto address = asio::ip::make_address(dst);
    asio::steady_timer timer(executor, TCP_CONNECT_LIMIT);
    // use_tuple turns a refused connection into a completed operation, which ends the race at
    // once. If it threw instead, the || would go on waiting for the timer.
    auto result = co_await (remote.async_connect(tcp::endpoint(address, port), use_tuple) || timer.async_wait(use_tuple));
    if (result.index() == 1) {
      if (std::get<0>(std::get<1>(result))) throw std::system_error(asio::error::operation_aborted);
      throw TimeoutError();
    }
    if (auto [ec] = std::get<0>(result); ec) throw std::system_error(ec);
  } catch (const std::system_error& e) {
    // Cancellation must reach the caller, or a stopped session would look like an unreachable DC.
    if (e.code() == asio::error::operation_aborted) throw;
    logging::proxy().warn("[{}] TCP fallback to {}:{} failed: {}", label, dst, port, logging::describe(e));
    co_return false;
  } catch (const std::exception& e) {
    logging::proxy().warn("[{}] TCP fallback to {}:{} failed: {}", label, dst, port, logging::describe(e));
    co_return false;
  }

  // Outside the try block errors go to the caller, since false promises that the client is still
  // untouched.
  ++stats.connections_tcp_fallback;
  co_await asio::async_write(remote, asio::buffer(relay_init), asio::use_awaitable);
  co_await bridge_tcp_reencrypt(client, remote, label, ctx);
  co_return true;
}

// The session's members are references, so what they refer to must outlive this coroutine. An
// unknown DC gives false without a log line.
asio::awaitable<bool> do_fallback(FallbackSession s) {
  auto address = DC_DEFAULT_IPS.find(s.dc);
  if (address == DC_DEFAULT_IPS.end()) co_return false;
  logging::proxy().info("[{}] DC{}{} -> TCP fallback to {}:443", s.label, s.dc, s.is_media ? " media" : "",
                        address->second);
  co_return co_await tcp_fallback(s.client, address->second, 443, s.relay_init, s.label, s.ctx);
}

}  // namespace corvane
