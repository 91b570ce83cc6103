#include "upstream/tls_stream.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include "base/resolve.hpp"
#include "base/text.hpp"
#include "protocol/tls13_records.hpp"

namespace corvane {

namespace {

// Four full records and their overhead: one 64 KiB WebSocket message arrives in one read.
constexpr size_t READ_AHEAD_BYTES = 64 * 1024 + 1024;
// The received records once taken over: a 64 KiB WebSocket message and the start of the next
// in one read, with room left for a whole record after a partial one.
constexpr size_t RECEIVE_BUFFER = 96 * 1024;
// The most a read waits to gather (the kernel caps it at half the receive buffer besides).
constexpr size_t MAX_LOW_WATER = 256 * 1024;

// The write side of every connection: OpenSSL appends its records to the stream's output
// buffer instead of writing each 16 KiB record to the socket on its own, and the stream then
// sends all of them with one system call (TlsStream::flush). OpenSSL itself never writes to the
// socket, so none of its writes can raise SIGPIPE: flush sends through send_now.
//
// The method, like the context below, lives as long as the process: freeing it at exit could
// run after OpenSSL's own clean-up.
BIO_METHOD* output_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane output");
    BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, size_t len, size_t* written) {
      auto* out = static_cast<TlsStream::Output*>(BIO_get_data(bio));
      out->append({reinterpret_cast<const uint8_t*>(data), len});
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

// Tickets for resuming TLS sessions, kept per thread (a connection is used on the thread that
// opened it, and its tickets arrive there), keyed by server name and address.
//
// Resuming saves more than the handshake's signature and certificate checks: the server sends
// no certificate, and every connection resumed from one verified session shares that session's
// parsed certificate chain instead of holding a copy of its own, several KiB each, for as long
// as it lives. A server that declines the ticket gets a full, verified handshake as before.
class TicketCache {
 public:
  TicketCache() = default;
  TicketCache(const TicketCache&) = delete;
  TicketCache& operator=(const TicketCache&) = delete;
  ~TicketCache() {
    for (auto& [key, tickets] : entries_) {
      for (SSL_SESSION* ticket : tickets) SSL_SESSION_free(ticket);
    }
  }

  /// The newest ticket for `key` that can still be used, or nothing; the caller owns it.
  SSL_SESSION* take(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    SSL_SESSION* found = nullptr;
    auto& tickets = it->second;
    const time_t now = time(nullptr);
    while (!found && !tickets.empty()) {
      SSL_SESSION* ticket = tickets.back();
      tickets.pop_back();
      if (SSL_SESSION_is_resumable(ticket) && SSL_SESSION_get_time(ticket) + SSL_SESSION_get_timeout(ticket) > now)
        found = ticket;
      else
        SSL_SESSION_free(ticket);
    }
    if (tickets.empty()) entries_.erase(it);
    return found;
  }

  /// Takes ownership of `ticket`. Each ticket is offered once, as servers expect of clients.
  void put(const std::string& key, SSL_SESSION* ticket) {
    if (!entries_.contains(key) && entries_.size() >= MAX_KEYS) {
      for (SSL_SESSION* old : entries_.begin()->second) SSL_SESSION_free(old);
      entries_.erase(entries_.begin());
    }
    auto& tickets = entries_[key];
    if (tickets.size() >= MAX_PER_KEY) {
      SSL_SESSION_free(tickets.front());
      tickets.erase(tickets.begin());
    }
    tickets.push_back(ticket);
  }

 private:
  // A connection uses one ticket and servers send one or two on each. A client opens several
  // connections to one server at once (a Telegram app a handful per DC, the pool four more, a
  // burst of sessions dozens): those beyond the tickets at hand do full handshakes and keep a
  // certificate chain of their own each, about 5 KiB. A ticket costs about 1 KiB (the chain is
  // shared), so the cache holds at most 512 KiB.
  static constexpr size_t MAX_PER_KEY = 32;
  static constexpr size_t MAX_KEYS = 16;
  std::map<std::string, std::vector<SSL_SESSION*>> entries_;
};

TicketCache& ticket_cache() {
  thread_local TicketCache cache;
  return cache;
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
  if (SSL_SESSION* copy = SSL_SESSION_dup(ticket)) ticket_cache().put(*key, copy);
  return 0;
}

}  // namespace

// What taking the records over needs from the handshake: the application traffic secrets (from
// OpenSSL's key log callback, held here only until the keys are made from them) and how many
// records each way OpenSSL has sealed or opened with them. Set as the SSL's ex data and message
// callback argument from construction until the handover.
struct TlsStream::Handover {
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

struct TlsStream::Records {
  tls13::TrafficKeys read;
  tls13::TrafficKeys write;
  tls13::PostHandshake post_handshake;
  // Received bytes: [begin, end) not yet opened; [plain_begin, plain_end), before begin, opened
  // data that did not fit the caller's buffer. Borrowed only while something is in it.
  std::optional<PooledBuffer> in;
  size_t begin = 0;
  size_t end = 0;
  size_t plain_begin = 0;
  size_t plain_end = 0;
  bool ended = false;  // close_notify or the end of the TCP stream

  Records(tls13::TrafficKeys r, tls13::TrafficKeys w) : read(std::move(r)), write(std::move(w)) {}
  ByteView unopened() const { return {in->bytes().data() + begin, end - begin}; }
  void drop_received() {
    in.reset();
    begin = end = plain_begin = plain_end = 0;
  }
  void release_if_empty() {
    if (in && begin == end && plain_begin == plain_end) drop_received();
  }
};

namespace {

int handover_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's key log callback: "<label> <client random> <secret>", the last two in hex. Only the
// application traffic secrets are kept, and only for a connection that has a Handover.
void keep_traffic_secret(const SSL* ssl, const char* line) {
  auto* handover = static_cast<TlsStream::Handover*>(SSL_get_ex_data(ssl, handover_index()));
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
  auto* handover = static_cast<TlsStream::Handover*>(arg);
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
    // The tickets a server sends go to the resumption cache below, not OpenSSL's own.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, keep_ticket);
    SSL_CTX_set_keylog_callback(c, keep_traffic_secret);
    return c;
  }();
  return ctx;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioHandle = std::unique_ptr<BIO, BioFree>;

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
enum class ReadStep { data, ended, wait_read, wait_write };

ReadStep read_step(SSL* ssl, int r) {
  if (r == 1) return ReadStep::data;
  const int err = SSL_get_error(ssl, r);
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) return ReadStep::ended;
  if (err == SSL_ERROR_WANT_READ) return ReadStep::wait_read;
  if (err == SSL_ERROR_WANT_WRITE) return ReadStep::wait_write;
  throw_ssl_failure(ssl, r, "TLS read failed");
}

// A client connection that sends `server_name` and accepts only a certificate for it. A name
// that cannot be set fails here: without SNI the server may present another certificate, and
// without the host check any certificate of a trusted chain would pass.
SslHandle new_client_ssl(const std::string& server_name) {
  if (server_name.empty()) throw TlsError("TLS server name is empty");
  SslHandle ssl(SSL_new(client_context()));
  if (!ssl) throw TlsError(ssl_error_text("SSL_new failed"));
  ERR_clear_error();
  if (SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(server_name.c_str())) != 1)
    throw TlsError(ssl_error_text(("cannot send TLS server name '" + server_name + "'").c_str()));
  if (SSL_set1_host(ssl.get(), server_name.c_str()) != 1)
    throw TlsError(ssl_error_text(("cannot check certificates against '" + server_name + "'").c_str()));
  return ssl;
}

}  // namespace

asio::awaitable<TlsStream> TlsStream::connect(const std::string& host, uint16_t port, const std::string& server_name,
                                              std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;

  // Set up before dialling: a name that cannot be used costs no connection.
  SslHandle ssl = new_client_ssl(server_name);

  auto establish = [&]() -> asio::awaitable<std::optional<TlsStream>> {
    tcp::socket socket(executor);
    // Gateway addresses are literals, which need no lookup; names (Workers, proxied domains)
    // are looked up inside the same limit as the rest of the set-up.
    const auto endpoints = co_await resolve(host, port, timeout);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    socket.non_blocking(true);
    TlsStream stream(std::move(socket), std::move(ssl));
    co_await stream.handshake();
    co_return std::optional<TlsStream>(std::move(stream));
  };
  co_return std::move(*co_await within(establish(), timeout));
}

TlsStream::TlsStream(tcp::socket socket, SslHandle ssl)
    : socket_(std::move(socket)), handover_(std::make_unique<Handover>()), ssl_(std::move(ssl)) {
  SSL_set_ex_data(ssl_.get(), handover_index(), handover_.get());
  SSL_set_msg_callback(ssl_.get(), count_record);
  SSL_set_msg_callback_arg(ssl_.get(), handover_.get());
  // Reads come straight from the socket; writes only ever reach the output buffer.
  BioHandle rbio(BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE));
  BioHandle wbio(BIO_new(output_method()));
  if (!rbio || !wbio) throw TlsError(ssl_error_text("BIO_new failed"));
  BIO_set_data(wbio.get(), &out_);
  SSL_set_bio(ssl_.get(), rbio.release(), wbio.release());
  if (auto key = ticket_key(ssl_.get())) {
    if (SSL_SESSION* ticket = ticket_cache().take(*key)) {
      SSL_set_session(ssl_.get(), ticket);
      SSL_SESSION_free(ticket);
    }
  }
}

TlsStream::TlsStream(TlsStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      out_(std::move(other.out_)),
      handover_(std::move(other.handover_)),
      ssl_(std::move(other.ssl_)),
      records_(std::move(other.records_)),
      resumed_(other.resumed_),
      receive_low_water_(other.receive_low_water_) {
  if (ssl_) BIO_set_data(SSL_get_wbio(ssl_.get()), &out_);
}

TlsStream::~TlsStream() = default;

void TlsStream::Output::append(ByteView data) {
  std::memcpy(extend(data.size()), data.data(), data.size());
}

uint8_t* TlsStream::Output::extend(size_t n) {
  if (!buffer) {
    buffer.emplace();
    begin = end = 0;
  }
  auto& bytes = buffer->bytes();
  if (bytes.size() < end + n) bytes.resize(end + n);
  end += n;
  return bytes.data() + end - n;
}

asio::awaitable<void> TlsStream::flush() {
  if (flushing_) co_return;
  flushing_ = true;
  struct Done {
    TlsStream* stream;
    ~Done() {
      stream->flushing_ = false;
      stream->out_ = Output{};
    }
  } done{this};
  while (!out_.empty()) {
    // Looked up afresh each round: records appended meanwhile may have moved the buffer.
    if (const size_t n = send_now(socket_, {out_.buffer->bytes().data() + out_.begin, out_.end - out_.begin})) {
      out_.begin += n;
      continue;
    }
    co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
  }
}

asio::awaitable<void> TlsStream::wait_for(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_WRITE)
    co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
  else
    co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
}

asio::awaitable<void> TlsStream::handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_.get());
    int err = SSL_get_error(ssl_.get(), r);
    if (!out_.empty()) co_await flush();
    if (r == 1) {
      handover_->established = true;
      resumed_ = SSL_session_reused(ssl_.get()) == 1;
      // From now on read several records per read(2) instead of each record's header and body
      // separately. Only now: a large read buffer for every connection still in its handshake
      // would crowd the heap when many connect at once. The buffer is released again whenever
      // it runs empty (SSL_MODE_RELEASE_BUFFERS).
      SSL_set_read_ahead(ssl_.get(), 1);
      SSL_set_default_read_buffer_len(ssl_.get(), READ_AHEAD_BYTES);
      co_return;
    }
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
      throw_ssl_failure(ssl_.get(), r, "TLS handshake failed");
    co_await wait_for(err);
  }
}

// The records are taken over once the server's first data has been read (by then its tickets,
// sent after the handshake, are in the cache) and OpenSSL holds no received bytes, so the rest
// of the stream is still on the socket. OpenSSL keeps a connection that is not TLS 1.3, has an
// AEAD suite not handled here, or changed keys meanwhile.
void TlsStream::hand_over_records() {
  if (!handover_ || !ssl_) return;
  if (!handover_->data_read || SSL_has_pending(ssl_.get()) == 1) return;
  const std::unique_ptr<Handover> handover = std::move(handover_);
  SSL_set_msg_callback(ssl_.get(), nullptr);
  SSL_set_ex_data(ssl_.get(), handover_index(), nullptr);
  if (handover->keys_changed || SSL_version(ssl_.get()) != TLS1_3_VERSION || SSL_get_shutdown(ssl_.get()) != 0) return;
  const uint16_t suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl_.get()));
  auto read = tls13::TrafficKeys::make(suite, ByteView(handover->server_secret.data(), handover->server_secret_size),
                                       handover->records_read, false);
  auto write = tls13::TrafficKeys::make(suite, ByteView(handover->client_secret.data(), handover->client_secret_size),
                                        handover->records_written, true);
  if (!read || !write) return;
  records_ = std::make_unique<Records>(std::move(*read), std::move(*write));
  ssl_.reset();
}

void TlsStream::set_receive_low_water(size_t bytes) {
  const int mark = static_cast<int>(std::clamp<size_t>(bytes, 1, MAX_LOW_WATER));
  if (mark == receive_low_water_) return;
  // Only a hint: a socket that refuses it wakes the reader more often, nothing worse.
  asio::error_code ec;
  socket_.set_option(asio::socket_base::receive_low_watermark(mark), ec);
  if (!ec) receive_low_water_ = mark;
}

bool TlsStream::receive() {
  Records& r = *records_;
  if (!r.in) r.in.emplace();
  auto& bytes = r.in->bytes();
  // Move a partial record to the front when the largest record might not fit after it.
  if (r.begin > 0 && bytes.size() - r.end < tls13::MAX_RECORD) {
    std::memmove(bytes.data(), bytes.data() + r.begin, r.end - r.begin);
    r.end -= r.begin;
    r.begin = 0;
  }
  if (bytes.size() < RECEIVE_BUFFER) bytes.resize(RECEIVE_BUFFER);
  const auto n = receive_now(socket_, std::span(bytes).subspan(r.end));
  if (!n) {
    r.release_if_empty();
    return false;
  }
  // A record cut short by the end of the stream ends it too, as it does under OpenSSL here.
  if (*n == 0) r.ended = true;
  r.end += *n;
  return true;
}

size_t TlsStream::open_received(std::span<uint8_t> out) {
  Records& r = *records_;
  size_t done = 0;
  if (r.plain_begin < r.plain_end) {
    done = std::min(out.size(), r.plain_end - r.plain_begin);
    std::memcpy(out.data(), r.in->bytes().data() + r.plain_begin, done);
    r.plain_begin += done;
    if (r.plain_begin < r.plain_end) return done;
  }
  try {
    while (r.in && !r.ended) {
      const auto length = tls13::record_length(r.unopened());
      if (!length) break;
      // A record whose plaintext may not fit what is left of `out` is opened where it lies, and
      // handed out from there; but not once `out` holds data, which goes first.
      const size_t most = *length - tls13::HEADER_SIZE - tls13::TAG_SIZE;
      const bool in_place = out.size() - done < most;
      if (in_place && done > 0) break;
      uint8_t* target = in_place ? r.in->bytes().data() + r.begin + tls13::HEADER_SIZE : out.data() + done;
      const tls13::Opened opened = r.read.open(r.unopened().first(*length), target);
      r.begin += *length;
      if (opened.type == tls13::CONTENT_APPLICATION_DATA) {
        if (!in_place) {
          done += opened.length;
          continue;
        }
        const size_t taken = std::min(out.size(), opened.length);
        std::memcpy(out.data(), target, taken);
        done = taken;
        r.plain_begin = static_cast<size_t>(target - r.in->bytes().data()) + taken;
        r.plain_end = r.plain_begin + opened.length - taken;
        break;
      }
      const ByteView content(target, opened.length);
      if (opened.type == tls13::CONTENT_ALERT) {
        r.ended = tls13::is_close_notify(content);
      } else if (opened.type == tls13::CONTENT_HANDSHAKE) {
        const auto actions = r.post_handshake.take(content);
        if (actions.update_read_keys) r.read.update();
        if (actions.answer_update) {
          seal(tls13::CONTENT_HANDSHAKE, tls13::key_update_answer());
          r.write.update();
        }
      } else {
        throw tls13::RecordError("unexpected TLS content type " + std::to_string(opened.type));
      }
    }
  } catch (const tls13::RecordError& e) {
    throw TlsError(std::string("TLS read failed: ") + e.what());
  }
  r.release_if_empty();
  return done;
}

void TlsStream::seal(uint8_t type, ByteView data) {
  uint8_t* at = out_.extend(tls13::sealed_size(data.size()));
  while (!data.empty()) {
    const ByteView part = data.first(std::min(data.size(), tls13::MAX_PLAINTEXT));
    records_->write.seal(type, part, at);
    at += tls13::sealed_size(part.size());
    data = data.subspan(part.size());
  }
}

bool TlsStream::record_waiting() const {
  const Records& r = *records_;
  if (r.plain_begin < r.plain_end) return true;
  if (!r.in) return false;
  try {
    return tls13::record_length(r.unopened()).has_value();
  } catch (const tls13::RecordError&) {
    return true;  // for the read that follows to report
  }
}

asio::awaitable<size_t> TlsStream::read_some(std::span<uint8_t> out, size_t wanted) {
  if (out.empty()) co_return 0;
  for (;;) {
    if ((!ssl_ && !records_) || !socket_.is_open()) throw std::system_error(asio::error::bad_descriptor);
    hand_over_records();
    if (records_) {
      const size_t n = open_received(out);
      if (!out_.empty()) co_await flush();
      if (n > 0) co_return n;
      if (records_->ended) co_return 0;
      // A peer's records arrive one after another; reading each as it comes would wake this
      // loop several times for one WebSocket frame. Sleep instead until the fewest bytes that
      // can carry what is wanted have arrived.
      const size_t mark =
          wanted > 1 ? tls13::wire_bytes_wanted(wanted, records_->in ? records_->unopened() : ByteView()) : 1;
      set_receive_low_water(mark);
      if (mark > 1) {
        co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
        receive();
      } else if (!receive()) {
        co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      }
      continue;
    }
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const ReadStep step = read_step(ssl_.get(), SSL_read_ex(ssl_.get(), out.data(), out.size(), &n));
    // Reading can produce records of its own (a key update answer).
    if (!out_.empty()) co_await flush();
    if (step == ReadStep::data) co_return n;
    if (step == ReadStep::ended) co_return 0;
    co_await wait_for(step == ReadStep::wait_write ? SSL_ERROR_WANT_WRITE : SSL_ERROR_WANT_READ);
  }
}

asio::awaitable<void> TlsStream::write_all(ByteView data) {
  if ((!ssl_ && !records_) || !socket_.is_open()) throw std::system_error(asio::error::bad_descriptor);
  hand_over_records();
  if (records_) {
    seal(tls13::CONTENT_APPLICATION_DATA, data);
    co_await flush();
    co_return;
  }
  // The output BIO takes everything at once, so this never waits inside OpenSSL: all records
  // are made first and then leave together.
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (!data.empty() && SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) != 1) {
    out_ = Output{};
    throw_ssl_failure(ssl_.get(), 0, "TLS write failed");
  }
  co_await flush();
}

bool TlsStream::has_pending() const {
  if (records_) return record_waiting();
  return ssl_ && SSL_has_pending(ssl_.get()) == 1;
}

asio::awaitable<void> TlsStream::wait_readable() {
  for (;;) {
    if (!ssl_ && !records_) co_return;
    hand_over_records();
    if (records_) {
      if (record_waiting() || records_->ended) co_return;
      set_receive_low_water(1);
      // Nothing buffered, so the socket is read straight away, without a readiness check first.
      if (!receive()) co_await socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      continue;
    }
    if (has_pending()) co_return;
    // The peek reads the socket without blocking, so it needs no readiness check before it: on a
    // busy connection the bytes are there, and on an idle one it answers "wait" and we wait.
    // What it takes in may be records without data, such as the session tickets a server sends
    // after the handshake; waiting in read_some instead would hold the caller's buffer for as
    // long as the connection idles. A record with data stays deciphered inside OpenSSL for the
    // read that follows.
    ERR_clear_error();
    errno = 0;
    uint8_t byte = 0;
    size_t n = 0;
    // A failure is raised here, as the read would raise it: the peek took it off the socket.
    const ReadStep step = read_step(ssl_.get(), SSL_peek_ex(ssl_.get(), &byte, 1, &n));
    if (!out_.empty()) co_await flush();
    if (step == ReadStep::data || step == ReadStep::ended) co_return;
    // Waited for here rather than through wait_for: an idle connection waits in this frame.
    co_await socket_.async_wait(step == ReadStep::wait_write ? tcp::socket::wait_write : tcp::socket::wait_read,
                                asio::use_awaitable);
  }
}

void TlsStream::close() {
  asio::error_code ignored;
  socket_.close(ignored);
  if (!flushing_) out_ = Output{};
  if (records_) records_->drop_received();
}

}  // namespace corvane
