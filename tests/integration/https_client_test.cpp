// HTTPS requests against fake GitHub hosts in the test world: the address pin for the content
// hosts and its retry through ordinary resolution, certificate checks, redirects, error statuses,
// the time limit and the body bound.
#include "service/https_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_https_host.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using Kind = HttpsError::Kind;

constexpr const char* RAW_HOST = "raw.githubusercontent.com";
constexpr const char* ASSETS_HOST = "objects.githubusercontent.com";
constexpr const char* API_HOST = "api.github.com";

std::string url(const char* host, const std::string& path) {
  return std::string("https://") + host + path;
}

HttpsRequest get(std::string to) {
  HttpsRequest request;
  request.url = std::move(to);
  request.timeout = 5s;
  return request;
}

// Runs the request and returns the error it must fail with.
HttpsError failure(const HttpsRequest& request) {
  try {
    auto response = build_github_opener().get(request);
    ADD_FAILURE() << request.url << " answered " << response.status;
  } catch (const HttpsError& e) {
    return e;
  }
  return HttpsError(Kind::transport, "no error");
}

TEST(HttpsOpenerTest, PinnedHostGoesToThePinnedAddressWithItsNameInTlsAndHost) {
  FakeHttpsHost pinned(GITHUB_PINNED_ADDRESS);
  FakeHttpsHost resolved(GITHUB_RESOLVED_ADDRESS);
  pinned.answer("/file.txt", HttpsAnswer::ok("content"));

  auto request = get(url(RAW_HOST, "/file.txt?x=1"));
  request.headers = {{"User-Agent", "corvane"}, {"X-Empty", ""}};
  auto response = build_github_opener().get(request);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "content");
  EXPECT_EQ(response.header("content-LENGTH"), "7");
  EXPECT_EQ(resolved.request_count(), 0u);
  ASSERT_EQ(pinned.request_count(), 1u);
  auto hit = pinned.requests()[0];
  EXPECT_EQ(hit.sni, RAW_HOST);
  EXPECT_EQ(hit.headers["host"], RAW_HOST);
  EXPECT_EQ(hit.target, "/file.txt?x=1");
  EXPECT_EQ(hit.headers["user-agent"], "corvane");
  EXPECT_EQ(hit.headers.count("x-empty"), 1u);
}

TEST(HttpsOpenerTest, FailedPinnedAttemptIsRetriedThroughOrdinaryResolution) {
  // Nothing listens on the pinned address: the connection there is refused.
  FakeHttpsHost resolved(GITHUB_RESOLVED_ADDRESS);
  resolved.answer("/file.txt", HttpsAnswer::ok("content"));

  auto response = build_github_opener().get(get(url(RAW_HOST, "/file.txt")));
  EXPECT_EQ(response.body, "content");
  EXPECT_EQ(resolved.request_count(), 1u);
}

TEST(HttpsOpenerTest, AnErrorStatusThroughThePinIsNotRetried) {
  FakeHttpsHost pinned(GITHUB_PINNED_ADDRESS);
  FakeHttpsHost resolved(GITHUB_RESOLVED_ADDRESS);
  pinned.answer("/file.txt", HttpsAnswer::error(500, "Internal Server Error"));
  resolved.answer("/file.txt", HttpsAnswer::ok("content"));

  auto error = failure(get(url(RAW_HOST, "/file.txt")));
  EXPECT_EQ(error.kind(), Kind::status);
  EXPECT_EQ(error.status(), 500);
  EXPECT_THAT(error.what(), ::testing::HasSubstr("HTTP 500 Internal Server Error"));
  EXPECT_EQ(resolved.request_count(), 0u);
}

TEST(HttpsOpenerTest, UnpinnedHostUsesOrdinaryResolution) {
  FakeHttpsHost pinned(GITHUB_PINNED_ADDRESS);
  FakeHttpsHost resolved(GITHUB_RESOLVED_ADDRESS);
  resolved.answer("/repos/x", HttpsAnswer::ok("{}"));

  EXPECT_EQ(build_github_opener().get(get(url(API_HOST, "/repos/x"))).body, "{}");
  EXPECT_EQ(pinned.request_count(), 0u);
}

TEST(HttpsOpenerTest, RedirectsAreFollowedAndThePinAppliesToTheNewHost) {
  FakeHttpsHost pinned(GITHUB_PINNED_ADDRESS);
  pinned.answer("/old", HttpsAnswer::redirect(url(ASSETS_HOST, "/new")));
  pinned.answer("/new", HttpsAnswer::ok("moved"));

  auto response = build_github_opener().get(get(url(RAW_HOST, "/old")));
  EXPECT_EQ(response.body, "moved");
  EXPECT_EQ(response.url, url(ASSETS_HOST, "/new"));
  EXPECT_EQ(response.header("Location"), std::nullopt);  // the final answer's headers only
  ASSERT_EQ(pinned.request_count(), 2u);
  EXPECT_EQ(pinned.requests()[1].sni, ASSETS_HOST);
}

TEST(HttpsOpenerTest, RedirectWhoseTargetFailsIsRetriedWithoutThePin) {
  // Through the pin the first hop answers but the hop it redirects to breaks off before any
  // answer; ordinary resolution serves both.
  FakeHttpsHost pinned(GITHUB_PINNED_ADDRESS);
  FakeHttpsHost resolved(GITHUB_RESOLVED_ADDRESS);
  for (auto* host : {&pinned, &resolved}) host->answer("/old", HttpsAnswer::redirect(url(ASSETS_HOST, "/new")));
  pinned.answer("/new", HttpsAnswer::dropped());
  resolved.answer("/new", HttpsAnswer::ok("moved"));

  EXPECT_EQ(build_github_opener().get(get(url(RAW_HOST, "/old"))).body, "moved");
  EXPECT_EQ(pinned.request_count(), 2u);
  EXPECT_EQ(resolved.request_count(), 2u);
}

TEST(HttpsOpenerTest, FailuresAndTheirKinds) {
  FakeHttpsHost resolved(GITHUB_RESOLVED_ADDRESS);
  resolved.answer("/missing", HttpsAnswer::error(404, "Not Found"));
  resolved.answer("/to-http", HttpsAnswer::redirect("http://github.com/x"));
  resolved.answer("/big", HttpsAnswer::ok(std::string(100, 'x')));
  resolved.answer("/hang", HttpsAnswer::hanging());

  struct Case {
    const char* what;
    HttpsRequest request;
    Kind kind;
    bool reaches_host;  // the host read the request
  };
  auto limited = get(url(API_HOST, "/big"));
  limited.max_body_bytes = 99;
  auto slow = get(url(API_HOST, "/hang"));
  slow.timeout = 300ms;
  auto abandoned = get(url(API_HOST, "/hang"));
  abandoned.should_abort = [] { return true; };
  // The test certificate names the hosts, not this address.
  auto wrong_name = get(std::string("https://") + GITHUB_RESOLVED_ADDRESS + "/missing");
  const Case cases[] = {
      {"error status", get(url(API_HOST, "/missing")), Kind::status, true},
      {"redirect to plain http", get(url(API_HOST, "/to-http")), Kind::transport, true},
      {"plain http asked", get("http://api.github.com/missing"), Kind::transport, false},
      {"certificate for another name", wrong_name, Kind::transport, false},
      {"body over the bound", limited, Kind::too_large, true},
      {"time limit", slow, Kind::timeout, true},
      {"abandoned", abandoned, Kind::aborted, false},
  };
  for (const auto& c : cases) {
    const size_t before = resolved.request_count();
    auto started = std::chrono::steady_clock::now();
    auto error = failure(c.request);
    EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.what();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.what;
    if (c.reaches_host) {
      EXPECT_TRUE(resolved.wait_for_requests(before + 1)) << c.what;
    } else {
      EXPECT_EQ(resolved.request_count(), before) << c.what;
    }
  }
}

TEST(HttpsOpenerTest, NotModifiedComesBackAsAStatusErrorWithItsHeaders) {
  FakeHttpsHost resolved(GITHUB_RESOLVED_ADDRESS);
  auto not_modified = HttpsAnswer::error(304, "Not Modified");
  not_modified.body.clear();
  not_modified.headers.emplace_back("ETag", "\"v2\"");
  resolved.answer("/repos/x", not_modified);

  auto request = get(url(API_HOST, "/repos/x"));
  request.headers = {{"If-None-Match", "\"v1\""}};
  auto error = failure(request);
  EXPECT_EQ(error.kind(), Kind::status);
  EXPECT_EQ(error.status(), 304);
  EXPECT_EQ(error.response().header("etag"), "\"v2\"");
  ASSERT_EQ(resolved.request_count(), 1u);
  EXPECT_EQ(resolved.requests()[0].headers["if-none-match"], "\"v1\"");
}

}  // namespace
}  // namespace corvane::testing
