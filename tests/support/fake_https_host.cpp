/*
 * Serves canned HTTPS answers to test clients and keeps a record of what each request carried. One
 * background thread runs an io_context on which a coroutine accepts connections and starts another
 * coroutine for each; that one does the TLS handshake, reads one request head, looks up the answer
 * by path, stores the hit and then replies, hangs or drops. Test threads and the loop thread meet
 * only in the answer table and the hit list, both guarded by one mutex, and a condition variable
 * wakes tests waiting for requests.
 */
#include "support/fake_https_host.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace corvane::testing {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the coroutines below can end quietly when a client goes away.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A GET head from curl is a few hundred bytes; a client sending this much is not one we test.
constexpr size_t MAX_REQUEST_HEAD = 64 * 1024;

// An empty variable is refused like an unset one, since it would otherwise give a path at the
// filesystem root such as "/server.pem".
std::string test_world_file(const char* name) {
  const char* world = std::getenv("CORVANE_TEST_WORLD");
  if (!world || !*world)
    throw std::runtime_error("fake HTTPS host: CORVANE_TEST_WORLD is not set; run under scripts/netns-run");
  return std::string(world) + "/" + name;
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits the head without rejecting malformed input: parts that cannot be found stay empty. For
// "GET /list.txt?abc HTTP/1.1" the method is "GET", the target "/list.txt?abc", the path
// "/list.txt" and the query "abc".
HttpsHit parse_head(std::string_view head, std::string sni) {
  HttpsHit hit;
  hit.sni = std::move(sni);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t first = request_line.find(' ');
  // With no first space the search starts at npos and finds nothing, so first + 1 cannot wrap
  // round to 0.
  size_t second = request_line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first != std::string_view::npos) {
    hit.method = request_line.substr(0, first);
    // Without a second space the target runs to the end of the request line.
    hit.target = request_line.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
  }
  size_t question = hit.target.find('?');
  hit.path = hit.target.substr(0, question);
  if (question != std::string::npos) hit.query = hit.target.substr(question + 1);

  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    // This also skips the blank line that ends the head.
    if (colon == std::string_view::npos) continue;
    std::string name(trim_view(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A repeated header name overwrites the earlier value, so the last one is kept.
    hit.headers[name] = std::string(trim_view(line.substr(colon + 1)));
  }
  return hit;
}

// Content-Length is computed from the body, so an answer's own headers should not carry one. The
// 404 body "Not Found\n" gives 10, and a redirect's empty body gives 0.
std::string render(const HttpsAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += answer.body;
  return out;
}

}  // namespace

HttpsAnswer HttpsAnswer::ok(std::string body) {
  HttpsAnswer a;
  a.body = std::move(body);
  return a;
}

HttpsAnswer HttpsAnswer::error(int status, std::string reason) {
  HttpsAnswer a;
  a.status = status;
  a.reason = std::move(reason);
  // Reads a.reason because the parameter has just been moved from.
  a.body = a.reason + "\n";
  return a;
}

HttpsAnswer HttpsAnswer::redirect(std::string location) {
  HttpsAnswer a;
  a.status = 302;
  a.reason = "Found";
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

HttpsAnswer HttpsAnswer::hanging() {
  HttpsAnswer a;
  a.hang = true;
  return a;
}

HttpsAnswer HttpsAnswer::dropped() {
  HttpsAnswer a;
  a.drop = true;
  return a;
}

struct FakeHttpsHost::Loop {
  explicit Loop(FakeHttpsHost& owner_) : owner(owner_) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // An accept error ends the loop for good; connections already being served go on.
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    TlsStream stream(std::move(socket), tls);
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (handshake_error) co_return;
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    std::string sni = name ? name : "";

    std::string head;
    // The cap makes the read fail once 64 KiB arrive without a blank line, which ends the
    // connection unrecorded.
    auto buffer = asio::dynamic_buffer(head, MAX_REQUEST_HEAD);
    auto [read_error, length] = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", use_tuple);
    if (read_error) co_return;
    // The read may pull in bytes past the blank line; length counts up to and including it, so the
    // rest is left out.
    HttpsHit hit = parse_head(std::string_view(head).substr(0, length), std::move(sni));
    // The answer is copied before the hit is recorded. A test that waits for this request and then
    // sets a new answer therefore changes later requests only, not this one.
    HttpsAnswer answer = owner.answer_for(hit.path);
    owner.record(std::move(hit));

    if (answer.hang) {
      // Holds the connection open until the host is destroyed.
      asio::steady_timer forever(io, std::chrono::hours(24));
      // Suspends only this coroutine, so the thread goes on serving other connections meanwhile.
      co_await forever.async_wait(use_tuple);
      co_return;
    }
    if (answer.drop) co_return;  // the stream closes as the frame ends
    std::string reply = render(answer);
    co_await asio::async_write(stream, asio::buffer(reply), use_tuple);
    // Sends the TLS close_notify, so the client sees an orderly end; the drop path above skips it.
    co_await stream.async_shutdown(use_tuple);
  }

  FakeHttpsHost& owner;
  // Declared before the acceptor so that it is destroyed after it, as the acceptor needs its
  // context to close.
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
};

// The socket is already listening when the constructor returns, so a test can connect at once.
// Whatever can fail in the setup comes before the thread starts, so a throw leaves no thread to
// join.
FakeHttpsHost::FakeHttpsHost(const std::string& address, uint16_t port) : loop_(std::make_unique<Loop>(*this)) {
  loop_->tls.use_certificate_chain_file(test_world_file("server.pem"));
  loop_->tls.use_private_key_file(test_world_file("server.key"), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  loop_->acceptor.open(endpoint.protocol());
  loop_->acceptor.set_option(asio::socket_base::reuse_address(true));
  loop_->acceptor.bind(endpoint);
  loop_->acceptor.listen();
  // Must precede run(), which returns immediately when the context has no work.
  asio::co_spawn(loop_->io, loop_->accept_loop(), asio::detached);
  thread_ = std::thread([this] { loop_->io.run(); });
}

// Stopping the context makes run() return even with coroutines suspended. Only after the join is
// the loop destroyed, which frees those coroutines and closes their sockets while no other thread
// can be using them.
FakeHttpsHost::~FakeHttpsHost() {
  loop_->io.stop();
  thread_.join();
  loop_.reset();
}

void FakeHttpsHost::answer(const std::string& path, HttpsAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

// Returns a copy, so the coroutine can use it after the lock is released while a test replaces the
// entry.
HttpsAnswer FakeHttpsHost::answer_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(path);
  return it == answers_.end() ? HttpsAnswer::error(404, "Not Found") : it->second;
}

void FakeHttpsHost::record(HttpsHit hit) {
  std::lock_guard lock(mutex_);
  hits_.push_back(std::move(hit));
  changed_.notify_all();
}

std::vector<HttpsHit> FakeHttpsHost::requests() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

size_t FakeHttpsHost::request_count() const {
  std::lock_guard lock(mutex_);
  return hits_.size();
}

::testing::AssertionResult FakeHttpsHost::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count runs from the host's construction, not from this call, so requests already read
  // count and the wait may succeed at once.
  if (changed_.wait_for(lock, timeout, [&] { return hits_.size() >= n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fake HTTPS host: " << hits_.size() << " request(s) after " << timeout.count()
                                       << " ms, waited for " << n;
}

}  // namespace corvane::testing
