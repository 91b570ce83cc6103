// The Cloudflare-proxied domain list service against a fake raw-content host on the pinned
// address: what a fetch sends, what each kind of answer does to the pool and the log, the
// refresh thread's life under its owner, and the server loop's start step and ends.
#include "service/domain_refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "base/settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_https_host.hpp"
#include "support/log_capture.hpp"
#include "support/server_thread.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"
#include "upstream/balancer.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using spdlog::level::info;
using spdlog::level::warn;

constexpr const char* RAW_HOST = "raw.githubusercontent.com";
constexpr const char* LIST_PATH = "/Brindlemoor/corvane/main/.github/cfproxy-domains.txt";
// Seeded into the pool before a refresh, so a pool still equal to this shows that the refresh
// installed nothing.
const std::vector<std::string> KEPT = {"kept-a.org", "kept-b.org", "kept-c.org"};

// Three valid names, two upper-case repeats, a comment and a scrambled entry.
constexpr const char* GOOD_LIST = "# proxied domains\none.org\nTWO.org\nOne.ORG\nlbsxnvo-gki.com\nONE.org\n";
// GOOD_LIST as the pool holds it: names are lower-cased and repeats dropped in first-seen order,
// so one.org, TWO.org, One.ORG, the scrambled entry and ONE.org come down from five entries to
// three.
const std::vector<std::string> GOOD_POOL = {"one.org", "two.org", "brindle-way.cv.pw"};
// Five entries, two of them valid.
constexpr const char* POOR_LIST = "one.org\nbad\n-x.org\ntwo.org\n  # three.org\n";

// Threads of this process whose kernel name is the refresh thread's (shortened) name.
size_t refresh_thread_count() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Adds 0 or 1. The kernel keeps 15 characters of a thread name, exactly the length of this
    // one. A thread that ends between the listing and the read leaves the name empty and is not
    // counted.
    count += name == "cfproxy-domains";
  }
  return count;
}

::testing::AssertionResult wait_for_refresh_threads(size_t n) {
  // Polled rather than read once, since a thread that is ending can still have its entry under
  // /proc/self/task.
  return eventually([n] { return refresh_thread_count() == n; }, DEFAULT_WAIT,
                    std::to_string(n) + " refresh thread(s)");
}

class DomainRefreshTest : public ::testing::Test {
 protected:
  DomainRefreshTest() { balancer.update_domains_list(KEPT); }
  ~DomainRefreshTest() override { EXPECT_TRUE(wait_for_refresh_threads(0)); }

  ProxySettings settings_ = test_settings(SECRET_HEX);
  LogCapture logs_;
  FakeHttpsHost host_;  // on the pinned address
};

TEST_F(DomainRefreshTest, FetchSendsUserAgentAndRandomLettersToThePinnedHost) {
  host_.answer(LIST_PATH, HttpsAnswer::ok(GOOD_LIST));

  // The fetch drops the comment line and unscrambles the one entry, but keeps case and repeats;
  // those are folded later, on the way into the pool.
  EXPECT_EQ(fetch_cfproxy_domain_list(),
            (std::vector<std::string>{"one.org", "TWO.org", "One.ORG", "brindle-way.cv.pw", "ONE.org"}));
  EXPECT_EQ(fetch_cfproxy_domain_list().size(), 5u);

  auto hits = host_.requests();
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.sni, RAW_HOST);
    EXPECT_EQ(hit.path, LIST_PATH);
    EXPECT_EQ(hit.headers.at("user-agent"), "corvane");
    EXPECT_TRUE(std::regex_match(hit.query, std::regex("[A-Za-z]{7}"))) << hit.query;
  }
  // If the seven letters are drawn evenly from 52, two equal queries come up about once in 10^12
  // runs.
  EXPECT_NE(hits[0].query, hits[1].query);
}

TEST_F(DomainRefreshTest, EachKindOfAnswer) {
  // Stops at the scheme, so the match does not depend on the URL that follows, with its random
  // query.
  const std::string failed_fetch = "Failed to fetch CF proxy domain list: corvane::HttpsError: GET https://";
  const std::string refresh_failed = "CF proxy domain refresh failed or empty response; keeping current domain pool";
  struct Expected {
    spdlog::level::level_enum level;
    std::string line;
  };
  struct Case {
    const char* what;
    HttpsAnswer answer;
    std::vector<std::string> pool;
    std::vector<Expected> lines;
  };
  const Case cases[] = {
      {"good", HttpsAnswer::ok(GOOD_LIST), GOOD_POOL, {{info, "CF proxy domain pool updated from GitHub (3 domains)"}}},
      {"poor",
       HttpsAnswer::ok(POOR_LIST),
       KEPT,
       {{warn,
         "Ignoring fetched CF proxy domains due to low-quality payload (total=5, valid=2, required>=3); "
         "keeping current domain pool"}}},
      {"failing",
       HttpsAnswer::error(500, "Internal Server Error"),
       KEPT,
       {{warn, failed_fetch}, {warn, "HTTP 500 Internal Server Error"}, {warn, refresh_failed}}},
      {"empty", HttpsAnswer::ok("# nothing yet\n"), KEPT, {{warn, refresh_failed}}},
      {"redirecting",
       HttpsAnswer::redirect("https://objects.githubusercontent.com/list"),
       GOOD_POOL,
       {{info, "CF proxy domain pool updated from GitHub (3 domains)"}}},
  };
  // Where the redirecting case ends up: the target's path is answered by the same fake host.
  host_.answer("/list", HttpsAnswer::ok(GOOD_LIST));
  for (const auto& c : cases) {
    // The good and redirecting cases replace the pool, so each case starts again from KEPT.
    balancer.update_domains_list(KEPT);
    host_.answer(LIST_PATH, c.answer);
    const size_t mark = logs_.mark();

    refresh_cfproxy_domains({});

    EXPECT_EQ(balancer.domains(), c.pool) << c.what;
    size_t from = mark;
    for (const auto& expected : c.lines) {
      size_t index = 0;
      // A wait of 0 ms is enough: the refresh ran in this thread, so its lines are already logged.
      EXPECT_TRUE(logs_.wait_for_line(expected.level, expected.line, from, 0ms, &index)) << c.what;
      // Continues at the matched line, not after it, so the fetch error's prefix and its HTTP 500
      // text may sit in one line while the order of lines is still checked.
      from = index;
    }
    // The cases with one expected line are those whose fetch succeeds, even when its content is
    // then turned down.
    if (c.lines.size() == 1) {
      EXPECT_FALSE(logs_.find("Failed to fetch", mark)) << c.what;
    }
  }
}

TEST_F(DomainRefreshTest, TheHostsReasonPhraseReachesTheLogEscaped) {
  host_.answer(LIST_PATH, HttpsAnswer::error(500, "Oops\x1b[2J\r2027-01-04 00:00:00  INFO   corvane-tray  forged"));
  const size_t mark = logs_.mark();
  refresh_cfproxy_domains({});
  EXPECT_TRUE(logs_.wait_for_line(warn, "HTTP 500 Oops\\x1b[2J\\r2027-01-04", mark, 0ms));
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.text.find_first_of("\x1b\r"), std::string::npos) << line.text;
  }
  EXPECT_EQ(balancer.domains(), KEPT);
}

TEST_F(DomainRefreshTest, AHugeListGivesAPoolOfBoundedSize) {
  std::string list;
  for (size_t i = 0; i < CFPROXY_MAX_DOMAINS + 100; ++i) list += "name" + std::to_string(i) + ".org\n";
  host_.answer(LIST_PATH, HttpsAnswer::ok(list));
  const size_t mark = logs_.mark();
  refresh_cfproxy_domains({});
  const auto pool = balancer.domains();
  ASSERT_EQ(pool.size(), CFPROXY_MAX_DOMAINS);
  EXPECT_EQ(pool.front(), "name0.org");
  EXPECT_EQ(pool.back(), "name" + std::to_string(CFPROXY_MAX_DOMAINS - 1) + ".org");
  EXPECT_TRUE(logs_.wait_for_line(warn, "Fetched CF proxy domain list holds 400 valid names; keeping the first 300",
                                  mark, 0ms));

  // An answer far beyond any real list is not read at all.
  host_.answer(LIST_PATH, HttpsAnswer::ok(std::string(CFPROXY_MAX_LIST_BYTES + 1, 'a')));
  refresh_cfproxy_domains({});
  EXPECT_EQ(balancer.domains().size(), CFPROXY_MAX_DOMAINS);
  EXPECT_TRUE(logs_.wait_for_line(warn, "answer larger than", mark, 0ms));
}

TEST_F(DomainRefreshTest, UserDomainsMakeARefreshDoNothing) {
  host_.answer(LIST_PATH, HttpsAnswer::ok(GOOD_LIST));
  refresh_cfproxy_domains({"mine.org"});
  EXPECT_EQ(balancer.domains(), KEPT);
  EXPECT_EQ(host_.request_count(), 0u);
}

TEST_F(DomainRefreshTest, ThreadInstallsTheBuiltInPoolThenRefreshesEveryPeriod) {
  host_.answer(LIST_PATH, HttpsAnswer::error(500, "Internal Server Error"));
  auto refresh = start_cfproxy_domain_refresh({.url = std::string(cfproxy_domains_url()), .period = 50ms});
  // Checked without a wait: the built-in pool must be in place by the time the start call returns.
  EXPECT_EQ(balancer.domains(), cfproxy_default_domains());
  EXPECT_TRUE(host_.wait_for_requests(3));
  EXPECT_EQ(balancer.domains(), cfproxy_default_domains());  // failed refreshes keep it
  EXPECT_EQ(refresh_thread_count(), 1u);

  host_.answer(LIST_PATH, HttpsAnswer::ok(GOOD_LIST));
  // The pool is read right after this line appears, which relies on the update being logged after
  // the pool has changed.
  EXPECT_TRUE(logs_.wait_for_line(info, "CF proxy domain pool updated from GitHub (3 domains)"));
  EXPECT_EQ(balancer.domains(), GOOD_POOL);
}

TEST_F(DomainRefreshTest, TheOwnerEndsItsThreadWhenReplacingOrDroppingIt) {
  host_.answer(LIST_PATH, HttpsAnswer::error(500, "Internal Server Error"));
  auto refresh = start_cfproxy_domain_refresh();
  EXPECT_TRUE(host_.wait_for_requests(1));
  // The right-hand side runs first, so the new thread starts while the old one may still be alive;
  // the count is therefore waited down to one below.
  refresh = start_cfproxy_domain_refresh();
  EXPECT_TRUE(host_.wait_for_requests(2));
  EXPECT_TRUE(wait_for_refresh_threads(1));

  {
    CfproxyDomainRefresh moved = std::move(refresh);
    EXPECT_FALSE(refresh.running());
    EXPECT_TRUE(moved.running());
    refresh.stop();  // holds nothing: must not touch the thread
    EXPECT_EQ(refresh_thread_count(), 1u);
  }
  // The inner scope's end destroyed the new owner, and that alone must end the thread, although
  // the moved-from object lives on.
  EXPECT_TRUE(wait_for_refresh_threads(0));
  // One request per start: the move caused no fetch, and the default period is too long for a
  // second round here.
  EXPECT_EQ(host_.request_count(), 2u);
}

TEST_F(DomainRefreshTest, StopAbandonsAFetchInFlightWithoutTouchingThePool) {
  host_.answer(LIST_PATH, HttpsAnswer::hanging());
  auto refresh = start_cfproxy_domain_refresh();
  ASSERT_TRUE(host_.wait_for_requests(1));
  // The start call installed the built-in pool; putting KEPT in its place makes a late write by
  // the abandoned fetch visible.
  balancer.update_domains_list(KEPT);
  const size_t mark = logs_.mark();

  auto started = std::chrono::steady_clock::now();
  refresh.stop();
  EXPECT_FALSE(refresh.running());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);  // not the 10 s fetch limit
  EXPECT_EQ(balancer.domains(), KEPT);
  // This text is part of the success line and of the failure lines alike, so an abandoned fetch
  // must log none of them.
  EXPECT_FALSE(logs_.find("CF proxy domain", mark));
}

TEST_F(DomainRefreshTest, ServerStartInstallsTheDomainSource) {
  host_.answer(LIST_PATH, HttpsAnswer::ok(GOOD_LIST));
  struct Case {
    const char* what;
    bool fallback;
    std::vector<std::string> user_domains;
    std::vector<std::string> pool;  // once the start step (and any refresh) is done
    size_t refresh_threads;
  };
  // In this order, the user's domains also show what a restart after an automatic run gets.
  const Case cases[] = {
      {"built-in pool and refresh", true, {}, GOOD_POOL, 1},
      {"user domains", true, {"mine.org", "yours.org"}, {"mine.org", "yours.org"}, 0},
      {"fallback off", false, {"mine.org"}, KEPT, 0},
  };
  for (const auto& c : cases) {
    balancer.update_domains_list(KEPT);
    settings_.fallback_cfproxy = c.fallback;
    settings_.cfproxy_user_domains = c.user_domains;
    const size_t mark = logs_.mark();
    {
      ServerThread server(settings_);
      ASSERT_TRUE(logs_.wait_for_line("tg://proxy?server=", mark)) << c.what;
      if (c.refresh_threads) {
        EXPECT_TRUE(logs_.wait_for_line(info, "CF proxy domain pool updated from GitHub", mark)) << c.what;
      }
      EXPECT_EQ(balancer.domains(), c.pool) << c.what;
      EXPECT_EQ(refresh_thread_count(), c.refresh_threads) << c.what;
      server.request_stop();
      EXPECT_TRUE(server.wait_finished()) << c.what;
    }
    EXPECT_TRUE(wait_for_refresh_threads(0)) << c.what;
    EXPECT_EQ(balancer.domains(), c.pool) << c.what;
  }
}

TEST_F(DomainRefreshTest, EveryEndOfARunEndsItsRefreshThread) {
  host_.answer(LIST_PATH, HttpsAnswer::hanging());  // a fetch stays in flight until abandoned
  settings_.fallback_cfproxy = true;
  enum class End { stop_event, cancelled, start_error_after_install, listener_not_opened };
  struct Case {
    const char* what;
    End end;
  };
  const Case cases[] = {
      {"stop event", End::stop_event},
      {"run cancelled", End::cancelled},
      {"banner fails (non-ASCII fake-TLS domain)", End::start_error_after_install},
      {"port taken", End::listener_not_opened},
  };
  for (const auto& c : cases) {
    settings_.fake_tls_domain = c.end == End::start_error_after_install ? "caf\xc3\xa9.example" : "";
    std::optional<PortHolder> taken;
    if (c.end == End::listener_not_opened) taken.emplace(settings_.port);
    const size_t requests = host_.request_count();

    ServerThread server(settings_);
    if (c.end == End::stop_event || c.end == End::cancelled) {
      ASSERT_TRUE(host_.wait_for_requests(requests + 1)) << c.what;
      EXPECT_EQ(refresh_thread_count(), 1u) << c.what;
      if (c.end == End::stop_event) {
        server.request_stop();
      } else {
        server.cancel_run();
      }
    }
    ASSERT_TRUE(server.wait_finished()) << c.what;
    EXPECT_EQ(server.run_end().error != nullptr, c.end != End::stop_event) << c.what;
    EXPECT_TRUE(wait_for_refresh_threads(0)) << c.what;
  }
}

}  // namespace
}  // namespace corvane::testing
