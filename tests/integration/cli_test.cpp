// corvane-proxy as a user runs it: the start banner, SIGINT, start errors and the log file.
#include <gmock/gmock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/settings.hpp"
#include "support/child_process.hpp"
#include "support/fake_gateway.hpp"
#include "support/obfuscated_client.hpp"
#include "support/process_figures.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_world.hpp"
#include "upstream/ws_pool.hpp"

namespace corvane::testing {
namespace {

constexpr const char* RULE = "============================================================";

// The message of a console line: "HH:MM:SS  LEVEL  message" with the level padded to five.
std::optional<std::string> console_message(const std::string& line, const char* level = "INFO ") {
  static const std::regex console(R"(^\d\d:\d\d:\d\d  (DEBUG|INFO |WARNING|ERROR|CRITICAL)  (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, console) || m[1] != level) return std::nullopt;
  return m[2].str();
}

// The banner rows: from the first rule to the third, inclusive.
std::vector<std::string> banner_of(const std::vector<std::string>& messages) {
  std::vector<std::string> rows;
  int rules = 0;
  for (const auto& message : messages) {
    if (message == RULE) ++rules;
    if (rules > 0) rows.push_back(message);
    if (rules == 3 && message == RULE) break;
  }
  return rows;
}

std::vector<std::string> info_messages(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    if (auto message = console_message(line)) messages.push_back(*message);
  }
  return messages;
}

// Starts the proxy on a free port and waits for the banner's last rule.
struct RunningProxy {
  explicit RunningProxy(std::vector<std::string> args, int listen_port = free_tcp_port())
      : port(listen_port), process(start_proxy(with_port(std::move(args), listen_port))) {
    size_t link = 0;
    started = process.wait_for_line("tg://proxy?server=", 0, DEFAULT_WAIT, &link);
    if (started) started = process.wait_for_line(RULE, link + 1);
  }

  static std::vector<std::string> with_port(std::vector<std::string> args, int port) {
    args.insert(args.begin(), {"--port", std::to_string(port)});
    return args;
  }

  int port;
  ChildProcess process;
  ::testing::AssertionResult started = ::testing::AssertionFailure();
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(CliTest, BannerShowsSettingsAndLink) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> rows;  // {port} and {secret} stand for the run's values
  };
  const std::string DD_LINK = "    tg://proxy?server=127.0.0.1&port={port}&secret=dd{secret}";
  const std::vector<std::string> DEFAULT_DCS = {"  Target DC IPs:", "    DC2: 149.154.167.220",
                                                "    DC4: 149.154.167.220"};
  auto rows = [&](std::vector<std::string> middle, const std::string& link) {
    std::vector<std::string> all{RULE, "  Corvane", "  Listening on   127.0.0.1:{port}", "  Secret:        {secret}"};
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), {RULE, "  Connect:", link, RULE});
    return all;
  };
  auto with_default_dcs = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), DEFAULT_DCS.begin(), DEFAULT_DCS.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };

  const Case cases[] = {
      {"defaults", {}, rows(with_default_dcs({}, {"  CF proxy:      enabled (auto)"}), DD_LINK)},
      {"fake TLS, secret in upper case",
       {"--secret", "0123456789ABCDEFfedcba9876543210", "--fake-tls-domain", " example.com "},
       rows(with_default_dcs({"  Fake TLS:      example.com"}, {"  CF proxy:      enabled (auto)"}),
            "    tg://proxy?server=127.0.0.1&port={port}&secret=ee{secret}6578616d706c652e636f6d")},
      {"no Cloudflare fallback", {"--secret", SECRET_HEX, "--no-cfproxy"}, rows(with_default_dcs({}, {}), DD_LINK)},
      {"user Cloudflare domain",
       {"--secret", SECRET_HEX, "--cfproxy-domain", "x.example.net"},
       rows(with_default_dcs({}, {"  CF proxy:      enabled (user)"}), DD_LINK)},
      {"two Worker domains, DCs given out of order",
       {"--secret", SECRET_HEX, "--cfproxy-worker-domain", "a.workers.dev", "--cfproxy-worker-domain", "b.workers.dev",
        "--dc-ip", "4:10.0.0.4", "--dc-ip", "2:10.0.0.2"},
       rows({"  Target DC IPs:", "    DC2: 10.0.0.2", "    DC4: 10.0.0.4", "  CF proxy:      enabled (auto)",
             "  CF worker:     enabled (a.workers.dev, b.workers.dev)"},
            DD_LINK)},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningProxy proxy(c.args);
    ASSERT_TRUE(proxy.started);
    auto banner = banner_of(info_messages(proxy.process.lines()));
    ASSERT_GE(banner.size(), 4u);

    std::string secret = SECRET_HEX;
    if (c.args.empty()) {
      // Drawn at random: 32 lower-case hex digits, shown as drawn in both rows that use it.
      secret = banner[3].substr(banner[3].find_last_of(' ') + 1);
      EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}"))) << secret;
    } else if (auto given = std::find(c.args.begin(), c.args.end(), "--secret"); given != c.args.end()) {
      secret = *(given + 1);
    }
    std::vector<std::string> expected;
    for (const auto& row : c.rows)
      expected.push_back(replace_all(replace_all(row, "{port}", std::to_string(proxy.port)), "{secret}", secret));
    EXPECT_EQ(banner, expected);

    proxy.process.send_signal(SIGINT);
    EXPECT_EQ(proxy.process.wait_exit(), 0);
  }
}

TEST(CliTest, SigintEndsWithFinalStatsWhileAClientIsHeld) {
  RunningProxy proxy({"--secret", SECRET_HEX, "--no-cfproxy"});
  ASSERT_TRUE(proxy.started);

  const std::array<uint8_t, 16> other_secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ObfuscatedClient obfuscated(other_secret, 2, false, Transport::intermediate);
  TcpPeer held(proxy.port);
  ASSERT_TRUE(held.send(obfuscated.init()));
  ASSERT_TRUE(proxy.process.wait_for_line("bad handshake (wrong secret or proto)"));

  proxy.process.send_signal(SIGINT);
  EXPECT_EQ(proxy.process.wait_exit(), 0);
  size_t index = 0;
  ASSERT_TRUE(proxy.process.wait_for_line("Shutting down. Final stats: ", 0, DEFAULT_WAIT, &index));
  auto message = console_message(proxy.process.lines()[index]);
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::regex_match(*message, std::regex("Shutting down\\. Final stats: total=1 active=0 .* bad=1 .*")))
      << *message;
  EXPECT_TRUE(held.wait_closed(DEFAULT_WAIT));
}

// SIGHUP: the terminal it runs in has been closed.
TEST(CliTest, SigtermAndSighupEndAsSigintDoes) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    RunningProxy proxy({"--secret", SECRET_HEX, "--no-cfproxy"});
    ASSERT_TRUE(proxy.started);
    proxy.process.send_signal(signal);
    EXPECT_EQ(proxy.process.wait_exit(), 0);
    EXPECT_TRUE(proxy.process.wait_for_line("Shutting down. Final stats: "));
  }
}

TEST(CliTest, StartErrorsExitWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"host not an address", {"--host", "999.1.1.1"}},
      {"host name that does not resolve", {"--host", "no-such-host.invalid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = RunningProxy::with_port(c.args, free_tcp_port());
    ChildProcess process = start_proxy(args);
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_NE(process.stderr_text(), "");
  }

  int port = free_tcp_port();
  PortHolder taken(port);
  ChildProcess process = start_proxy({"--port", std::to_string(port)});
  EXPECT_EQ(process.wait_exit(), 1);
  EXPECT_THAT(process.stderr_text(), ::testing::HasSubstr("Address already in use"));
}

// A few proxies run at once, so that their exits fall at varied moments of each other's work.
constexpr size_t RUNS_AT_ONCE = 4;

// A start that fails (the port is taken) exits at once: with status 1 every time, never with a
// crash or a sanitizer report from a thread that outlived main (reading a static that exit is
// destroying, say).
TEST(CliTest, FailedStartsExitWithStatusOneEveryTime) {
  constexpr int RUNS = 200;
  struct FailedStart {
    explicit FailedStart(int port) : process(start_proxy({"--port", std::to_string(port)})) {}
    ChildProcess process;
  };
  const int port = free_tcp_port();
  PortHolder taken(port);
  for (int i = 0; i < RUNS; i += static_cast<int>(RUNS_AT_ONCE)) {
    std::vector<std::unique_ptr<FailedStart>> batch;
    for (size_t j = 0; j < RUNS_AT_ONCE; ++j) batch.push_back(std::make_unique<FailedStart>(port));
    for (auto& start : batch) {
      ASSERT_EQ(start->process.wait_exit(), 1) << "near run " << i << ":\n" << start->process.stderr_text();
      EXPECT_THAT(start->process.stderr_text(), ::testing::HasSubstr("Address already in use"));
    }
  }
}

// The same for Ctrl-C right after the banner, with the refresh thread starting or in its first
// fetch.
TEST(CliTest, SigintRightAfterTheBannerExitsWithStatusZeroEveryTime) {
  constexpr int RUNS = 20;
  for (int i = 0; i < RUNS; i += static_cast<int>(RUNS_AT_ONCE)) {
    std::vector<std::unique_ptr<RunningProxy>> batch;
    for (size_t j = 0; j < RUNS_AT_ONCE; ++j)
      batch.push_back(std::make_unique<RunningProxy>(std::vector<std::string>{}));
    for (auto& proxy : batch) {
      ASSERT_TRUE(proxy->started);
      proxy->process.send_signal(SIGINT);
    }
    for (auto& proxy : batch) {
      ASSERT_EQ(proxy->process.wait_exit(), 0) << "near run " << i << ":\n" << proxy->process.stderr_text();
    }
  }
}

// The largest settings the command line takes, against gateways and Workers that accept and never
// answer: every refill attempt hangs in flight, as many as the pools allow. A SIGTERM still ends
// the run at once.
TEST(CliTest, SigtermEndsARunWithTheLargestPoolsWithinTheStopLimit) {
  // The tray waits this long for a stopped proxy; the command line has no reason to take longer.
  constexpr auto STOP_LIMIT = std::chrono::seconds(5);
  FakeGateway gateway;
  FakeGateway worker(WORKER_ADDRESS);
  gateway.set_default_mode(GatewayMode::hang);
  worker.set_default_mode(GatewayMode::hang);

  std::vector<std::string> args = {"--secret", SECRET_HEX, "--no-cfproxy", "--pool-size",
                                   std::to_string(POOL_SIZE_MAX)};
  for (int dc = 1; dc <= 5; ++dc) args.insert(args.end(), {"--dc-ip", std::to_string(dc) + ":" + GATEWAY_ADDRESS});
  // Two Workers that hang and the rest that do not resolve, up to the ceiling.
  std::string workers = std::string(WORKER_A) + ",worker-b.corvane.test";
  for (size_t i = 2; i < WORKER_DOMAINS_MAX; ++i) workers += ",w" + std::to_string(i) + ".corvane.test";
  args.insert(args.end(), {"--cfproxy-worker-domain", workers});
  RunningProxy proxy(args);
  ASSERT_TRUE(proxy.started) << proxy.process.tail(20);
  ASSERT_TRUE(gateway.wait_for_requests(POOLED_CONNECTIONS_MAX)) << proxy.process.tail(20);
  ASSERT_TRUE(worker.wait_for_requests(2 * static_cast<size_t>(POOL_SIZE_MAX))) << proxy.process.tail(20);

  const auto signalled = std::chrono::steady_clock::now();
  proxy.process.send_signal(SIGTERM);
  EXPECT_EQ(proxy.process.wait_exit(STOP_LIMIT), 0) << proxy.process.tail(20);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, STOP_LIMIT);
  EXPECT_EQ(gateway.connection_count(), POOLED_CONNECTIONS_MAX) << "the pool opened past its ceiling";
}

TEST(CliTest, LogFileIsPrivateAndHoldsTheBannerInFileFormat) {
  char dir_template[] = "/tmp/corvane-cli-test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::filesystem::path dir = dir_template;
  auto path = dir / "proxy.log";

  std::vector<std::string> console_banner;
  {
    RunningProxy proxy({"--secret", SECRET_HEX, "--log-file", path.string()});
    ASSERT_TRUE(proxy.started);
    console_banner = banner_of(info_messages(proxy.process.lines()));
    proxy.process.send_signal(SIGINT);
    EXPECT_EQ(proxy.process.wait_exit(), 0);
  }

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  static const std::regex file_line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  INFO   tg-mtproto-proxy  (.*)$)");
  std::ifstream file(path);
  std::vector<std::string> file_messages;
  for (std::string line; std::getline(file, line);) {
    std::smatch m;
    if (std::regex_match(line, m, file_line)) file_messages.push_back(m[1].str());
  }
  EXPECT_EQ(console_banner.size(), 12u);
  EXPECT_EQ(banner_of(file_messages), console_banner);
  std::filesystem::remove_all(dir);
}

TEST(CliTest, AtTheDescriptorLimitAcceptWaitsAndThenServesAgain) {
#ifdef CORVANE_SANITIZE
  // The sanitizers' own checks need descriptors (a pipe to probe memory), so with none left
  // they report faults that are not there.
  GTEST_SKIP() << "not meaningful with the sanitizers' runtime out of descriptors";
#endif
  // A hard limit the proxy cannot raise: a few dozen descriptors, most taken by held clients.
  constexpr int LIMIT = 48;
  const int port = free_tcp_port();
  ChildProcess proxy =
      start_proxy({"--port", std::to_string(port), "--secret", SECRET_HEX},
                  {"/usr/bin/prlimit", "--nofile=" + std::to_string(LIMIT) + ":" + std::to_string(LIMIT)});
  ASSERT_TRUE(proxy.wait_for_line(RULE, 2));

  // Silent clients are held for the 10 s handshake limit, one descriptor each.
  std::vector<std::unique_ptr<TcpPeer>> silent;
  for (int i = 0; i < LIMIT + 8; ++i) silent.push_back(std::make_unique<TcpPeer>(port));
  size_t warning = 0;
  ASSERT_TRUE(proxy.wait_for_line("accept failed: Too many open files; new clients wait until sessions end", 0,
                                  DEFAULT_WAIT, &warning));
  // Still short of descriptors, with connections queued: the loop waits between tries instead
  // of retrying at once, which would burn a core for as long as the shortage lasts.
  const double cpu_before = process_cpu_seconds(proxy.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(process_cpu_seconds(proxy.pid()) - cpu_before, 0.25) << "CPU seconds over one second of shortage";

  silent.clear();
  TcpPeer late(port);
  ASSERT_TRUE(late.send(std::vector<uint8_t>(64, 0x5A)));
  EXPECT_TRUE(proxy.wait_for_line("[" + late.label() + "] bad handshake", warning + 1, std::chrono::seconds(10)));
  proxy.send_signal(SIGINT);
  EXPECT_EQ(proxy.wait_exit(), 0);
}

}  // namespace
}  // namespace corvane::testing
