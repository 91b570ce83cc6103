// The cost mode: the proxy's CPU time per GiB relayed on each route (WebSocket for a dd client,
// WebSocket for an ee client, direct TCP) against the route's floor measured in the same round:
// the same per-byte crypto in memory plus a plain relay moving the same bytes.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <asio/experimental/as_tuple.hpp>
#include <cstdio>
#include <optional>
#include <thread>

#include "relay_common.hpp"

namespace corvane::bench {

namespace {

using namespace asio::experimental::awaitable_operators;

// The proxy's default --buf-kb: its sockets' SO_SNDBUF and SO_RCVBUF. The plain relay uses it too.
constexpr int PROXY_SOCKET_BUFFER = 256 * 1024;

void set_relay_socket_options(tcp::socket& socket) {
  socket.set_option(tcp::no_delay(true));
  socket.set_option(asio::socket_base::receive_buffer_size(PROXY_SOCKET_BUFFER));
  socket.set_option(asio::socket_base::send_buffer_size(PROXY_SOCKET_BUFFER));
}

// Moves bytes between two TCP connections on one thread of its own, in the proxy's pattern
// (read up to 64 KiB, write it all, both directions at once), with no crypto and no framing.
// Serves connections one after another until destroyed; its thread's CPU time is the figure.
class PlainRelay {
 public:
  PlainRelay(tcp::endpoint upstream, const CpuPlan& cpus)
      : upstream_(upstream), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this, cpus] {
      pin_this_thread(cpus, cpus.relay);
      io_.run();
    });
    if (pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0) throw std::runtime_error("no thread clock");
  }
  ~PlainRelay() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
    });
    thread_.join();
  }
  PlainRelay(const PlainRelay&) = delete;
  PlainRelay& operator=(const PlainRelay&) = delete;

  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }
  double cpu_seconds() const { return thread_cpu_seconds(clock_); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, relay(std::move(client)), asio::detached);
    }
  }

  asio::awaitable<void> relay(tcp::socket client) {
    tcp::socket upstream(io_);
    try {
      co_await upstream.async_connect(upstream_, asio::use_awaitable);
      set_relay_socket_options(client);
      set_relay_socket_options(upstream);
      co_await (pump(client, upstream) || pump(upstream, client));
    } catch (const std::exception&) {
      // The benchmark's client notices a broken relay as a short echo.
    }
  }

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    Bytes buffer(RELAY_CHUNK);
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
    }
  }

  tcp::endpoint upstream_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
  clockid_t clock_{};
};

// The plain relay with its plain-TCP fake gateway behind it, and the load client's session
// through them; the relay init is the DC kind (the relay has no secret to strip), the packets and
// their sizes are the same.
struct PlainRelayRun {
  PlainRelayRun(const Bytes& packet, const CpuPlan& cpus)
      : gateway(make_gateway()),
        relay({asio::ip::address_v4::loopback(), gateway->port()}, cpus),
        session(relay.endpoint(), ObfuscatedClient::relay(DC, false, testing::Transport::intermediate), packet,
                [this] { return relay.cpu_seconds(); }) {}
  static std::unique_ptr<testing::FakeGateway> make_gateway() {
    auto gateway = testing::FakeGateway::tcp("127.0.0.1", 0);
    gateway->set_record_plaintext(false);
    return gateway;
  }
  std::unique_ptr<testing::FakeGateway> gateway;
  PlainRelay relay;
  BulkSession<TcpLink> session;
};

class CipherContext {
 public:
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  }
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// One TLS 1.3 record's AEAD work with TLS_AES_256_GCM_SHA384 (what the gateway negotiates, see
// the throughput line): a fresh nonce, the 5-byte header as additional data, the payload in
// place, the 16-byte tag made or checked.
void seal_record(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<uint8_t> record, uint64_t sequence,
                 std::span<uint8_t, 16> tag) {
  static constexpr std::array<uint8_t, 5> HEADER{0x17, 0x03, 0x03, 0x40, 0x11};
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[static_cast<size_t>(11 - i)] = static_cast<uint8_t>(sequence >> (8 * i));
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, HEADER.data(), HEADER.size()) == 1 &&
            EVP_CipherUpdate(ctx, record.data(), &n, record.data(), static_cast<int>(record.size())) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, record.data() + record.size(), &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  if (!ok) throw std::runtime_error("AES-GCM record failed");
}

enum class Route { websocket, tcp };

// CPU seconds of the per-byte crypto a session does for `bytes` in each direction. WebSocket:
// up, the client cipher's decryption, the relay cipher's encryption, the splitter's decryption
// and TLS record encryption; down, TLS record decryption and the two AES-CTR passes. The down
// direction opens the very records the up direction sealed, so every tag is checked for real.
// TCP: the four AES-CTR passes alone.
double crypto_floor_seconds(uint64_t bytes, Route route) {
  constexpr size_t RECORDS = RELAY_CHUNK / TLS_RECORD;
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  RAND_bytes(key.data(), key.size());
  RAND_bytes(iv.data(), iv.size());
  std::vector<std::unique_ptr<testing::Keystream>> ctr;
  for (int i = 0; i < 5; ++i) ctr.push_back(std::make_unique<testing::Keystream>(key, iv));
  CipherContext seal;
  CipherContext open;
  if (EVP_EncryptInit_ex(seal.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(open.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
    throw std::runtime_error("AES-GCM set-up failed");
  Bytes chunk(RELAY_CHUNK, 0x5a);
  std::array<std::array<uint8_t, 16>, RECORDS> tags{};
  uint64_t sequence = 0;

  double start = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (uint64_t done = 0; done < bytes; done += RELAY_CHUNK, sequence += RECORDS) {
    ctr[0]->apply(chunk);
    ctr[1]->apply(chunk);
    if (route == Route::websocket) {
      ctr[2]->apply(chunk);
      std::span<uint8_t> whole(chunk);
      for (size_t r = 0; r < RECORDS; ++r)
        seal_record(seal.get(), true, whole.subspan(r * TLS_RECORD, TLS_RECORD), sequence + r, tags[r]);
      for (size_t r = 0; r < RECORDS; ++r)
        seal_record(open.get(), false, whole.subspan(r * TLS_RECORD, TLS_RECORD), sequence + r, tags[r]);
    }
    ctr[3]->apply(chunk);
    ctr[4]->apply(chunk);
  }
  return thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
}

// CPU seconds of crypto_floor_seconds on a thread pinned where the relays run.
double crypto_floor_on_relay_cpu(uint64_t bytes, Route route, const CpuPlan& cpus) {
  double seconds = 0;
  std::thread([&] {
    pin_this_thread(cpus, cpus.relay);
    seconds = crypto_floor_seconds(bytes, route);
  }).join();
  return seconds;
}

// One route's figures over the rounds: CPU per GiB of the proxy and of its floor, the ratios.
struct RouteFigures {
  std::vector<double> proxy, floor, ratios, rate;
  void add(const BulkRound& bulk, const Meter& proxy_meter, double floor_seconds) {
    proxy.push_back(bulk.cpu_per_gib(proxy_meter));
    floor.push_back(floor_seconds / bulk.gib());
    ratios.push_back(proxy_meter.cpu_seconds() / floor_seconds);
    rate.push_back(bulk.mb_per_s(proxy_meter));
  }
  // "ws_s_per_gib=... ws_floor_s_per_gib=... ws_ratio=... ws_ratios=... ws_mb_s=..."
  std::string describe(const char* name) const {
    char line[256];
    std::snprintf(
        line, sizeof line, "%s_s_per_gib=%.3f %s_floor_s_per_gib=%.3f %s_ratio=%.3f %s_ratios=%s %s_mb_s=%.1f", name,
        median(proxy), name, median(floor), name, median(ratios), name, ratio_list(ratios).c_str(), name, median(rate));
    return line;
  }
};

}  // namespace

// Host load changes from one second to the next (in a VM it inflates CPU time too), so each round
// keeps one session open per route and one through the plain relay, and moves its bytes in
// slices: every route's slice, then the plain relay's, then the crypto floors', over and over.
// A route and its floor are then measured within a second of each other all through the round,
// rather than seconds apart. The figures are medians over rounds, each ratio the median of the
// rounds' ratios. The floors share their plain relay run: it moves the same bytes in the same
// pattern for every route.
int run_cost(const Options& options) {
  constexpr size_t SLICES = 8;
  const CpuPlan cpus = plan_cpus();
  pin_this_thread(cpus, cpus.relay);
  auto dd_proxy = start_proxy(options);
  auto ee_proxy = start_proxy(options, 0, {"--fake-tls-domain", FAKE_TLS_DOMAIN});
  pin_this_thread(cpus, cpus.load);
  testing::FakeGateway gateway;
  gateway.set_record_plaintext(false);
  auto dc = testing::FakeGateway::tcp(TCP_DC_ADDRESS);
  dc->set_record_plaintext(false);
  const BulkRound asked(options, 1);
  const size_t slice = std::max<size_t>(1, asked.count / SLICES);
  const size_t slices = asked.count / slice;
  const BulkRound bulk(asked.packet, slices * slice);  // whole slices
  const uint64_t slice_bytes = uint64_t{slice} * bulk.packet.size();

  auto wanted = [&](const char* route) {
    return ("," + options.routes + ",").find(std::string(",") + route + ",") != std::string::npos;
  };
  auto proxy_cpu = [](const ProxyProcess& proxy) {
    return [pid = proxy.pid()] { return testing::process_cpu_seconds(pid); };
  };
  RouteFigures ws, ee, tcp_route;
  std::vector<double> relay_cpu, ws_crypto, tcp_crypto, relay_rate, ee_vs_dd;
  for (int round = 0; round < options.rounds; ++round) {
    std::optional<BulkSession<TcpLink>> dd_session, tcp_session;
    std::optional<BulkSession<FakeTlsLink>> ee_session;
    const size_t ws_id = gateway.connection_count();
    if (wanted("ws")) dd_session.emplace(dd_proxy->endpoint(), client_cipher(), bulk.packet, proxy_cpu(*dd_proxy));
    const size_t ee_id = gateway.connection_count();
    if (wanted("ee")) ee_session.emplace(ee_proxy->endpoint(), client_cipher(), bulk.packet, proxy_cpu(*ee_proxy));
    const size_t tcp_id = dc->connection_count();
    if (wanted("tcp"))
      tcp_session.emplace(dd_proxy->endpoint(), client_cipher(TCP_DC), bulk.packet, proxy_cpu(*dd_proxy));
    PlainRelayRun plain(bulk.packet, cpus);
    double ws_crypto_s = 0, tcp_crypto_s = 0;
    for (size_t i = 0; i < slices; ++i) {
      if (dd_session) dd_session->transfer(slice);
      if (ee_session) ee_session->transfer(slice);
      if (tcp_session) tcp_session->transfer(slice);
      plain.session.transfer(slice);
      ws_crypto_s += crypto_floor_on_relay_cpu(slice_bytes, Route::websocket, cpus);
      tcp_crypto_s += crypto_floor_on_relay_cpu(slice_bytes, Route::tcp, cpus);
    }
    const size_t packets = bulk.count + 1;
    if (dd_session) check_gateway_session(gateway, ws_id, packets);
    if (ee_session) check_gateway_session(gateway, ee_id, packets);
    if (tcp_session) check_gateway_session(*dc, tcp_id, packets);
    check_gateway_session(*plain.gateway, 0, packets);

    const Meter& plain_meter = plain.session.meter();
    if (dd_session) ws.add(bulk, dd_session->meter(), plain_meter.cpu_seconds() + ws_crypto_s);
    if (ee_session) ee.add(bulk, ee_session->meter(), plain_meter.cpu_seconds() + ws_crypto_s);
    if (tcp_session) tcp_route.add(bulk, tcp_session->meter(), plain_meter.cpu_seconds() + tcp_crypto_s);
    if (dd_session && ee_session)
      ee_vs_dd.push_back(ee_session->meter().cpu_seconds() / dd_session->meter().cpu_seconds());
    relay_cpu.push_back(bulk.cpu_per_gib(plain_meter));
    ws_crypto.push_back(ws_crypto_s / bulk.gib());
    tcp_crypto.push_back(tcp_crypto_s / bulk.gib());
    relay_rate.push_back(bulk.mb_per_s(plain_meter));
  }
  std::printf(
      "relay_cost gib_per_round=%.3f rounds=%d pinned=%d plain_relay_s_per_gib=%.3f ws_crypto_s_per_gib=%.3f "
      "tcp_crypto_s_per_gib=%.3f plain_relay_mb_s=%.1f",
      bulk.gib(), options.rounds, cpus.pinned ? 1 : 0, median(relay_cpu), median(ws_crypto), median(tcp_crypto),
      median(relay_rate));
  if (!ws.proxy.empty()) std::printf(" %s", ws.describe("ws").c_str());
  if (!ee.proxy.empty()) std::printf(" %s", ee.describe("ee").c_str());
  if (!tcp_route.proxy.empty()) std::printf(" %s", tcp_route.describe("tcp").c_str());
  if (!ee_vs_dd.empty())
    std::printf(" ee_vs_dd=%.3f ee_vs_dd_ratios=%s", median(ee_vs_dd), ratio_list(ee_vs_dd).c_str());
  std::printf("\n");
  return 0;
}

}  // namespace corvane::bench
