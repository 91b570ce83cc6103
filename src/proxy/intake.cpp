#include "proxy/intake.hpp"

#include "proxy/logging.hpp"

namespace corvane {

asio::awaitable<std::optional<ClientInit>> read_client_init(tcp::socket& client, std::string label,
                                                            std::chrono::steady_clock::duration read_limit) {
  ClientInit result;
  result.label = std::move(label);
  std::span<uint8_t> init(result.init);
  // The first byte is read on its own: it decides between the obfuscated and the other intakes.
  if (co_await read_exactly_within(client, init.first(1), read_limit) < 1 ||
      co_await read_exactly_within(client, init.subspan(1), read_limit) < HANDSHAKE_LEN - 1) {
    logging::proxy().debug("[{}] client disconnected before handshake", result.label);
    co_return std::nullopt;
  }
  co_return result;
}

}  // namespace corvane
