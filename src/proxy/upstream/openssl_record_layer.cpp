#include "upstream/openssl_record_layer.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"
#include "protocol/tls13_records.hpp"
#include "upstream/ticket_cache.hpp"
#include "upstream/tls_error.hpp"

namespace corvane {

namespace {

// What taking the records over needs from the handshake: the application traffic secrets (from
// OpenSSL's key log callback, held here only until the keys are made from them) and how many
// records each way OpenSSL has sealed or opened with them. Set as the SSL's ex data and message
// callback argument from construction until the handover, and owned by the SSL object until
// then (freed with it, or taken out by the handover).
struct Handover {
  std::array<uint8_t, tls13::MAX_SECRET> client_secret{};
  std::array<uint8_t, tls13::MAX_SECRET> server_secret{};
  size_t client_secret_size = 0;
  size_t server_secret_size = 0;
  bool established = false;   // the handshake is done: records from here on are counted
  bool data_read = false;     // the server's first data came, and with it every ticket before it
  bool keys_changed = false;  // a key update passed through OpenSSL: stay with it
  uint64_t records_read = 0;
  uint64_t records_written = 0;

  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() {
    OPENSSL_cleanse(client_secret.data(), client_secret.size());
    OPENSSL_cleanse(server_secret.data(), server_secret.size());
  }
};

// Four full records and their overhead: one 64 KiB WebSocket message arrives in one read.
constexpr size_t READ_AHEAD_BYTES = 64 * 1024 + 1024;

// OpenSSL appends its records to the connection's output instead of writing each 16 KiB record
// to the socket on its own, and the connection then sends all of them with one system call.
// OpenSSL itself never writes to the socket, so none of its writes can raise SIGPIPE.
//
// The method, like the context, lives as long as the process: freeing it at exit could run after
// OpenSSL's own clean-up.
BIO_METHOD* output_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane output");
    BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, size_t len, size_t* written) {
      static_cast<RecordOutput*>(BIO_get_data(bio))->append({reinterpret_cast<const uint8_t*>(data), len});
      *written = len;
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// "name@address:port" of the server `ssl` talks to, or nothing when the socket has no peer.
std::optional<std::string> ticket_key(SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (!name || getpeername(SSL_get_rfd(ssl), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &peer, std::min<size_t>(length, endpoint.capacity()));
  endpoint.resize(length);
  return std::string(name) + "@" + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// OpenSSL's callback for a new ticket on an established, verified connection. The cache keeps a
// copy: the session object itself stays the connection's, and OpenSSL marks it spent when the
// connection ends without a close_notify, which ours never send. Returns 0: OpenSSL keeps its
// reference.
int keep_ticket(SSL* ssl, SSL_SESSION* ticket) {
  auto key = ticket_key(ssl);
  if (!key || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
  if (SslSessionHandle copy{SSL_SESSION_dup(ticket)}) ticket_cache().put(*key, std::move(copy));
  return 0;
}

int handover_index() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* handover, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Handover*>(handover); });
  return index;
}

Handover* handover_of(const SSL* ssl) {
  return static_cast<Handover*>(SSL_get_ex_data(ssl, handover_index()));
}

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
  if (err == SSL_ERROR_SSL) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      throw TlsError(std::string(what) + ": certificate verify failed: " + X509_verify_cert_error_string(verify));
    }
  }
  throw TlsError(ssl_error_text(what));
}

// What the result `r` of an SSL_read or SSL_peek means for the reader; failures are raised.
// Called straight after the call, before anything else (a flush) can change errno.
OpensslRecordLayer::Step read_step(SSL* ssl, int r) {
  using Step = OpensslRecordLayer::Step;
  if (r == 1) return Step::done;
  const int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) return Step::ended;
  if (err == SSL_ERROR_WANT_READ) return Step::wait_read;
  if (err == SSL_ERROR_WANT_WRITE) return Step::wait_write;
  throw_ssl_failure(ssl, r, "TLS read failed");
}

// OpenSSL's key log callback: "<label> <client random> <secret>", the last two in hex. Only the
// application traffic secrets are kept, and only for a connection that has a Handover.
void keep_traffic_secret(const SSL* ssl, const char* line) {
  auto* handover = handover_of(ssl);
  if (!handover) return;
  const std::string_view text(line);
  const size_t label_end = text.find(' ');
  if (label_end == std::string_view::npos) return;
  const size_t random_end = text.find(' ', label_end + 1);
  if (random_end == std::string_view::npos) return;
  const std::string_view label = text.substr(0, label_end);
  const std::string_view hex = text.substr(random_end + 1);
  uint8_t* secret = nullptr;
  size_t* size = nullptr;
  if (label == "CLIENT_TRAFFIC_SECRET_0") {
    secret = handover->client_secret.data();
    size = &handover->client_secret_size;
  } else if (label == "SERVER_TRAFFIC_SECRET_0") {
    secret = handover->server_secret.data();
    size = &handover->server_secret_size;
  } else {
    return;
  }
  std::string bytes;
  try {
    bytes = decode_hex(hex);
  } catch (const std::invalid_argument&) {
    return;
  }
  if (bytes.size() <= tls13::MAX_SECRET) {
    std::memcpy(secret, bytes.data(), bytes.size());
    *size = bytes.size();
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

// OpenSSL's message callback: counts the records of the application phase each way, notes the
// server's first data and any key update.
void count_record(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  auto* handover = static_cast<Handover*>(arg);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_KEY_UPDATE) handover->keys_changed = true;
  if (!handover->established) return;
  if (content_type == SSL3_RT_HEADER) ++(write_p ? handover->records_written : handover->records_read);
  if (content_type == SSL3_RT_INNER_CONTENT_TYPE && !write_p && len == 1 && bytes[0] == SSL3_RT_APPLICATION_DATA)
    handover->data_read = true;
}

// One context for every connection: loading the trust store is the expensive part.
SSL_CTX* client_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) throw TlsError("SSL_CTX_new failed");
    // Honours SSL_CERT_FILE / SSL_CERT_DIR, which is how the tests bring their own CA.
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    // A peer that drops TCP without close_notify reads as an ordinary end of stream.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The tickets a server sends go to our resumption cache, not OpenSSL's own.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, keep_ticket);
    SSL_CTX_set_keylog_callback(c, keep_traffic_secret);
    return c;
  }();
  return ctx;
}

}  // namespace

OpensslRecordLayer::OpensslRecordLayer(const std::string& server_name) {
  if (server_name.empty()) throw TlsError("TLS server name is empty");
  ssl_.reset(SSL_new(client_context()));
  if (!ssl_) throw TlsError(ssl_error_text("SSL_new failed"));
  ERR_clear_error();
  if (SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(server_name.c_str())) != 1)
    throw TlsError(ssl_error_text(("cannot send TLS server name '" + server_name + "'").c_str()));
  if (SSL_set1_host(ssl_.get(), server_name.c_str()) != 1)
    throw TlsError(ssl_error_text(("cannot check certificates against '" + server_name + "'").c_str()));
  auto handover = std::make_unique<Handover>();
  if (SSL_set_ex_data(ssl_.get(), handover_index(), handover.get()) != 1) throw TlsError("SSL_set_ex_data failed");
  SSL_set_msg_callback_arg(ssl_.get(), handover.release());
  SSL_set_msg_callback(ssl_.get(), count_record);
}

OpensslRecordLayer::OpensslRecordLayer(OpensslRecordLayer&&) noexcept = default;
OpensslRecordLayer::~OpensslRecordLayer() = default;

void OpensslRecordLayer::attach(tcp::socket& socket, RecordOutput& output) {
  // Reads come straight from the socket; writes only ever reach the output.
  BioHandle rbio(BIO_new_socket(socket.native_handle(), BIO_NOCLOSE));
  BioHandle wbio(BIO_new(output_method()));
  if (!rbio || !wbio) throw TlsError(ssl_error_text("BIO_new failed"));
  BIO_set_data(wbio.get(), &output);
  SSL_set_bio(ssl_.get(), rbio.release(), wbio.release());
  if (auto key = ticket_key(ssl_.get())) {
    if (const SslSessionHandle ticket = ticket_cache().take(*key)) SSL_set_session(ssl_.get(), ticket.get());
  }
}

void OpensslRecordLayer::rebind(RecordOutput& output) {
  if (ssl_) BIO_set_data(SSL_get_wbio(ssl_.get()), &output);
}

OpensslRecordLayer::Step OpensslRecordLayer::handshake() {
  ERR_clear_error();
  const int r = SSL_connect(ssl_.get());
  if (r == 1) {
    handover_of(ssl_.get())->established = true;
    // From now on read several records per read(2) instead of each record's header and body
    // separately. Only now: a large read buffer for every connection still in its handshake
    // would crowd the heap when many connect at once. The buffer is released again whenever it
    // runs empty (SSL_MODE_RELEASE_BUFFERS).
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_default_read_buffer_len(ssl_.get(), READ_AHEAD_BYTES);
    return Step::done;
  }
  const int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ) return Step::wait_read;
  if (err == SSL_ERROR_WANT_WRITE) return Step::wait_write;
  throw_ssl_failure(ssl_.get(), r, "TLS handshake failed");
}

bool OpensslRecordLayer::resumed() const {
  return SSL_session_reused(ssl_.get()) == 1;
}

OpensslRecordLayer::Read OpensslRecordLayer::read(std::span<uint8_t> out) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  const Step step = read_step(ssl_.get(), SSL_read_ex(ssl_.get(), out.data(), out.size(), &n));
  return {step, n};
}

OpensslRecordLayer::Step OpensslRecordLayer::peek() {
  ERR_clear_error();
  errno = 0;
  uint8_t byte = 0;
  size_t n = 0;
  // A failure is raised here, as the read would raise it: the peek took it off the socket.
  return read_step(ssl_.get(), SSL_peek_ex(ssl_.get(), &byte, 1, &n));
}

void OpensslRecordLayer::write(ByteView data, RecordOutput& output) {
  // The output BIO takes everything at once, so this never waits inside OpenSSL: all records
  // are made first and then leave together.
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (!data.empty() && SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) != 1) {
    output.discard();
    throw_ssl_failure(ssl_.get(), 0, "TLS write failed");
  }
}

bool OpensslRecordLayer::has_pending() const {
  return ssl_ && SSL_has_pending(ssl_.get()) == 1;
}

std::unique_ptr<Tls13RecordLayer> OpensslRecordLayer::hand_over() {
  if (!ssl_) return nullptr;
  Handover* const held = handover_of(ssl_.get());
  if (!held || !held->data_read || SSL_has_pending(ssl_.get()) == 1) return nullptr;
  const std::unique_ptr<Handover> handover(held);
  SSL_set_msg_callback(ssl_.get(), nullptr);
  SSL_set_ex_data(ssl_.get(), handover_index(), nullptr);
  if (handover->keys_changed || SSL_version(ssl_.get()) != TLS1_3_VERSION || SSL_get_shutdown(ssl_.get()) != 0)
    return nullptr;
  const uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl_.get()));
  auto read = tls13::TrafficKeys::make(suite, ByteView(handover->server_secret.data(), handover->server_secret_size),
                                       handover->records_read, false);
  auto write = tls13::TrafficKeys::make(suite, ByteView(handover->client_secret.data(), handover->client_secret_size),
                                        handover->records_written, true);
  if (!read || !write) return nullptr;
  return std::make_unique<Tls13RecordLayer>(std::move(*read), std::move(*write));
}

}  // namespace corvane
