// A web host of the test world speaking HTTPS with the test certificate, standing in for the
// release-hosting service's hosts: it answers GET requests by path with canned answers and
// records what each request carried.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_world.hpp"

namespace corvane::testing {

struct HttpsAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length and Connection are added
  std::string body;
  bool hang = false;  // read the request and never answer
  bool drop = false;  // read the request and close the connection without an answer

  static HttpsAnswer ok(std::string body);
  static HttpsAnswer error(int status, std::string reason);
  /// "302 Found" with a Location header.
  static HttpsAnswer redirect(std::string location);
  static HttpsAnswer hanging();
  static HttpsAnswer dropped();
};

/// One request as the host read it.
struct HttpsHit {
  std::string sni;                             // TLS server name, empty when none was sent
  std::string method;                          // "GET"
  std::string target;                          // as sent, e.g. "/list.txt?AbCdEfG"
  std::string path;                            // target before '?'
  std::string query;                           // target after '?', empty without one
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
};

/// Served by a thread of its own; every member may be called from any thread. The destructor
/// closes the listener and every connection (hanging ones too) and joins the thread.
class FakeHttpsHost {
 public:
  /// Listens on `address`:`port` with the test world's certificate; throws when it cannot, or
  /// when run outside scripts/netns-run.
  explicit FakeHttpsHost(const std::string& address = GITHUB_PINNED_ADDRESS, uint16_t port = 443);
  ~FakeHttpsHost();
  FakeHttpsHost(const FakeHttpsHost&) = delete;
  FakeHttpsHost& operator=(const FakeHttpsHost&) = delete;

  /// The answer for requests whose path is `path` (any host, any query), from now on. Paths
  /// without an answer get "404 Not Found".
  void answer(const std::string& path, HttpsAnswer answer);

  std::vector<HttpsHit> requests() const;
  size_t request_count() const;
  /// Waits until `n` requests have been read.
  ::testing::AssertionResult wait_for_requests(size_t n, std::chrono::milliseconds timeout = DEFAULT_WAIT) const;

  /// The part that lives on the host's thread; defined with the implementation.
  struct Loop;

 private:
  // Called from the loop thread.
  void record(HttpsHit hit);
  HttpsAnswer answer_for(const std::string& path) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, HttpsAnswer> answers_;
  std::vector<HttpsHit> hits_;

  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace corvane::testing
