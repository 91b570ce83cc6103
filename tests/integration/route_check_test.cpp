// corvane-proxy --check against the test world: the table's rows for each route a run would
// take, and the exit status by whether every DC has a working route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/command_line.hpp"
#include "support/fake_gateway.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::CF_PROXY_ADDRESS;
using testing::CFA;
using ::testing::ElementsAre;
using testing::FakeGateway;
using testing::GATEWAY_ADDRESS;
using testing::GatewayMode;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::WORKER_A;
using testing::WORKER_ADDRESS;

ProxySettings config_for(std::map<int, std::string> dcs) {
  ProxySettings config;
  config.dc_redirects = std::move(dcs);
  config.cfproxy_worker_domains = {WORKER_A};
  config.cfproxy_user_domains = {CFA};
  return config;
}

ProbeLimits quick() {
  ProbeLimits limits;
  limits.wait = 1s;
  return limits;
}

// The table's rows without the header and the time column: "DC ROUTE RESULT".
std::vector<std::string> rows(const std::string& table) {
  std::vector<std::string> out;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::istringstream words(line);
    std::string word, joined;
    std::vector<std::string> parts;
    while (words >> word) parts.push_back(word);
    parts.pop_back();  // milliseconds
    for (const auto& part : parts) joined += (joined.empty() ? "" : " ") + part;
    out.push_back(joined);
  }
  return out;
}

TEST(RouteCheckTest, EveryRouteOfEachDcIsProbedInTheOrderASessionTakesThem) {
  FakeGateway gateway(GATEWAY_ADDRESS);
  gateway.set_mode("kws2-1.web.telegram.org", GatewayMode::forbidden);
  FakeGateway worker(WORKER_ADDRESS);
  worker.set_default_mode(GatewayMode::worker);
  FakeGateway cfproxy(CF_PROXY_ADDRESS);
  auto dc2 = FakeGateway::tcp("149.154.167.51");

  std::ostringstream out;
  const int status = cli::run_route_check(config_for({{2, GATEWAY_ADDRESS}}), out, quick());
  EXPECT_EQ(status, 0) << out.str();
  EXPECT_THAT(
      rows(out.str()),
      ElementsAre("2 websocket kws2.web.telegram.org ok", "2 websocket kws2-1.web.telegram.org HTTP/1.1 403 Forbidden",
                  "2 websocket fronted as web.telegram.org ok", "2 worker " + std::string(WORKER_A) + " ok",
                  "2 cfproxy " + std::string(CFA) + " ok", "2 tcp 149.154.167.51:443 ok"));
  EXPECT_THAT(out.str(), MatchesRegex("DC +ROUTE +RESULT +MS\n(.|\n)*Every DC has a working route.\n"));
  // Per DC the route found, in the form a run's snapshot takes: the gateway counts as working
  // when one of its ways answered.
  EXPECT_THAT(out.str(), HasSubstr("Routes a session would take:\n"
                                   "DC2: gateway 149.154.167.220\n"
                                   "    gateway 149.154.167.220: ok\n"
                                   "    CF worker worker-a.corvane.test: ok\n"));
  // The Worker was asked for the DC's own address, as a session would ask; the fronted try sent
  // the fronting name with the DC's Host.
  EXPECT_THAT(worker.session(0).target, "/apiws?dst=149.154.167.51&dc=2");
  EXPECT_EQ(gateway.session(2).sni, "web.telegram.org");
  EXPECT_EQ(gateway.session(2).host, "kws2.web.telegram.org");
  // Nothing was relayed: no relay init reached any side.
  EXPECT_TRUE(gateway.relay_sessions().empty());
  // The TCP probe closes as soon as it has connected, which may be before the peer's thread has
  // counted the connection.
  EXPECT_TRUE(dc2->wait_for_connections(1));
  EXPECT_EQ(dc2->connection_count(), 1u);
  EXPECT_TRUE(dc2->relay_sessions().empty());
}

TEST(RouteCheckTest, ADcWithSomeRouteLeftPassesAndOneWithNoneFailsTheCheck) {
  // DC 4's gateway address serves nothing and the fallbacks are off or absent; DC 2 has its
  // gateway.
  FakeGateway gateway(GATEWAY_ADDRESS);
  ProxySettings config = config_for({{2, GATEWAY_ADDRESS}, {4, "127.0.0.9"}});
  config.cfproxy_worker_domains.clear();
  config.fallback_cfproxy = false;

  std::ostringstream out;
  EXPECT_EQ(cli::run_route_check(config, out, quick()), 1);
  const auto table = rows(out.str());
  EXPECT_THAT(table, ::testing::Contains("4 websocket kws4.web.telegram.org Connection refused"));
  EXPECT_THAT(table, ::testing::Contains("4 tcp 149.154.167.91:443 Connection refused"));
  EXPECT_THAT(out.str(), HasSubstr("No working route to DC 4.\n"));
  EXPECT_THAT(out.str(), HasSubstr("DC4: no route\n"
                                   "    gateway 127.0.0.9: down (refused: Connection refused, 3 failures)\n"
                                   "    TCP 149.154.167.91:443: down (refused: Connection refused, 1 failure)\n"));

  ProxySettings none;
  none.dc_redirects.clear();
  std::ostringstream empty;
  EXPECT_EQ(cli::run_route_check(none, empty, quick()), 1);
}

}  // namespace
}  // namespace corvane
