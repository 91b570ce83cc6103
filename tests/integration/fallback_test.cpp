// The fallback chain end to end: the user's Worker, then a Cloudflare-proxied domain, then plain
// TCP to the DC, each tried when the one before fails; the proxied domain that works becomes the
// DC's active one; a DC without a default address has only the proxied-domain step.
#include "session/fallback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>

#include "base/settings.hpp"
#include "base/stats.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_client.hpp"
#include "support/server_thread.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"
#include "upstream/balancer.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

sockaddr_in address_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &size) : ::getsockname(fd, raw, &size)) != 0) address.sin_family = AF_UNSPEC;
  return address;
}

// The proxy runs in this process: its connected IPv4 sockets that `wanted` picks, found among
// the process's open files.
std::vector<int> connected_sockets(
    const std::function<bool(const sockaddr_in& local, const sockaddr_in& peer)>& wanted) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    const sockaddr_in peer = address_of(fd, true);
    const sockaddr_in local = address_of(fd, false);
    if (peer.sin_family == AF_INET && local.sin_family == AF_INET && wanted(local, peer)) found.push_back(fd);
  }
  return found;
}

std::vector<int> sockets_to(const char* address, uint16_t port) {
  in_addr want{};
  ::inet_pton(AF_INET, address, &want);
  return connected_sockets([&](const sockaddr_in&, const sockaddr_in& peer) {
    return peer.sin_addr.s_addr == want.s_addr && ntohs(peer.sin_port) == port;
  });
}

// What SO_RCVBUF reads back once the default buffer size is set on a socket: the proxy's client
// sockets read this, its upstream sockets (left to the kernel) do not.
int fixed_default_rcvbuf() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int size = ProxySettings(ProxySettings::NoSecret{}).buffer_size;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const int value = int_option(fd, SOL_SOCKET, SO_RCVBUF);
  ::close(fd);
  return value;
}

// Every socket of the proxy towards `address`:443 ends a dead path within half a minute and
// leaves its buffers to the kernel.
::testing::AssertionResult upstream_options_to(const char* address) {
  const auto fds = sockets_to(address, 443);
  if (fds.empty()) return ::testing::AssertionFailure() << "no connection to " << address;
  const int fixed = fixed_default_rcvbuf();
  for (const int fd : fds) {
    const int timeout = int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT);
    const int keepalive = int_option(fd, SOL_SOCKET, SO_KEEPALIVE);
    const int rcvbuf = int_option(fd, SOL_SOCKET, SO_RCVBUF);
    if (timeout != 25000 || keepalive != 1 || rcvbuf == fixed)
      return ::testing::AssertionFailure()
             << "to " << address << ": TCP_USER_TIMEOUT " << timeout << ", SO_KEEPALIVE " << keepalive << ", SO_RCVBUF "
             << rcvbuf << " (set size reads " << fixed << ")";
  }
  return ::testing::AssertionSuccess();
}

// Every route the chain can take is served: the gateway refuses (so DC 2 falls back after its
// WebSocket attempts), the Worker, both proxied domains and DC 2's address echo.
class FallbackTest : public ::testing::Test {
 protected:
  FallbackTest() {
    gateway_.set_default_mode(GatewayMode::forbidden);
    worker_.set_default_mode(GatewayMode::worker);
    settings_.cfproxy_worker_domains = {WORKER_A};
    settings_.fallback_cfproxy = true;
    settings_.cfproxy_user_domains = {CFA, CFB};
    balancer.update_domains_list({CFA, CFB});
    balancer.update_domain_for_dc(2, CFA);
  }

  void start() {
    server_ = std::make_unique<ServerThread>(settings_);
    ASSERT_TRUE(log_.wait_for_line("  Connect:"));
    start_ = counters();
  }

  Stats counters() { return server_->stats(); }

  ProxyClient connect(int dc, bool media = false) { return ProxyClient(settings_.port, SECRET, dc, media); }

  // Waits for each line in turn, every one after the one before.
  ::testing::AssertionResult lines_in_order(
      const std::string& tag, std::initializer_list<std::pair<spdlog::level::level_enum, std::string>> lines) {
    size_t at = 0;
    for (const auto& [level, text] : lines) {
      auto found = log_.wait_for_line(level, tag + text, at, DEFAULT_WAIT, &at);
      if (!found) return found;
    }
    return ::testing::AssertionSuccess();
  }

  ProxySettings settings_ = test_settings(SECRET_HEX);
  LogCapture log_;
  FakeGateway gateway_;
  FakeGateway cf_proxy_{CF_PROXY_ADDRESS};
  FakeGateway worker_{WORKER_ADDRESS};
  std::unique_ptr<FakeGateway> dc2_ = FakeGateway::tcp(DC2_ADDRESS);
  std::unique_ptr<ServerThread> server_;
  Stats start_;
};

TEST_F(FallbackTest, EachStepIsTriedWhenTheOneBeforeFails) {
  start();

  // The Worker carries the session.
  auto by_worker = connect(2);
  EXPECT_TRUE(lines_in_order(
      by_worker.tag(),
      {{info, "DC2 WS cooldown for 60s"}, {info, "DC2 -> trying CF worker worker-a.corvane.test for 149.154.167.51"}}));
  ASSERT_TRUE(worker_.wait_for_sessions(1));
  EXPECT_TRUE(by_worker.echoes(300, 1));
  EXPECT_TRUE(upstream_options_to(WORKER_ADDRESS));
  // The client's own socket keeps the set size.
  const auto clients = connected_sockets(
      [this](const sockaddr_in& local, const sockaddr_in&) { return ntohs(local.sin_port) == settings_.port; });
  ASSERT_FALSE(clients.empty());
  for (const int fd : clients) EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_RCVBUF), fixed_default_rcvbuf());
  auto via_worker = worker_.relay_sessions()[0];
  EXPECT_EQ(via_worker.target, "/apiws?dst=149.154.167.51&dc=2");
  EXPECT_EQ(via_worker.sni, WORKER_A);
  EXPECT_TRUE(via_worker.violations.empty()) << via_worker.violations.front();
  by_worker.close();
  EXPECT_TRUE(log_.wait_for_line(info, by_worker.tag() + "DC2 fallback closed"));
  EXPECT_FALSE(log_.find(by_worker.tag() + "DC2 -> trying CF proxy"));

  // The Worker refuses: it goes down once for every session, and the active proxied domain
  // carries this one.
  worker_.set_mode(WORKER_A, GatewayMode::forbidden);
  auto by_proxy = connect(2);
  EXPECT_TRUE(lines_in_order(
      by_proxy.tag(), {{debug, "DC2 CF worker worker-a.corvane.test failed: "}, {info, "DC2 -> trying CF proxy"}}));
  EXPECT_TRUE(log_.wait_for_line(warn, "route CF worker worker-a.corvane.test down: HTTP 403 ("));
  ASSERT_TRUE(cf_proxy_.wait_for_sessions(1));
  EXPECT_TRUE(by_proxy.echoes(300, 2));
  EXPECT_TRUE(upstream_options_to(CF_PROXY_ADDRESS));
  auto via_proxy = cf_proxy_.relay_sessions()[0];
  EXPECT_EQ(via_proxy.host, "kws2.cfa.corvane.test");
  EXPECT_EQ(via_proxy.sni, "kws2.cfa.corvane.test");
  EXPECT_EQ(via_proxy.path, "/apiws");
  EXPECT_FALSE(log_.find(by_proxy.tag() + "DC2 CF proxy kws2."));
  EXPECT_FALSE(log_.find(by_proxy.tag() + "Switched active CF domain")) << "cfa was already DC 2's domain";
  by_proxy.close();

  // Both proxied domains refuse too: the Worker, cooling down, is skipped; each domain fails
  // once, then TCP to the DC's address carries the session.
  cf_proxy_.set_default_mode(GatewayMode::forbidden);
  auto by_tcp = connect(2);
  EXPECT_TRUE(lines_in_order(by_tcp.tag(), {{debug, "DC2 skips CF worker worker-a.corvane.test: cooling down"},
                                            {info, "DC2 -> trying CF proxy"},
                                            {debug, "DC2 CF proxy kws2.cfa.corvane.test failed: "},
                                            {info, "DC2 -> TCP fallback to 149.154.167.51:443"}}));
  EXPECT_TRUE(log_.wait_for_line(debug, by_tcp.tag() + "DC2 CF proxy kws2.cfb.corvane.test failed: "));
  ASSERT_TRUE(dc2_->wait_for_sessions(1));
  EXPECT_TRUE(by_tcp.echoes(300, 3));
  EXPECT_TRUE(upstream_options_to(DC2_ADDRESS));
  EXPECT_EQ(dc2_->session(0).dc_index, 2);
  EXPECT_FALSE(log_.find(by_tcp.tag() + "DC2 -> trying CF worker"));
  by_tcp.close();
  EXPECT_TRUE(log_.wait_for_line(info, by_tcp.tag() + "DC2 fallback closed"));

  auto now = counters();
  EXPECT_EQ(now.connections_cfproxy - start_.connections_cfproxy, 2u);
  EXPECT_EQ(now.connections_tcp_fallback - start_.connections_tcp_fallback, 1u);
  EXPECT_EQ(now.cf_pool_misses - start_.cf_pool_misses, 2u) << "a cooling Worker is not asked";
}

// A pooled Worker connection whose Worker takes the relay init and then goes: the session starts
// over on a fresh connection to the same Worker with what the client sent, unnoticed.
TEST_F(FallbackTest, APooledWorkerConnectionThatDiesBeforeAnyAnswerIsReplacedUnnoticed) {
  worker_.set_default_mode(GatewayMode::drop);
  settings_.pool_size = 1;
  start();
  ASSERT_TRUE(log_.wait_for_line(debug, "CF worker pool refilled DC1: 1 ready", 0, 15s));
  // Connections opened from now on carry the session.
  worker_.set_default_mode(GatewayMode::worker);

  auto client = connect(1);
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC1 -> CF worker pool hit for 149.154.175.50"));
  EXPECT_TRUE(client.echoes(600, 1));
  EXPECT_TRUE(log_.find(client.tag() + "DC1 pooled connection ended before any answer (upstream: "));
  std::vector<GatewaySession> relayed;
  for (const auto& session : worker_.relay_sessions()) {
    if (session.dc_index == 1) relayed.push_back(session);
  }
  ASSERT_EQ(relayed.size(), 2u) << "the dead pooled connection, then the fresh one";
  EXPECT_EQ(relayed[0].mode, GatewayMode::drop);
  EXPECT_EQ(relayed[1].mode, GatewayMode::worker);
  EXPECT_EQ(relayed[1].target, "/apiws?dst=149.154.175.50&dc=1");
  EXPECT_TRUE(relayed[1].violations.empty()) << relayed[1].violations.front();
}

TEST_F(FallbackTest, TheProxiedDomainThatWorksBecomesTheDcsActiveOne) {
  settings_.cfproxy_worker_domains.clear();
  cf_proxy_.set_mode("kws2.cfa.corvane.test", GatewayMode::forbidden);
  start();

  auto first = connect(2);
  EXPECT_TRUE(lines_in_order(first.tag(),
                             {{info, "DC2 -> trying CF proxy"},
                              {debug, "DC2 CF proxy kws2.cfa.corvane.test failed: corvane::WsHandshakeError: HTTP 403"},
                              {info, "Switched active CF domain"}}));
  ASSERT_TRUE(cf_proxy_.wait_for_sessions(1));
  EXPECT_TRUE(first.echoes(200, 4));
  EXPECT_EQ(cf_proxy_.relay_sessions()[0].host, "kws2.cfb.corvane.test");
  EXPECT_EQ(balancer.active_domain(2), CFB);
  EXPECT_FALSE(log_.find(first.tag() + "DC2 -> trying CF worker")) << "no Worker is configured";
  first.close();

  // The next session starts with the new active domain, so nothing fails and nothing switches.
  auto second = connect(2);
  ASSERT_TRUE(cf_proxy_.wait_for_sessions(2));
  EXPECT_TRUE(second.echoes(200, 5));
  EXPECT_EQ(cf_proxy_.relay_sessions()[1].host, "kws2.cfb.corvane.test");
  EXPECT_TRUE(log_.find(second.tag() + "DC2 -> trying CF proxy"));
  EXPECT_FALSE(log_.find(second.tag() + "DC2 CF proxy kws2."));
  EXPECT_FALSE(log_.find(second.tag() + "Switched active CF domain"));
  second.close();
}

TEST_F(FallbackTest, ASessionWalksAFewProxiedDomainsThenTcpAndTheNextStartsOnTcp) {
  settings_.cfproxy_worker_domains.clear();
  cf_proxy_.set_default_mode(GatewayMode::forbidden);
  // Names that do not resolve here fail at once.
  settings_.cfproxy_user_domains = {CFA, CFB};
  for (int i = 1; i <= 5; ++i) settings_.cfproxy_user_domains.push_back("nx" + std::to_string(i) + ".corvane.test");
  start();

  auto client = connect(2);
  EXPECT_TRUE(lines_in_order(client.tag(), {{info, "DC2 -> trying CF proxy"},
                                            {debug, "DC2 CF proxy kws2."},
                                            {debug, "DC2 CF proxy kws2."},
                                            {debug, "DC2 CF proxy kws2."},
                                            {debug, "DC2 CF proxy kws2."},
                                            {info, "DC2 -> TCP fallback to 149.154.167.51:443"}}));
  ASSERT_TRUE(dc2_->wait_for_sessions(1));
  EXPECT_TRUE(client.echoes(200, 7));
  auto count = [&](const std::string& needle) {
    const auto lines = log_.lines();
    return std::ranges::count_if(lines, [&](const LogLine& l) { return l.text.find(needle) != std::string::npos; });
  };
  EXPECT_EQ(count(client.tag() + "DC2 CF proxy kws2."), 4) << "at most four proxied domains per session";
  EXPECT_EQ(count("route CF proxy kws2."), 4) << "one down line per domain";
  client.close();

  // The next session of the key starts on the route that worked, at once.
  auto next = connect(2);
  ASSERT_TRUE(dc2_->wait_for_sessions(2));
  EXPECT_TRUE(next.echoes(200, 8));
  EXPECT_TRUE(log_.find(next.tag() + "DC2 -> TCP fallback to 149.154.167.51:443"));
  EXPECT_FALSE(log_.find(next.tag() + "DC2 -> trying CF proxy"));
  EXPECT_FALSE(log_.find(next.tag() + "DC2 -> wss://")) << "TCP answered within its head start";
  next.close();
}

TEST_F(FallbackTest, DcWithoutDefaultAddressHasOnlyTheProxiedDomainStep) {
  start();
  auto client = connect(7, true);
  EXPECT_TRUE(
      lines_in_order(client.tag(), {{info, "DC7 not in config -> fallback"}, {info, "DC7 media -> trying CF proxy"}}));
  ASSERT_TRUE(cf_proxy_.wait_for_sessions(1));
  EXPECT_TRUE(client.echoes(200, 6));
  auto relayed = cf_proxy_.relay_sessions()[0];
  EXPECT_EQ(relayed.dc_index, -7);
  EXPECT_TRUE(relayed.host == "kws7.cfa.corvane.test" || relayed.host == "kws7.cfb.corvane.test") << relayed.host;
  EXPECT_FALSE(log_.find(client.tag() + "DC7 media -> trying CF worker"));
  EXPECT_FALSE(log_.find(client.tag() + "TCP fallback"));
  client.close();

  // Without the proxied domains nothing is left: the chain fails without a word of its own.
  server_.reset();
  settings_.fallback_cfproxy = false;
  start();
  auto refused = connect(7, false);
  EXPECT_TRUE(log_.wait_for_line(warn, refused.tag() + "DC7 no fallback available"));
  EXPECT_TRUE(refused.closed_without_answer());
  EXPECT_FALSE(log_.find(refused.tag() + "DC7 -> "));
  EXPECT_EQ(worker_.connection_count(), 0u);
}

}  // namespace
}  // namespace corvane::testing
