// The settings window's connectivity probes against fake endpoints of the test world: what each
// kind of answer (or silence) becomes, the requests a proxied domain and a Worker receive, the
// pool test's order and merge, and the answer size bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_gateway.hpp"
#include "support/fake_https_host.hpp"
#include "tray/connectivity.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {
namespace {

using namespace std::chrono_literals;
using testing::CF_PROXY_ADDRESS;
using testing::CFA;
using testing::CFB;
using ::testing::ElementsAre;
using testing::FakeGateway;
using testing::FakeHttpsHost;
using testing::GatewayMode;
using ::testing::HasSubstr;
using testing::HttpsAnswer;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::WORKER_A;
using testing::WORKER_ADDRESS;

std::string kws(int dc, const std::string& domain) {
  return "kws" + std::to_string(dc) + "." + domain;
}

// "ok" or the failure text, by DC.
std::vector<std::pair<int, std::string>> outcome(const DomainResult& result) {
  // The list keeps the order of the result, so a check with ElementsAre covers the order of the
  // DCs as well as what became of each. The elapsed time is dropped, since it differs from run to
  // run.
  std::vector<std::pair<int, std::string>> out;
  for (const auto& [dc, probe] : result) out.emplace_back(dc, probe.reachable ? "ok" : probe.failure);
  return out;
}

// Changes the wait alone and leaves the other limits at their defaults; a test that needs a port
// or an answer size of its own sets it on the returned copy.
ProbeLimits waiting(std::chrono::milliseconds wait) {
  ProbeLimits limits;
  limits.wait = wait;
  return limits;
}

class ConnectivityTest : public ::testing::Test {
 protected:
  // The failure texts compared below depend on the language, so each test starts from English
  // whatever the one before it left set.
  void SetUp() override { set_language("en"); }
};

TEST_F(ConnectivityTest, EachKindOfAnswerBecomesItsDcResult) {
  // One gateway stands for every proxied domain: modes are set by full name, so each DC of each
  // domain can answer in its own way.
  FakeGateway gateway(CF_PROXY_ADDRESS);
  gateway.set_mode(kws(2, CFA), GatewayMode::forbidden);
  gateway.set_mode(kws(3, CFA), GatewayMode::hang);
  gateway.set_mode(kws(4, CFA), GatewayMode::drip);
  // DC 4 is expected to fail on the size bound and not on the wait, so its bytes have to come
  // quickly enough to pass the 2048 allowed below.
  gateway.set_drip_interval(1ms);
  ProbeLimits limits = waiting(300ms);
  limits.max_answer = 2048;

  const auto result = outcome(run_cfproxy_connectivity_test(CFA, limits));
  // DCs 1, 5 and 203 were given no mode and show what the gateway's default gives. The silent DC 3
  // does not keep the DCs after it from being reported.
  EXPECT_THAT(result, ElementsAre(std::pair{1, "ok"}, std::pair{2, "HTTP/1.1 403 Forbidden"}, std::pair{3, "timed out"},
                                  std::pair{4, "answer too long"}, std::pair{5, "ok"}, std::pair{203, "ok"}));
  // Each probe asked the DC's own name, by SNI and Host, for /apiws.
  const auto sessions = gateway.sessions();
  // Stops the test on a wrong count, as the loop uses the same index for the sessions and for
  // CFPROXY_TEST_DCS.
  ASSERT_THAT(sessions, SizeIs(6));
  for (size_t i = 0; i < sessions.size(); ++i) {
    const std::string name = kws(CFPROXY_TEST_DCS[i], CFA);
    EXPECT_EQ(sessions[i].sni, name);
    EXPECT_EQ(sessions[i].host, name);
    EXPECT_EQ(sessions[i].target, "/apiws");
    EXPECT_EQ(sessions[i].headers.at("sec-websocket-protocol"), "binary");
    // A WebSocket key is 16 bytes in base64: six groups of four characters, 24 with the padding.
    EXPECT_THAT(sessions[i].headers.at("sec-websocket-key"), SizeIs(24));
  }
}

TEST_F(ConnectivityTest, ARunReportsEachProbeDoneAndHowLongASilentOneTook) {
  FakeGateway gateway(CF_PROXY_ADDRESS);
  gateway.set_mode(kws(3, CFA), GatewayMode::hang);
  std::vector<std::pair<size_t, size_t>> steps;
  const auto results = run_cfproxy_multi_test({CFA, CFB}, waiting(300ms),
                                              [&](size_t done, size_t total) { steps.emplace_back(done, total); });
  // Two domains with six DCs each make 12 probes. The count of those done rises by one from 1 to
  // 12, while the total is 12 from the first call.
  ASSERT_THAT(steps, SizeIs(12));
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], (std::pair<size_t, size_t>{i + 1, 12})) << i;
  ASSERT_THAT(results, SizeIs(2));
  // The first index picks the domain, here CFA, and the second the DC by its place in the list, so
  // [2] is DC 3, the one set to hang.
  const ProbeResult& silent = results[0].second[2].second;
  EXPECT_EQ(silent.failure, "timed out");
  EXPECT_GE(silent.elapsed, 300ms);
  EXPECT_LT(silent.elapsed, 3s);

  // The pool test counts against every domain it may try, and stops early.
  steps.clear();
  run_cfproxy_auto_test({CFA, CFB}, waiting(300ms),
                        [&](size_t done, size_t total) { steps.emplace_back(done, total); });
  ASSERT_THAT(steps, SizeIs(6)) << "the last domain serves every DC";
  // CFB is tried first and answers for its six DCs, so the run ends at 6 of 12 and never meets the
  // hang set for CFA's DC 3.
  EXPECT_EQ(steps.back(), (std::pair<size_t, size_t>{6, 12}));
}

TEST_F(ConnectivityTest, FailuresBeforeAnAnswerSayTheirKindInTheUsersLanguage) {
  FakeHttpsHost host(CF_PROXY_ADDRESS);
  host.answer("/apiws", HttpsAnswer::dropped());  // reads the request and closes
  const std::string name = kws(2, CFA);

  // The second field is where to dial and the third the name sent in the handshake. They are the
  // same here; the certificate case below sets them apart by dialling the address under a foreign
  // name.
  const auto closed = run_connectivity_test({{2, name, name, name, "/apiws"}}, waiting(2s));
  // Nothing listens on that port.
  ProbeLimits refused_port = waiting(2s);
  refused_port.port = 9;
  const auto refused = run_connectivity_test({{2, name, name, name, "/apiws"}}, refused_port);
  // A certificate that is not for the name sent.
  const auto wrong_name =
      run_connectivity_test({{2, CF_PROXY_ADDRESS, "elsewhere.example", name, "/apiws"}}, waiting(2s));
  // A name the test world's hosts file does not hold.
  const std::string unknown = "kws2.nowhere.corvane.test";
  const auto not_found = run_connectivity_test({{2, unknown, unknown, unknown, "/apiws"}}, waiting(2s));

  ASSERT_THAT(not_found, SizeIs(1));
  EXPECT_EQ(not_found[0].second.failure, "name not found");
  ASSERT_THAT(closed, SizeIs(1));
  EXPECT_EQ(closed[0].second.failure, "no response");
  ASSERT_THAT(refused, SizeIs(1));
  EXPECT_EQ(refused[0].second.failure, "connection refused");
  ASSERT_THAT(wrong_name, SizeIs(1));
  EXPECT_FALSE(wrong_name[0].second.reachable);
  EXPECT_THAT(wrong_name[0].second.failure, StartsWith("TLS failed: "));
  EXPECT_THAT(wrong_name[0].second.failure, HasSubstr("certificate verify failed"));
  // The library's reason is held to 60 bytes after the 12 of the prefix, so the whole text is at
  // most 72.
  EXPECT_LE(wrong_name[0].second.failure.size(), std::string("TLS failed: ").size() + 60);

  // The kind of failure is said in the user's language; the library's own words stay as they are.
  set_language("ru");
  const auto refused_ru = run_connectivity_test({{2, name, name, name, "/apiws"}}, refused_port);
  const auto wrong_name_ru =
      run_connectivity_test({{2, CF_PROXY_ADDRESS, "elsewhere.example", name, "/apiws"}}, waiting(2s));
  // Put back before the assertions, because a failing ASSERT leaves the test body at once and
  // would skip a reset placed after it.
  set_language("en");
  ASSERT_THAT(refused_ru, SizeIs(1));
  EXPECT_EQ(refused_ru[0].second.failure, "соединение отклонено");
  ASSERT_THAT(wrong_name_ru, SizeIs(1));
  EXPECT_THAT(wrong_name_ru[0].second.failure, StartsWith("ошибка TLS: "));
}

TEST_F(ConnectivityTest, WorkerProbesAskForEachDcByItsAddressOnTheWorkersOwnName) {
  FakeGateway worker(WORKER_ADDRESS);
  worker.set_default_mode(GatewayMode::worker);
  worker.refuse_worker_dc(3);

  const auto result = outcome(run_cfworker_connectivity_test(WORKER_A, waiting(2s)));
  EXPECT_THAT(result, ElementsAre(std::pair{1, "ok"}, std::pair{2, "ok"}, std::pair{3, "HTTP/1.1 403 Forbidden"},
                                  std::pair{4, "ok"}, std::pair{5, "ok"}, std::pair{203, "ok"}));
  const auto sessions = worker.sessions();
  ASSERT_THAT(sessions, SizeIs(6));
  // The second session is DC 2's. The DC is named in the query by address and number, since the
  // host name is the same for all six.
  EXPECT_EQ(sessions[1].target, "/apiws?dst=149.154.167.51&dc=2&media=0");
  for (const auto& session : sessions) {
    EXPECT_EQ(session.sni, WORKER_A);
    EXPECT_EQ(session.host, WORKER_A);
    EXPECT_THAT(session.violations, ::testing::IsEmpty());
  }
}

TEST_F(ConnectivityTest, PoolTestStartsAtTheLastDomainAndStopsAtOneThatServesEveryDc) {
  FakeGateway gateway(CF_PROXY_ADDRESS);
  const auto found = run_cfproxy_auto_test({CFA, CFB}, waiting(2s));
  EXPECT_EQ(found.working_domain, CFB);
  EXPECT_THAT(found.merged, SizeIs(6));
  for (const auto& session : gateway.sessions()) EXPECT_THAT(session.host, ::testing::EndsWith(CFB));
}

TEST_F(ConnectivityTest, PoolTestMergesWhatAnyDomainReached) {
  FakeGateway gateway(CF_PROXY_ADDRESS);
  // cfb (tried first) reaches DCs 1 and 2; cfa reaches 2 and 3; nothing reaches 4, 5 and 203.
  for (int dc : {3, 4, 5, 203}) gateway.set_mode(kws(dc, CFB), GatewayMode::forbidden);
  // The two domains fail in different ways so that the text kept for a DC neither reaches shows
  // which domain it came from.
  for (int dc : {1, 4, 5, 203}) gateway.set_mode(kws(dc, CFA), GatewayMode::garbage);

  const auto found = run_cfproxy_auto_test({CFA, CFB}, waiting(2s));
  // Neither domain serves all six DCs and each reaches two, so both are tried, and the one named
  // is CFA, the later of the two.
  EXPECT_EQ(found.working_domain, CFA);
  const auto merged = outcome(found.merged);
  ASSERT_THAT(merged, SizeIs(6));
  // DC 1 comes from CFB alone, DC 3 from CFA alone and DC 2 from both: a success on either side
  // outweighs a failure on the other.
  EXPECT_EQ(merged[0], (std::pair<int, std::string>{1, "ok"}));
  EXPECT_EQ(merged[1], (std::pair<int, std::string>{2, "ok"}));
  EXPECT_EQ(merged[2], (std::pair<int, std::string>{3, "ok"}));
  // The first domain tried gave the failure text of a DC that no domain reached.
  EXPECT_EQ(merged[3], (std::pair<int, std::string>{4, "HTTP/1.1 403 Forbidden"}));
  EXPECT_EQ(merged[5].first, 203);

  // An empty pool is not an error; it just names no working domain.
  EXPECT_EQ(run_cfproxy_auto_test({}).working_domain, std::nullopt);
}

TEST_F(ConnectivityTest, AStoppedRunEndsTheProbeUnderWayAtOnce) {
  FakeGateway gateway(CF_PROXY_ADDRESS);
  gateway.set_default_mode(GatewayMode::hang);
  std::stop_source stop;
  DomainResult result;
  ProbeLimits stopping;
  stopping.stop = stop.get_token();
  // Declared after everything it refers to, so on an early return the thread is joined before
  // those objects go. The result is read only after the join, which is why it needs no lock.
  std::jthread test([&] { result = run_cfproxy_connectivity_test(CFA, stopping); });
  // Stopping before a request has arrived would test a run that had not begun, not a probe waiting
  // for its answer.
  ASSERT_TRUE(gateway.wait_for_requests(1));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  test.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  // The probe that was cut short is left out of the result altogether, not listed as a failure.
  EXPECT_THAT(result, ::testing::IsEmpty());
}

TEST_F(ConnectivityTest, ANameThatCannotBeSentEndsTheRunBeforeAnyProbe) {
  // With this domain the names for DCs 1 to 5 come to 255 bytes and the one for DC 203 to 257. The
  // run throws instead of reporting a failure for each DC.
  EXPECT_THROW(run_cfproxy_connectivity_test(std::string(250, 'a')), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::tray
