#include "proxy/intake.hpp"

#include <algorithm>

#include "proxy/logging.hpp"
#include "proxy/proxy_header.hpp"
#include "proxy/ws_frame.hpp"

namespace corvane {

namespace {

// Reads up to and including the first line feed; whatever came after it is put back. Nothing
// when the stream ends first.
asio::awaitable<std::optional<Bytes>> read_line(TcpClientStream& client) {
  Bytes line;
  uint8_t chunk[4096];
  for (;;) {
    size_t n = co_await client.read_some(chunk);
    if (n == 0) co_return std::nullopt;
    auto* lf = std::find(chunk, chunk + n, '\n');
    if (lf != chunk + n) {
      line.insert(line.end(), chunk, lf + 1);
      client.unread({lf + 1, static_cast<size_t>(chunk + n - lf - 1)});
      co_return line;
    }
    line.insert(line.end(), chunk, chunk + n);
    if (line.size() > MAX_PROXY_LINE) throw std::length_error("PROXY header line exceeds 64 KiB");
  }
}

}  // namespace

asio::awaitable<std::optional<ClientInit>> read_client_init(TcpClientStream& client, std::string label,
                                                            bool proxy_protocol,
                                                            std::chrono::steady_clock::duration read_limit) {
  auto& log = logging::proxy();
  ClientInit result;
  result.label = std::move(label);

  if (proxy_protocol) {
    auto line = co_await within(read_line(client), read_limit);
    if (!line) {
      log.debug("[{}] disconnected during PROXY header", result.label);
      co_return std::nullopt;
    }
    auto header = parse_proxy_header(*line);
    if (header.is_proxy_line) {
      if (header.label) result.label = *header.label;
      log.debug("[{}] PROXY protocol: {}", result.label, header.text);
    } else {
      log.debug("[{}] expected PROXY header, got: {}", result.label, ws::quoted(header.text.substr(0, 60)));
    }
  }

  std::span<uint8_t> init(result.init);
  // The first byte is read on its own: it decides between the obfuscated and the other intakes.
  if (co_await read_exactly_within(client, init.first(1), read_limit) < 1 ||
      co_await read_exactly_within(client, init.subspan(1), read_limit) < HANDSHAKE_LEN - 1) {
    log.debug("[{}] client disconnected before handshake", result.label);
    co_return std::nullopt;
  }
  co_return result;
}

}  // namespace corvane
