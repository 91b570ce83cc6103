// Fake-TLS mode end to end: ee sessions through the proxy to the fake gateway, probes handed to
// the masking site byte for byte, the redirect for non-TLS clients, and how intake ends.
#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <random>

#include "base/settings.hpp"
#include "base/stats.hpp"
#include "base/text.hpp"
#include "support/bytes.hpp"
#include "support/child_process.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_tls_client.hpp"
#include "support/log_capture.hpp"
#include "support/masking_site.hpp"
#include "support/obfuscated_client.hpp"
#include "support/real_client_hellos.hpp"
#include "support/server_thread.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"

namespace corvane::testing {
namespace {

using testing::concat;
using testing::from_hex;

using namespace std::chrono_literals;
using ReadOutcome = TcpPeer::ReadOutcome;
using Bytes = std::vector<uint8_t>;

// A fixed seed makes mt19937 give the same bytes on every run and platform, so a failing test can
// be repeated.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The hello is stamped with the time of the call, so it should be made right before it is sent,
// not once for the whole suite.
Bytes hello_now(std::span<const uint8_t> secret = SECRET) {
  FakeTlsHelloParams params;
  params.unix_time = static_cast<uint32_t>(std::time(nullptr));
  params.server_name = MASKING_SITE_NAME;
  return make_fake_tls_hello(secret, params);
}

// Reads everything until the peer closes (or nothing more comes within the wait).
Bytes read_until_closed(TcpPeer& peer) {
  Bytes all;
  for (;;) {
    auto read = peer.read_some(DEFAULT_WAIT);
    // A close, a reset and a timeout all end the loop and look alike to the caller. A test that
    // cares which one it was must read for itself, as the browser test does.
    if (read.outcome != ReadOutcome::data) return all;
    all.insert(all.end(), read.bytes.begin(), read.bytes.end());
  }
}

// Sends `hello` and reads the answer, which must be a server hello signed for it and nothing
// more.
::testing::AssertionResult served(TcpPeer& client, const Bytes& hello, std::span<const uint8_t> secret = SECRET) {
  client.send(hello);
  Bytes answer;
  while (!server_answer_length(answer)) {
    auto read = client.read_some(DEFAULT_WAIT);
    if (read.outcome != ReadOutcome::data)
      return ::testing::AssertionFailure() << "no server hello (" << answer.size() << " bytes came)";
    answer.insert(answer.end(), read.bytes.begin(), read.bytes.end());
  }
  if (answer.size() > *server_answer_length(answer))
    return ::testing::AssertionFailure() << "bytes after the server hello";
  return check_server_answer(secret, hello, answer);
}

// A Telegram app with an ee secret: the signed hello, then its obfuscated stream in TLS records.
struct EeClient {
  EeClient(int port, int dc, Transport transport) : obfuscation(SECRET, dc, false, transport), peer(port) {}

  // Sends the hello and checks the answer; `first_data` travels in the init's record, as real
  // clients send it.
  ::testing::AssertionResult handshake(const Bytes& first_plain = {}) {
    auto checked = served(peer, hello_now());
    if (!checked) return checked;
    Bytes init(obfuscation.init().begin(), obfuscation.init().end());
    peer.send(tls_records(concat({init, obfuscation.encrypt(first_plain)})));
    return ::testing::AssertionSuccess();
  }
  void send_plain(const Bytes& plain) { ASSERT_TRUE(peer.send(tls_records(obfuscation.encrypt(plain)))); }
  ::testing::AssertionResult receive(size_t n, Bytes& plain) {
    Bytes payload;
    while (payload.size() < n) {
      auto read = peer.read_some(DEFAULT_WAIT);
      if (read.outcome != ReadOutcome::data)
        return ::testing::AssertionFailure() << "echo stopped after " << payload.size() << " of " << n << " bytes";
      reader.feed(read.bytes, payload);
    }
    if (!reader.other_types().empty()) return ::testing::AssertionFailure() << "a record other than application data";
    plain = obfuscation.decrypt(payload);
    return ::testing::AssertionSuccess();
  }

  ObfuscatedClient obfuscation;
  TcpPeer peer;
  TlsRecordReader reader;
};

class FakeTlsTest : public ::testing::Test {
 protected:
  FakeTlsTest() { settings_.fake_tls_domain = MASKING_SITE_NAME; }

  void start(ServerTiming timing = {}) {
    server_ = std::make_unique<ServerThread>(settings_, timing);
    ASSERT_TRUE(log_.wait_for_line("  Connect:"));
  }
  uint64_t masked() { return server_->stats().connections_masked; }
  // From now on the run checks hellos against `now_`.
  void pin_clock(int64_t now) {
    now_ = now;
    server_->call([this] { server_->context().replays.set_clock([this] { return now_.load(); }); });
  }
  // Sends `hello` on a connection of its own, which must meet exactly `site_answer`, and the site
  // exactly the hello as its `nth` connection.
  ::testing::AssertionResult meets_the_site(const Bytes& hello, FakeMaskingSite& site, const Bytes& site_answer,
                                            size_t nth) {
    TcpPeer probe(settings_.port);
    probe.send(hello);
    const Bytes seen = read_until_closed(probe);
    probe.close();
    if (seen != site_answer) return ::testing::AssertionFailure() << "the probe saw " << seen.size() << " other bytes";
    if (auto finished = site.wait_for_finished(nth); !finished) return finished;
    if (site.received().at(nth - 1) != hello) return ::testing::AssertionFailure() << "the site got other bytes";
    return ::testing::AssertionSuccess();
  }

  ProxySettings settings_ = test_settings(SECRET_HEX);
  LogCapture log_;
  std::atomic<int64_t> now_{0};
  std::unique_ptr<ServerThread> server_;
};

TEST_F(FakeTlsTest, EeSessionEchoesThroughTheGatewayInRecords) {
  FakeGateway gateway;
  start();
  EeClient client(settings_.port, 2, Transport::intermediate);
  // The first packet shares the init's record; later ones span several records.
  const Bytes first = client.obfuscation.frame(random_bytes(120, 1));
  ASSERT_TRUE(client.handshake(first));
  ASSERT_TRUE(log_.wait_for_line(spdlog::level::debug, "Fake TLS handshake ok (ts="));
  Bytes stream = first;
  for (size_t size : {4u, 70000u, 508u, 40000u}) {
    const Bytes frame = client.obfuscation.frame(random_bytes(size, static_cast<uint32_t>(size)));
    client.send_plain(frame);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }

  Bytes echoed;
  ASSERT_TRUE(client.receive(stream.size(), echoed));
  EXPECT_TRUE(echoed == stream) << "the echo differs from what was sent";
  ASSERT_TRUE(gateway.wait_for_packets(0, 5));
  auto session = gateway.session(0);
  EXPECT_TRUE(session.violations.empty()) << session.violations.front();
  EXPECT_TRUE(session.received == stream);
  for (size_t length : client.reader.record_lengths()) EXPECT_LE(length, 16384u);

  client.peer.close();
  EXPECT_TRUE(log_.wait_for_line("DC2 WS session closed"));
}

TEST_F(FakeTlsTest, ProbeFailingVerificationMeetsTheMaskingSiteByteForByte) {
  const Bytes probe_hello = hello_now(std::array<uint8_t, 16>{});  // signed with another secret
  const Bytes probe_rest = random_bytes(3000, 2);
  const Bytes site_answer = random_bytes(50000, 3);
  FakeMaskingSite site(probe_hello.size() + probe_rest.size(), site_answer);
  start();
  const uint64_t masked_before = masked();

  TcpPeer probe(settings_.port);
  probe.send(probe_hello);
  probe.send(probe_rest);
  const Bytes seen = read_until_closed(probe);
  EXPECT_EQ(seen.size(), site_answer.size());
  EXPECT_TRUE(seen == site_answer) << "the probe must see exactly the site's bytes";
  probe.close();

  ASSERT_TRUE(site.wait_for_finished(1));
  EXPECT_TRUE(site.received().at(0) == concat({probe_hello, probe_rest}))
      << "the site must see exactly the probe's bytes";
  EXPECT_TRUE(log_.find(
      fmt::format("Fake TLS verify failed (size={} rec={}) -> masking", probe_hello.size(), probe_hello.size() - 5)));
  EXPECT_TRUE(log_.find("masking -> masking.corvane.test:443"));
  EXPECT_EQ(masked(), masked_before + 1);
}

TEST_F(FakeTlsTest, ReplayedRealHelloMeetsTheSiteWithinItsWindowAndAfter) {
  const testing::RealHello& captured = testing::real_hello("ok-19dfe38384b9884b");
  settings_ = test_settings(testing::REAL_CLIENT_SECRET);
  settings_.fake_tls_domain = MASKING_SITE_NAME;
  const Bytes secret = from_hex(testing::REAL_CLIENT_SECRET);
  const Bytes hello = from_hex(captured.record);
  const Bytes site_answer = random_bytes(3000, 7);
  FakeMaskingSite site(hello.size(), site_answer);
  start();
  pin_clock(captured.time);
  const uint64_t masked_before = masked();

  // A prober that took the random off the wire sends it first, in a hello with two bytes of an
  // extension changed (as captured from a client too): it fails the signature and is not
  // remembered, so the client is still served.
  Bytes changed = hello;
  changed[206] = 0x00;
  changed[207] = 0xd0;
  EXPECT_TRUE(meets_the_site(changed, site, site_answer, 1));
  {
    TcpPeer client(settings_.port);
    EXPECT_TRUE(served(client, hello, secret));
  }

  const size_t replayed_from = log_.mark();
  pin_clock(captured.time + 120);
  EXPECT_TRUE(meets_the_site(hello, site, site_answer, 2)) << "a replay within the window";
  EXPECT_TRUE(
      log_.wait_for_line(spdlog::level::debug, "Fake TLS hello replayed (ts=1617181365) -> masking", replayed_from));

  const size_t late_from = log_.mark();
  pin_clock(captured.time + 121);
  EXPECT_TRUE(meets_the_site(hello, site, site_answer, 3)) << "a replay after the window";
  EXPECT_TRUE(
      log_.wait_for_line(spdlog::level::debug, "Fake TLS verify failed (size=517 rec=512) -> masking", late_from));
  EXPECT_EQ(masked(), masked_before + 3);
}

TEST_F(FakeTlsTest, ABurstOfDistinctHellosIsServedWhole) {
  start();
  const int64_t now = std::time(nullptr);
  pin_clock(now);
  FakeTlsHelloParams params;
  params.unix_time = static_cast<uint32_t>(now);
  params.server_name = MASKING_SITE_NAME;
  constexpr size_t BURST = 300;
  std::vector<Bytes> hellos;
  std::vector<std::unique_ptr<TcpPeer>> clients;
  for (size_t i = 0; i < BURST; ++i) {
    hellos.push_back(make_fake_tls_hello(SECRET, params));
    clients.push_back(std::make_unique<TcpPeer>(settings_.port));
  }
  for (size_t i = 0; i < BURST; ++i) ASSERT_TRUE(served(*clients[i], hellos[i])) << "hello " << i;
  EXPECT_EQ(server_->call([this] { return server_->context().replays.size(); }), BURST);
  // Held by what was accepted, not by a table of the bound's size.
  EXPECT_LE(server_->call([this] { return server_->context().replays.memory(); }), size_t{64} << 10);
  EXPECT_EQ(masked(), 0u);
}

TEST_F(FakeTlsTest, ServerStopEndsAMaskingRelayInProgress) {
  const Bytes probe_hello = hello_now(std::array<uint8_t, 16>{});
  FakeMaskingSite site(probe_hello.size() + 1, {});  // waits for a byte that never comes
  start();
  TcpPeer probe(settings_.port);
  probe.send(probe_hello);
  ASSERT_TRUE(log_.wait_for_line("masking -> masking.corvane.test:443"));

  server_->request_stop();
  ASSERT_TRUE(server_->wait_finished());
  EXPECT_EQ(server_->run_end().client_tasks_left, 0u);
  EXPECT_TRUE(log_.find(probe.label() + "] cancelled"));
  EXPECT_TRUE(probe.wait_closed(DEFAULT_WAIT));
  ASSERT_TRUE(site.wait_for_finished(1)) << "the site connection must be closed too";
  EXPECT_TRUE(site.received().at(0) == probe_hello);
}

TEST_F(FakeTlsTest, UnreachableMaskingSiteGivesAWarningAndAClosedConnection) {
  settings_.fake_tls_domain = UNREACHABLE_MASKING_NAME;
  start();
  const uint64_t masked_before = masked();
  TcpPeer probe(settings_.port);
  probe.send(hello_now(std::array<uint8_t, 16>{}));
  EXPECT_TRUE(probe.wait_closed(DEFAULT_WAIT));
  EXPECT_TRUE(log_.wait_for_line(spdlog::level::warn, "masking: cannot connect to masking-down.corvane.test:443: "));
  EXPECT_EQ(masked(), masked_before);
}

TEST_F(FakeTlsTest, ObfuscatedClientGetsExactlyTheRedirect) {
  start();
  // Any init whose first byte is not a TLS handshake record's.
  ObfuscatedClient client(SECRET, 2, false, Transport::intermediate);
  while (client.init()[0] == 0x16) client = ObfuscatedClient(SECRET, 2, false, Transport::intermediate);
  TcpPeer peer(settings_.port);
  peer.send(client.init());
  const Bytes answer = read_until_closed(peer);
  EXPECT_EQ(std::string(answer.begin(), answer.end()),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: https://masking.corvane.test/\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(log_.find(fmt::format("non-TLS byte 0x{:02X} -> HTTP redirect", client.init()[0])));
}

TEST_F(FakeTlsTest, BrowserGetsTheRedirectAndAnOrderlyCloseNotAReset) {
  start();
  // A whole request: the proxy reads only its first byte, and closing on the rest unread would
  // send a reset, which can overtake the answer on a real network.
  const std::string request =
      "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
      "Accept: text/html\r\n\r\n";
  TcpPeer peer(settings_.port);
  ASSERT_TRUE(peer.send(Bytes(request.begin(), request.end())));
  Bytes answer;
  for (;;) {
    auto read = peer.read_some(DEFAULT_WAIT);
    if (read.outcome != ReadOutcome::data) {
      EXPECT_EQ(read.outcome, ReadOutcome::closed) << "the answer ended with a reset or not at all";
      break;
    }
    answer.insert(answer.end(), read.bytes.begin(), read.bytes.end());
  }
  EXPECT_TRUE(std::string(answer.begin(), answer.end()).starts_with("HTTP/1.1 301 Moved Permanently\r\n"));
}

// How intake ends for clients that stop short or send the wrong thing; the masking site is
// unreachable here, so a failed hello ends at once too.
struct IntakeEnd {
  const char* name;
  // A function rather than ready bytes, because a hello has to carry the time at which the test
  // runs, not the time at which the cases were registered.
  std::function<Bytes()> wire;
  bool close_after;  // the client ends its side after the wire
  const char* line;
};

class FakeTlsIntakeTest : public FakeTlsTest, public ::testing::WithParamInterface<IntakeEnd> {};

TEST_P(FakeTlsIntakeTest, EndsWithItsLine) {
  settings_.fake_tls_domain = UNREACHABLE_MASKING_NAME;
  ServerTiming timing;
  timing.session.intake_read = 1s;
  start(timing);
  TcpPeer peer(settings_.port);
  const size_t from = log_.mark();
  peer.send(GetParam().wire());
  if (GetParam().close_after) peer.shutdown_send();
  EXPECT_TRUE(log_.wait_for_line(GetParam().line, from));
}

// A verified hello, then `after` as it goes on the wire.
std::function<Bytes()> after_hello(Bytes after) {
  return [after] { return concat({hello_now(), after}); };
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FakeTlsIntakeTest,
    ::testing::Values(IntakeEnd{"nothing", [] { return Bytes{}; }, true, "client disconnected before handshake"},
                      IntakeEnd{"part_of_a_header",
                                [] {
                                  return Bytes{0x16, 0x03, 0x01};
                                },
                                true, "incomplete TLS record header"},
                      IntakeEnd{"part_of_a_body", [] { return Bytes{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00}; }, true,
                                "incomplete TLS record body"},
                      IntakeEnd{"empty_record",
                                [] {
                                  return Bytes{0x16, 0x03, 0x01, 0x00, 0x00};
                                },
                                false, "Fake TLS verify failed (size=5 rec=0) -> masking"},
                      IntakeEnd{"hello_then_close", after_hello({}), true, "incomplete obfs2 init inside TLS"},
                      IntakeEnd{"half_an_init_then_alert",
                                after_hello(concat({tls_records(random_bytes(30, 4)),
                                                    Bytes{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28}})),
                                false, "incomplete obfs2 init inside TLS"},
                      IntakeEnd{"hello_then_silence", after_hello({}), false, "timeout during handshake"},
                      IntakeEnd{"init_with_another_secret", after_hello(tls_records(random_bytes(64, 5))), false,
                                "bad handshake (wrong secret or proto)"}),
    [](const auto& test) { return std::string(test.param.name); });

// The command line's --fake-tls-domain: the ee link in the banner is what a client uses.
TEST(FakeTlsCommandLine, EeLinkFromTheBannerCarriesASession) {
  FakeGateway gateway;
  const int port = free_tcp_port();
  auto proxy = start_proxy({"--host", "127.0.0.1", "--port", std::to_string(port), "--pool-size", "0", "--no-cfproxy",
                            "--secret", SECRET_HEX, "--fake-tls-domain", MASKING_SITE_NAME});
  // The link's secret is ee, the 32 hex digits of the secret, and the masking domain's name in
  // hex.
  const std::string link = std::string("secret=ee") + SECRET_HEX + encode_hex(MASKING_SITE_NAME);
  ASSERT_TRUE(proxy.wait_for_line("  Fake TLS:      masking.corvane.test"));
  ASSERT_TRUE(proxy.wait_for_line(link));

  EeClient client(port, 4, Transport::abridged);
  // No first data is given, so the init travels alone in its record and the packet follows in
  // another, unlike in the session test above.
  ASSERT_TRUE(client.handshake());
  const Bytes frame = client.obfuscation.frame(random_bytes(1024, 6));
  client.send_plain(frame);
  Bytes echoed;
  ASSERT_TRUE(client.receive(frame.size(), echoed));
  EXPECT_TRUE(echoed == frame);
}

}  // namespace
}  // namespace corvane::testing
