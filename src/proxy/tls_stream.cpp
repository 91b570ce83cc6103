/*
 * Runs a TLS client over an asio socket: OpenSSL reads and writes the descriptor itself, and asio
 * only waits for it to become ready. Handshake, read and write share one loop: call OpenSSL, leave
 * on success, suspend in wait_for when it wants readiness, and otherwise end the stream or throw.
 * The stream that connect returns has finished its handshake with a verified certificate. Closing
 * shuts only the socket, while the SSL object lives until destruction.
 */
#include "proxy/tls_stream.hpp"

#include <openssl/err.h>

#include <csignal>
#include <optional>


namespace corvane {

namespace {

// One context for every connection: loading the trust store is the expensive part.
SSL_CTX* client_context() {
  // If the initialiser throws, the static stays unset and the next call tries again.
  static SSL_CTX* ctx = [] {
    // OpenSSL writes with write(2), which raises SIGPIPE when the peer has reset the
    // connection; that must be an error of one session, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) throw TlsError("SSL_CTX_new failed");
    // Honours SSL_CERT_FILE / SSL_CERT_DIR, which is how the tests bring their own CA.
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Partial writes let write_all advance record by record, and a retried write may come from a
    // different buffer address.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that drops TCP without close_notify reads as an ordinary end of stream.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return c;
  }();
  return ctx;
}

// Drains the thread's OpenSSL error queue into the text, oldest entry first, so nothing is left to
// confuse a later call.
std::string ssl_error_text(const char* what) {
  std::string text = what;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

[[noreturn]] void throw_ssl_failure(SSL* ssl, int result, const char* what) {
  int err = SSL_get_error(ssl, result);
  if (err == SSL_ERROR_SYSCALL && errno != 0) {
    ERR_clear_error();
    throw std::system_error(errno, asio::system_category());
  }
  // A rejected certificate otherwise shows up as a generic protocol error, so the verification
  // result is looked up to name the reason.
  if (err == SSL_ERROR_SSL) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      throw TlsError(std::string(what) + ": certificate verify failed: " + X509_verify_cert_error_string(verify));
    }
  }
  throw TlsError(ssl_error_text(what));
}

}  // namespace

asio::awaitable<TlsStream> TlsStream::connect(const std::string& host, uint16_t port, const std::string& server_name,
                                              std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;

  // The closure captures by reference and must outlive its coroutine; it does, because connect's
  // frame holds it until the await below ends.
  auto establish = [&]() -> asio::awaitable<std::optional<TlsStream>> {
    tcp::socket socket(executor);
    asio::error_code not_literal;
    auto address = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
      // Gateway addresses are literals: no resolver round, which could not be cut short anyway.
      co_await socket.async_connect(tcp::endpoint(address, port), asio::use_awaitable);
    } else {
      tcp::resolver resolver(executor);
      auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
      co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    }
    // OpenSSL calls read and write directly, so a blocking descriptor would stall the event loop
    // instead of yielding a WANT result.
    socket.non_blocking(true);
    SSL* ssl = SSL_new(client_context());
    if (!ssl) throw TlsError(ssl_error_text("SSL_new failed"));
    // From here the stream owns ssl, so a failed or timed-out handshake frees it through the
    // destructor.
    TlsStream stream(std::move(socket), ssl);
    SSL_set_fd(ssl, stream.socket_.native_handle());
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(server_name.c_str()));
    // Ties verification to the expected name; SSL_VERIFY_PEER alone would accept a valid chain
    // issued for any other host.
    SSL_set1_host(ssl, server_name.c_str());
    co_await stream.handshake();
    co_return std::optional<TlsStream>(std::move(stream));
  };
  co_return std::move(*co_await within(establish(), timeout));
}

// The descriptor number survives the socket's move, so the SSL object stays bound to it; nulling
// the source prevents a double free.
TlsStream::TlsStream(TlsStream&& other) noexcept : socket_(std::move(other.socket_)), ssl_(other.ssl_) {
  other.ssl_ = nullptr;
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

// The direction comes from OpenSSL, not from the operation: a read may need to write first, and
// the reverse.
asio::awaitable<void> TlsStream::wait_for(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_WRITE)
    co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
  else
    co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
}

asio::awaitable<void> TlsStream::handshake() {
  for (;;) {
    // SSL_get_error also consults the thread's error queue, so a leftover entry from another
    // connection would turn a plain WANT_READ into a failure.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) co_return;
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) throw_ssl_failure(ssl_, r, "TLS handshake failed");
    co_await wait_for(err);
  }
}

asio::awaitable<size_t> TlsStream::read_some(std::span<uint8_t> out) {
  for (;;) {
    // Checked on every round, since close may run while this coroutine is suspended in wait_for.
    if (!ssl_ || !socket_.is_open()) throw std::system_error(asio::error::bad_descriptor);
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = SSL_read_ex(ssl_, out.data(), out.size(), &n);
    if (r == 1) co_return n;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_ZERO_RETURN) co_return 0;
    // With errno zeroed before the call, a syscall error that leaves it zero means the peer ended
    // without close_notify, reported like a normal end.
    if (err == SSL_ERROR_SYSCALL && errno == 0) co_return 0;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) throw_ssl_failure(ssl_, r, "TLS read failed");
    co_await wait_for(err);
  }
}

asio::awaitable<void> TlsStream::write_all(ByteView data) {
  while (!data.empty()) {
    if (!ssl_ || !socket_.is_open()) throw std::system_error(asio::error::bad_descriptor);
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (r == 1) {
      // One call may take a single record: of 40000 bytes it can report 16384, leaving 23616 for
      // the next round.
      data = data.subspan(n);
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // An end of stream is normal for a reader, but here data remains unsent, so it becomes an
      // error.
      if (err == SSL_ERROR_SYSCALL && errno == 0) throw std::system_error(asio::error::broken_pipe);
      throw_ssl_failure(ssl_, r, "TLS write failed");
    }
    co_await wait_for(err);
  }
}

bool TlsStream::has_pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

// Bytes already decrypted inside OpenSSL no longer make the socket readable, so waiting on it
// could hang with data at hand.
asio::awaitable<void> TlsStream::wait_readable() {
  if (has_pending()) co_return;
  co_await corvane::wait_readable(socket_);
}

void TlsStream::close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace corvane
