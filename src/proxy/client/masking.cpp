#include "client/masking.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "base/logging.hpp"
#include "base/resolve.hpp"

namespace corvane {

using namespace asio::experimental::awaitable_operators;

namespace {

// What one read moves: a TLS record's worth.
constexpr size_t MASKING_CHUNK = 16384;

asio::awaitable<void> connect_site(tcp::socket& site, std::string domain, std::chrono::steady_clock::duration limit) {
  const auto endpoints = co_await resolve(std::move(domain), 443, limit);
  co_await asio::async_connect(site, endpoints, asio::use_awaitable);
}

void close_quietly(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> client_to_site(ClientStream& client, tcp::socket& site) {
  std::vector<uint8_t> buffer(MASKING_CHUNK);
  try {
    for (;;) {
      const size_t n = co_await client.read_some(buffer);
      // Zero is the end of the client's stream and leads to the half-close below; an error takes
      // the other path and closes the site, which makes the pending read in site_to_client fail.
      if (n == 0) break;
      co_await asio::async_write(site, asio::buffer(buffer.data(), n), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    close_quietly(site);
    co_return;
  }
  // The prober may be waiting for the answer to what it sent: only its direction is over.
  asio::error_code ignored;
  site.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> site_to_client(tcp::socket& site, ClientStream& client) {
  std::vector<uint8_t> buffer(MASKING_CHUNK);
  try {
    for (;;) {
      // With use_tuple the end of the stream and a failure both arrive in ec, so both leave the
      // loop and reach the close that releases client_to_site from its read.
      auto [ec, n] = co_await site.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) break;
      ByteView chunk(buffer.data(), n);
      co_await client.write(chunk);
    }
  } catch (const std::exception&) {
  }
  client.close();
}

}  // namespace

asio::awaitable<void> proxy_to_masking_domain(ClientStream& client, ByteView initial_data, std::string domain,
                                              std::string label, Stats& stats,
                                              std::chrono::steady_clock::duration connect_limit) {
  auto& log = logging::proxy();
  tcp::socket site(co_await asio::this_coro::executor);
  try {
    co_await within(connect_site(site, domain, connect_limit), connect_limit);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log.warn("[{}] masking: cannot connect to {}:443: {}", label, domain, logging::describe(e));
    co_return;
  }
  log.debug("[{}] masking -> {}:443", label, domain);
  ++stats.connections_masked;

  std::exception_ptr cancelled;
  try {
    if (!initial_data.empty())
      co_await asio::async_write(site, asio::buffer(initial_data.data(), initial_data.size()), asio::use_awaitable);
    co_await (client_to_site(client, site) && site_to_client(site, client));
    // Both directions swallow their errors, a cancellation among them: report it after all.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw std::system_error(asio::error::operation_aborted);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) cancelled = std::current_exception();
  }
  close_quietly(site);
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace corvane
