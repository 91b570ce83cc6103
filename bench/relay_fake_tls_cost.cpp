// The fake_tls_cost mode: the proxy's CPU time per GiB of an ee (fake-TLS) session against a dd
// session through a second proxy, in the same rounds.
#include <cstdio>
#include <ctime>

#include "relay_common.hpp"
#include "support/fake_tls_client.hpp"

namespace corvane::bench {

namespace {

// The fake-TLS proxy's masking domain; the benchmark's sessions all verify, so it is never dialled.
constexpr const char* FAKE_TLS_DOMAIN = "masking.corvane.test";

// The load client of an ee secret: the signed hello and the server's answer when it connects,
// then every packet in application-data records of at most 16 KiB, as Telegram apps send them.
class FakeTlsLink {
 public:
  explicit FakeTlsLink(asio::io_context& io) : socket_(io), in_(RECEIVE_BUFFER) {}

  asio::awaitable<void> connect(tcp::endpoint to) {
    co_await socket_.async_connect(to, asio::use_awaitable);
    socket_.set_option(tcp::no_delay(true));
    testing::FakeTlsHelloParams params;
    params.unix_time = static_cast<uint32_t>(std::time(nullptr));
    params.server_name = FAKE_TLS_DOMAIN;
    const Bytes hello = testing::make_fake_tls_hello(SECRET, params);
    co_await asio::async_write(socket_, asio::buffer(hello), asio::use_awaitable);
    Bytes answer;
    while (!testing::server_answer_length(answer)) {
      size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::use_awaitable);
      answer.insert(answer.end(), in_.begin(), in_.begin() + static_cast<long>(n));
    }
    if (answer.size() != *testing::server_answer_length(answer) || !testing::check_server_answer(SECRET, hello, answer))
      throw std::runtime_error("the proxy's fake-TLS answer does not check out");
  }
  asio::awaitable<void> send(std::span<const uint8_t> data) {
    out_ = testing::tls_records(data, TLS_RECORD);
    co_await asio::async_write(socket_, asio::buffer(out_), asio::use_awaitable);
  }
  asio::awaitable<std::span<uint8_t>> receive() {
    payload_.clear();
    while (payload_.empty()) {
      size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::use_awaitable);
      records_.feed(std::span(in_.data(), n), payload_);
      if (!records_.other_types().empty()) throw std::runtime_error("the proxy sent a record other than data");
    }
    co_return std::span<uint8_t>(payload_);
  }

 private:
  static constexpr size_t RECEIVE_BUFFER = 256 * 1024;
  tcp::socket socket_;
  Bytes in_;
  Bytes out_;
  Bytes payload_;
  testing::TlsRecordReader records_;
};

}  // namespace

// The same session through two proxies, a dd one and a fake-TLS one, alternating within each
// round; the figure is the median of the rounds' ratios of their CPU times.
int run_fake_tls_cost(const Options& options) {
  const CpuPlan cpus = plan_cpus();
  pin_this_thread(cpus, cpus.relay);
  auto dd_proxy = start_proxy(options);
  auto ee_proxy = start_proxy(options, 0, {"--fake-tls-domain", FAKE_TLS_DOMAIN});
  pin_this_thread(cpus, cpus.load);
  testing::FakeGateway gateway;
  gateway.set_record_plaintext(false);
  const BulkRound bulk(options, 4);

  std::vector<double> dd_cpu, ee_cpu, ratios, dd_rate, ee_rate;
  for (int round = 0; round < options.rounds; ++round) {
    size_t id = gateway.connection_count();
    Meter dd = bulk_through<TcpLink>(*dd_proxy, bulk.packet, bulk.count);
    check_gateway_session(gateway, id, bulk.count + 1);
    Meter ee = bulk_through<FakeTlsLink>(*ee_proxy, bulk.packet, bulk.count);
    check_gateway_session(gateway, id + 1, bulk.count + 1);
    dd_cpu.push_back(bulk.cpu_per_gib(dd));
    ee_cpu.push_back(bulk.cpu_per_gib(ee));
    ratios.push_back(ee.cpu_seconds() / dd.cpu_seconds());
    dd_rate.push_back(bulk.mb_per_s(dd));
    ee_rate.push_back(bulk.mb_per_s(ee));
  }
  std::printf(
      "relay_fake_tls_cost gib_per_round=%.3f rounds=%d pinned=%d dd_s_per_gib=%.3f ee_s_per_gib=%.3f ratio=%.3f "
      "ratios=%s dd_mb_s=%.1f ee_mb_s=%.1f\n",
      bulk.gib(), options.rounds, cpus.pinned ? 1 : 0, median(dd_cpu), median(ee_cpu), median(ratios),
      ratio_list(ratios).c_str(), median(dd_rate), median(ee_rate));
  return 0;
}

}  // namespace corvane::bench
