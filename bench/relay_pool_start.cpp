// The pool_start mode: from a session's init to its relay init at the gateway, half through a
// proxy with a warm pool, half through one that connects cold.
#include <algorithm>
#include <cstdio>

#include "relay_common.hpp"

namespace corvane::bench {

namespace {

// How long one session waits from sending its init until the gateway holds its relay init: what
// the proxy adds to a session's start. Through the warm proxy the relay init goes out on a pooled
// connection; through the cold one the proxy first connects, shakes hands and upgrades.
struct StartTimes {
  std::vector<double> warm_ms;
  std::vector<double> cold_ms;
};

double session_start_ms(const ProxyProcess& proxy, const testing::FakeGateway& gateway, size_t index,
                        size_t& relay_inits) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(proxy.endpoint());
  socket.set_option(tcp::no_delay(true));
  ObfuscatedClient cipher = client_cipher();
  auto sent = Clock::now();
  asio::write(socket, asio::buffer(cipher.init().data(), cipher.init().size()));
  if (!gateway.wait_for_sessions(relay_inits + 1, std::chrono::seconds(10)))
    throw std::runtime_error("session " + std::to_string(index) + ": no relay init at the gateway");
  ++relay_inits;
  // The newest relay init is this session's: sessions run one at a time.
  auto sessions = gateway.relay_sessions();
  auto newest = std::max_element(sessions.begin(), sessions.end(),
                                 [](const auto& a, const auto& b) { return a.init_at < b.init_at; });
  double ms = std::chrono::duration<double, std::milli>(newest->init_at - sent).count();

  // The route must also carry data, or a fast start means nothing.
  Bytes packet = make_packet(SMALL_PAYLOAD, static_cast<uint32_t>(index));
  Bytes wire = packet;
  cipher.encrypt_in_place(wire);
  asio::write(socket, asio::buffer(wire));
  Bytes echo(packet.size());
  asio::read(socket, asio::buffer(echo));
  cipher.decrypt_in_place(echo);
  if (echo != packet) throw std::runtime_error("session " + std::to_string(index) + ": the echo differs");
  if (!newest->violations.empty()) throw std::runtime_error("gateway: " + newest->violations.front());
  return ms;
}

}  // namespace

int run_pool_start(const Options& options) {
  const size_t count = options.sessions ? options.sessions : 200;
  testing::FakeGateway gateway;
  auto warm = start_proxy(options, 4);
  auto cold = start_proxy(options, 0);
  // The warm proxy's warm-up: 4 connections for each of DC 2 and DC 4, media and not.
  size_t requests = 16;
  if (!gateway.wait_for_requests(requests, std::chrono::seconds(10)))
    throw std::runtime_error("the warm proxy did not fill its pool\n" + warm->tail());

  StartTimes times;
  size_t relay_inits = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool pooled = i % 2 == 0;
    double ms = session_start_ms(pooled ? *warm : *cold, gateway, i, relay_inits);
    (pooled ? times.warm_ms : times.cold_ms).push_back(ms);
    // A pooled session makes its proxy open one connection to top the pool up, a cold session
    // opened its own: either way one more upgrade request, awaited so that the next session
    // meets a quiet proxy and a full pool.
    if (!gateway.wait_for_requests(++requests, std::chrono::seconds(10)))
      throw std::runtime_error("session " + std::to_string(i) + ": no refill or connect at the gateway");
  }
  auto max_of = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf(
      "relay_pool_start sessions=%zu warm_median_ms=%.3f warm_max_ms=%.3f cold_median_ms=%.3f cold_max_ms=%.3f\n",
      count, median(times.warm_ms), max_of(times.warm_ms), median(times.cold_ms), max_of(times.cold_ms));
  return 0;
}

}  // namespace corvane::bench
