// The throughput mode: one session's rate through the proxy against the same client on the
// gateway directly.
#include <cstdio>

#include "relay_common.hpp"
#include "support/ws_client.hpp"

namespace corvane::bench {

namespace {

// The load client speaking to the gateway itself: TLS and WebSocket done here.
class WsLink {
 public:
  explicit WsLink(asio::io_context& io) : client_(io) {}

  asio::awaitable<void> connect() {
    const std::string head = co_await client_.upgrade(testing::GATEWAY_ADDRESS, GATEWAY_NAME, GATEWAY_NAME, "/apiws");
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("gateway refused the upgrade: " + head);
  }
  std::string cipher_name() { return client_.cipher_name(); }
  asio::awaitable<void> send(std::span<const uint8_t> payload) { co_await client_.send(payload); }
  // The next binary message's payload.
  asio::awaitable<std::span<uint8_t>> receive() {
    for (;;) {
      auto frame = co_await client_.receive();
      if (frame.opcode == testing::WsClient::OP_CLOSE) throw std::runtime_error("gateway sent a close frame");
      if (frame.opcode == testing::WsClient::OP_BINARY) co_return frame.payload;
    }
  }

 private:
  testing::WsClient client_;
};

// The same load spoken straight to the gateway: TLS, WebSocket and relay init done here.
Meter bulk_direct(const Bytes& packet, size_t count, std::string* cipher_name) {
  Meter meter([] { return thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID); });
  asio::io_context io;
  WsLink link(io);
  ObfuscatedClient cipher = ObfuscatedClient::relay(DC, false, testing::Transport::intermediate);
  run_client(io, bulk_transfer(link, link.connect(), cipher, packet, count, meter), BULK_LIMIT);
  if (cipher_name) *cipher_name = link.cipher_name();
  return meter;
}

}  // namespace

int run_throughput(const Options& options) {
  testing::FakeGateway gateway;
  gateway.set_record_plaintext(false);
  auto proxy = start_proxy(options);
  const BulkRound bulk(options, 2);

  // Alternating rounds, so a change of load on the machine touches both sides alike.
  std::vector<double> direct_rates;
  std::vector<double> proxy_rates;
  std::string cipher;
  for (int round = 0; round < options.rounds; ++round) {
    size_t id = gateway.connection_count();
    direct_rates.push_back(bulk.mb_per_s(bulk_direct(bulk.packet, bulk.count, &cipher)));
    check_gateway_session(gateway, id, bulk.count + 1);
    proxy_rates.push_back(bulk.mb_per_s(bulk_through<TcpLink>(*proxy, bulk.packet, bulk.count)));
    check_gateway_session(gateway, id + 1, bulk.count + 1);
  }
  double direct = median(direct_rates);
  double through = median(proxy_rates);
  std::printf("relay_throughput mib=%.0f rounds=%d proxy_mb_s=%.1f direct_mb_s=%.1f ratio=%.3f tls=%s\n",
              bulk.bytes() / (1 << 20), options.rounds, through, direct, through / direct, cipher.c_str());
  return 0;
}

}  // namespace corvane::bench
