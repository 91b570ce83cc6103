#include "upstream/tls_stream.hpp"

#include <exception>
#include <optional>

#include "base/resolve.hpp"

namespace corvane {

namespace {

using Step = OpensslRecordLayer::Step;

tcp::socket::wait_type wait_type_for(Step step) {
  return step == Step::wait_write ? tcp::socket::wait_write : tcp::socket::wait_read;
}

}  // namespace

asio::awaitable<TlsStream> TlsStream::connect(const std::string& host, uint16_t port, const std::string& server_name,
                                              std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;

  // Set up before dialling: a name that cannot be used costs no connection.
  OpensslRecordLayer openssl(server_name);

  auto establish = [&]() -> asio::awaitable<std::optional<TlsStream>> {
    tcp::socket socket(executor);
    // Gateway addresses are literals, which need no lookup; names (Workers, proxied domains)
    // are looked up inside the same limit as the rest of the set-up.
    const auto endpoints = co_await resolve(host, port, timeout);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.non_blocking(true);
    TlsStream stream(std::move(socket), std::move(openssl));
    co_await stream.handshake();
    co_return std::optional<TlsStream>(std::move(stream));
  };
  co_return std::move(*co_await within(establish(), timeout));
}

TlsStream::TlsStream(tcp::socket socket, OpensslRecordLayer openssl)
    : socket_(std::move(socket)), layer_(std::in_place_type<OpensslRecordLayer>, std::move(openssl)) {
  std::get<OpensslRecordLayer>(layer_).attach(socket_, out_);
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      out_(std::move(other.out_)),
      layer_(std::move(other.layer_)),
      resumed_(other.resumed_) {
  if (auto* openssl = std::get_if<OpensslRecordLayer>(&layer_)) openssl->rebind(out_);
}

TlsStream::~TlsStream() = default;

asio::awaitable<void> TlsStream::handshake() {
  auto& openssl = std::get<OpensslRecordLayer>(layer_);
  for (;;) {
    Step step = Step::wait_read;
    std::exception_ptr failure;
    try {
      step = openssl.handshake();
    } catch (...) {
      failure = std::current_exception();
    }
    // What OpenSSL made goes out before a failure is raised: its alert tells the server why.
    if (!out_.empty()) co_await out_.flush(socket_);
    if (failure) std::rethrow_exception(failure);
    if (step == Step::done) {
      resumed_ = openssl.resumed();
      co_return;
    }
    co_await socket_.async_wait(wait_type_for(step), asio::use_awaitable);
  }
}

void TlsStream::hand_over_records() {
  auto* openssl = std::get_if<OpensslRecordLayer>(&layer_);
  if (!openssl) return;
  if (auto own = openssl->hand_over()) layer_.emplace<OwnRecords>(std::move(own));
}

// Not coroutines themselves: once the records are our own, the caller awaits our layer's
// coroutine directly, with no frame of this class's in between.
asio::awaitable<size_t> TlsStream::read_some(std::span<uint8_t> out, size_t wanted) {
  hand_over_records();
  if (auto* own = own_records()) return own->read_some(socket_, out_, out, wanted);
  return read_through_openssl(out, wanted);
}

asio::awaitable<void> TlsStream::wait_readable() {
  hand_over_records();
  if (auto* own = own_records()) return own->wait_readable(socket_);
  return wait_readable_through_openssl();
}

asio::awaitable<size_t> TlsStream::read_through_openssl(std::span<uint8_t> out, size_t wanted) {
  if (out.empty()) co_return 0;
  for (;;) {
    if (!socket_.is_open()) throw std::system_error(asio::error::bad_descriptor);
    // The writer may have handed the records over while this read waited.
    hand_over_records();
    auto* openssl = std::get_if<OpensslRecordLayer>(&layer_);
    if (!openssl) co_return co_await std::get<OwnRecords>(layer_)->read_some(socket_, out_, out, wanted);
    const auto [step, n] = openssl->read(out);
    // Reading can produce records of its own (a key update answer).
    if (!out_.empty()) co_await out_.flush(socket_);
    if (step == Step::done) co_return n;
    if (step == Step::ended) co_return 0;
    co_await socket_.async_wait(wait_type_for(step), asio::use_awaitable);
  }
}

asio::awaitable<void> TlsStream::wait_readable_through_openssl() {
  for (;;) {
    hand_over_records();
    auto* openssl = std::get_if<OpensslRecordLayer>(&layer_);
    if (!openssl) co_return co_await std::get<OwnRecords>(layer_)->wait_readable(socket_);
    if (!openssl->usable() || openssl->has_pending()) co_return;
    // The peek reads the socket without blocking, so it needs no readiness check before it: on a
    // busy connection the bytes are there, and on an idle one it answers "wait" and we wait.
    // What it takes in may be records without data, such as the session tickets a server sends
    // after the handshake; waiting in read_some instead would hold the caller's buffer for as
    // long as the connection idles. A record with data stays deciphered inside OpenSSL for the
    // read that follows.
    const Step step = openssl->peek();
    if (!out_.empty()) co_await out_.flush(socket_);
    if (step == Step::done || step == Step::ended) co_return;
    co_await socket_.async_wait(wait_type_for(step), asio::use_awaitable);
  }
}

asio::awaitable<void> TlsStream::write_all(ByteView data) {
  if (!socket_.is_open()) throw std::system_error(asio::error::bad_descriptor);
  hand_over_records();
  if (auto* own = own_records())
    own->write(data, out_);
  else
    std::get<OpensslRecordLayer>(layer_).write(data, out_);
  co_await out_.flush(socket_);
}

bool TlsStream::has_pending() const {
  if (const auto* own = std::get_if<OwnRecords>(&layer_)) return (*own)->has_pending();
  return std::get<OpensslRecordLayer>(layer_).has_pending();
}

void TlsStream::close() {
  asio::error_code ignored;
  socket_.close(ignored);
  out_.discard();
  if (auto* own = own_records()) own->drop_received();
}

}  // namespace corvane
