/*
 * Plays the far end of the proxy: it accepts TLS WebSocket or plain TCP connections, reads the
 * 64-byte relay init, deciphers what follows, cuts it into packets and echoes them enciphered,
 * unless the mode tells it to misbehave at some stage. Connections run as coroutines on the
 * gateway's one thread, started by the accept loop. They report through FakeGateway::update, which
 * changes the session's record under the gateway's mutex and wakes the wait_for_ methods on the
 * test's thread. Protocol errors by the client are noted as violations, while I/O errors travel as
 * exceptions up to the connection's run(), which turns them into the session's end reason.
 * Settings are read at different stages of a connection, so a test should make them before the
 * client connects.
 */
#include "support/fake_gateway.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>

#include "base/text.hpp"

namespace corvane::testing {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Bytes = std::vector<uint8_t>;

// Layout of an obfuscated init as a DC reads it; written out here, not taken from the proxy.
constexpr size_t INIT_SIZE = 64;
// The fields adjoin: the key ends at 8 + 32 = 40, where the IV starts, and the IV ends at 40 + 16
// = 56, where the tag starts. decode_relay_init reverses bytes 8 to 55 as one run and relies on
// this.
constexpr size_t KEY_OFFSET = 8;
constexpr size_t KEY_SIZE = 32;
constexpr size_t IV_OFFSET = 40;
constexpr size_t IV_SIZE = 16;
constexpr size_t TAG_OFFSET = 56;
constexpr size_t DC_OFFSET = 60;

// Far above any packet a test or benchmark sends, yet low enough that a corrupted length field
// shows up as a violation instead of an attempt to buffer gigabytes.
constexpr size_t MAX_MESSAGE = size_t{64} << 20;
// The proxy's upgrade request is seven short lines; anything near this is not our client.
constexpr size_t MAX_REQUEST_HEAD = 64 * 1024;
// Big enough that a bulk transfer is read in few calls; the buffer grows for larger frames.
constexpr size_t READ_CHUNK = 64 * 1024;

constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr uint8_t OP_CONTINUATION = 0x0;
constexpr uint8_t OP_TEXT = 0x1;
constexpr uint8_t OP_BINARY = 0x2;
constexpr uint8_t OP_CLOSE = 0x8;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t OP_PONG = 0xA;

// The DC's view of a relay init: no secret on this side, the key material is used as it is.
struct RelayInit {
  std::array<uint8_t, 4> tag{};
  // Signed: a negative index is the media form of the DC, and StreamSession::dc() drops the sign.
  int dc_index = 0;
  // Empty when the tag is none of the three known ones.
  std::optional<Transport> transport;
  std::unique_ptr<Keystream> receive;  // stands at position 64, where the client's data begins
  std::unique_ptr<Keystream> send;     // from position 0
};

// Takes at least 64 bytes. The key and IV are read from the init as it came; only the tag and the
// DC number are read from its deciphered form.
RelayInit decode_relay_init(std::span<const uint8_t> init) {
  RelayInit out;
  out.receive = std::make_unique<Keystream>(init.subspan(KEY_OFFSET, KEY_SIZE), init.subspan(IV_OFFSET, IV_SIZE));
  std::array<uint8_t, INIT_SIZE> plain{};
  std::copy(init.begin(), init.begin() + INIT_SIZE, plain.begin());
  // Deciphering all 64 bytes, not just the last few, is what moves the keystream to position 64,
  // where the client's data goes on.
  out.receive->apply(plain);
  std::copy(plain.begin() + TAG_OFFSET, plain.begin() + TAG_OFFSET + 4, out.tag.begin());
  // Low byte first, then through int16_t to bring back the sign: the bytes FE FF make 0xFFFE,
  // which is -2.
  out.dc_index = static_cast<int16_t>(static_cast<uint16_t>(plain[DC_OFFSET] | (plain[DC_OFFSET + 1] << 8)));
  auto all = [&](uint8_t b) { return std::all_of(out.tag.begin(), out.tag.end(), [b](uint8_t x) { return x == b; }); };
  if (all(0xEF)) out.transport = Transport::abridged;
  if (all(0xEE)) out.transport = Transport::intermediate;
  if (all(0xDD)) out.transport = Transport::padded_intermediate;

  std::array<uint8_t, KEY_SIZE + IV_SIZE> rev{};
  // The other direction uses the same 48 bytes backwards: the key is init bytes 55 down to 24 and
  // the IV bytes 23 down to 8.
  std::reverse_copy(init.begin() + KEY_OFFSET, init.begin() + TAG_OFFSET, rev.begin());
  std::span<const uint8_t> rev_view(rev);
  out.send = std::make_unique<Keystream>(rev_view.first(KEY_SIZE), rev_view.subspan(KEY_SIZE, IV_SIZE));
  return out;
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

// Cuts the deciphered stream of one session into transport packets. Once a length cannot be
// read the stream is beyond repair: everything after that point comes back unparsed.
class PacketStream {
 public:
  // What one push yields. The packets keep their length headers, so echoing them gives the client
  // back exactly the bytes it sent.
  struct Pieces {
    std::vector<Bytes> packets;
    Bytes unparsed;
    std::string fault;  // set by the push that broke the stream
  };

  explicit PacketStream(Transport transport) : transport_(transport) {}

  // Adds the bytes to what earlier calls left over and cuts off every whole packet. One and a half
  // packets yield one, and the half waits in `buf_` for the next call. After a fault the data
  // passes straight through as `unparsed`, with no second fault.
  Pieces push(std::span<const uint8_t> plain) {
    Pieces out;
    if (broken_) {
      out.unparsed.assign(plain.begin(), plain.end());
      return out;
    }
    buf_.insert(buf_.end(), plain.begin(), plain.end());
    size_t offset = 0;
    while (offset < buf_.size()) {
      // Points into `buf_`, so the buffer may not change inside the loop; the packets taken are
      // erased together after it.
      std::span<const uint8_t> rest(buf_.data() + offset, buf_.size() - offset);
      auto len = packet_length(rest, out.fault);
      if (!out.fault.empty()) {
        broken_ = true;
        out.unparsed.assign(rest.begin(), rest.end());
        // The rest has gone out as `unparsed`; dropping it here keeps it from being returned twice
        // and leaves pending() at 0.
        offset = buf_.size();
        break;
      }
      // Either the header or the payload is still incomplete; the bytes stay for the next push.
      if (len == 0 || len > rest.size()) break;
      out.packets.emplace_back(rest.begin(), rest.begin() + static_cast<long>(len));
      offset += len;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(offset));
    return out;
  }

  size_t pending() const { return buf_.size(); }
  bool broken() const { return broken_; }

 private:
  // The length of the packet at the head of `rest`, or 0 when its header is still incomplete.
  size_t packet_length(std::span<const uint8_t> rest, std::string& fault) const {
    // Needs at least one byte in `rest`, which push's loop condition provides. The result is the
    // whole packet, header included. It is nonzero even with a fault, so 0 can only mean an
    // incomplete header.
    size_t header = 0;
    size_t payload = 0;
    if (transport_ == Transport::abridged) {
      // The low seven bits count 4-byte words: 0x05 is 20 bytes of payload, 21 with the header.
      // The value 0x7F says that a three-byte count follows, low byte first: 7F 00 01 00 is 256
      // words, 1024 bytes, 1028 with the header.
      if ((rest[0] & 0x7F) == 0x7F) {
        if (rest.size() < 4) return 0;
        header = 4;
        payload = 4 * (size_t{rest[1]} | size_t{rest[2]} << 8 | size_t{rest[3]} << 16);
      } else {
        header = 1;
        payload = 4 * size_t{static_cast<uint8_t>(rest[0] & 0x7F)};
      }
    } else {
      if (rest.size() < 4) return 0;
      header = 4;
      // Both intermediate forms have this header: four bytes, low byte first, with the top bit
      // left out of the length. 10 00 00 80 is thus 16 bytes of payload, 20 in all.
      payload = (size_t{rest[0]} | size_t{rest[1]} << 8 | size_t{rest[2]} << 16 | size_t{rest[3]} << 24) & 0x7FFFFFFF;
    }
    if (payload == 0) {
      fault = "zero-length packet header " + hex(rest.first(header));
    } else if (header + payload > MAX_MESSAGE) {
      fault = "packet of " + std::to_string(header + payload) + " bytes declared";
    }
    return header + payload;
  }

  Transport transport_;
  Bytes buf_;
  bool broken_ = false;
};

// The answer RFC 6455 asks of a server: SHA-1 over the client's key and a fixed GUID, in Base64.
// The 20 digest bytes become 28 characters, so 64 bytes hold them and the terminating zero that
// EVP_EncodeBlock adds.
std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += WS_GUID;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("fake gateway: SHA-1 failed");
  std::array<unsigned char, 64> encoded{};
  int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
}

// Strips '\r' as well, so parse_request can split at '\n' alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
};

// Header names are stored in lower case, so lookups must use lower case too. A repeated header
// keeps its last value, and a line without a colon is skipped.
Request parse_request(std::string_view head) {
  Request req;
  bool first = true;
  while (!head.empty()) {
    size_t eol = head.find('\n');
    std::string_view line = trim(head.substr(0, eol));
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    if (first) {
      first = false;
      // "GET /apiws HTTP/1.1" gives the method "GET" and the target "/apiws"; the version is
      // dropped. A line without a space is all method and leaves the target empty.
      size_t sp1 = line.find(' ');
      size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
      req.method = line.substr(0, sp1);
      if (sp1 != std::string_view::npos)
        req.target = line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    req.headers[name] = std::string(trim(line.substr(colon + 1)));
  }
  return req;
}

// Where Telegram's DCs are by default: what a Worker is asked to forward to. Written out here,
// not taken from the proxy.
const std::map<int, std::string> DC_ADDRESSES = {{1, "149.154.175.50"}, {2, "149.154.167.51"}, {3, "149.154.175.100"},
                                                 {4, "149.154.167.91"}, {5, "149.154.171.5"},  {203, "91.105.192.100"}};

// The DC a Worker request asks for: the query must be exactly "dst=<address>&dc=<number>" with
// the DC's default address, optionally followed by "&media=0" or "&media=1". Returns the DC, or
// sets `fault`.
int worker_dc(std::string_view query, std::string& fault) {
  auto amp = query.find('&');
  if (!query.starts_with("dst=") || amp == std::string_view::npos || query.substr(amp + 1, 3) != "dc=") {
    fault = "Worker query is not dst=...&dc=...: '" + std::string(query) + "'";
    return 0;
  }
  std::string dst(query.substr(4, amp - 4));
  std::string_view number = query.substr(amp + 4);
  if (number.ends_with("&media=0") || number.ends_with("&media=1")) number.remove_suffix(8);
  int dc = 0;
  for (char c : number) {
    // The bound is tested before each further digit, so `dc` cannot pass 1000009 and the
    // multiplication cannot overflow, however long the number is.
    if (c < '0' || c > '9' || dc > 100000) {
      fault = "Worker query has a bad dc: '" + std::string(query) + "'";
      return 0;
    }
    dc = dc * 10 + (c - '0');
  }
  auto known = DC_ADDRESSES.find(dc);
  // An empty number would leave `dc` at 0, which is no key of the table. That leaves 0 free to
  // mean a fault to the caller.
  if (number.empty() || known == DC_ADDRESSES.end() || known->second != dst) {
    fault = "Worker asked for dst " + dst + " and dc '" + std::string(number) + "', not a DC and its address";
    return 0;
  }
  return dc;
}

// Adds one unmasked frame, as a server sends it, to the end of `out`; callers can gather several
// frames and send them with one write.
void append_frame(Bytes& out, uint8_t opcode, std::span<const uint8_t> payload, bool fin = true) {
  out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
  // The shortest length form is used: up to 125 in the second byte itself, up to 65535 as 126 and
  // two bytes, above that as 127 and eight bytes, high byte first. A payload of 200 bytes gets
  // 126, 0, 200.
  if (payload.size() < 126) {
    out.push_back(static_cast<uint8_t>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(uint64_t{payload.size()} >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

// Gives the two usual ways a stream ends fixed wording, so that end reasons read alike; other
// errors keep their own message.
std::string describe(const std::system_error& e) {
  if (e.code() == asio::error::eof) return "end of stream";
  if (e.code() == asio::ssl::error::stream_truncated) return "end of stream without TLS close_notify";
  return e.what();
}

// The whole world's TLS identity: one certificate for every gateway name and test address.
std::string test_world_file(const char* name) {
  // An unset and an empty variable are treated alike. The exception leaves through the gateway's
  // constructor, before its thread exists.
  const char* world = std::getenv("CORVANE_TEST_WORLD");
  if (!world || !*world)
    throw std::runtime_error("fake gateway: CORVANE_TEST_WORLD is not set; run under scripts/netns-run");
  return std::string(world) + "/" + name;
}

// One index for the whole process, reserved on first use; the static makes that happen once even
// when several gateways start at the same time.
int sni_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// Called while the ClientHello is processed, so the name is kept even when the client later
// rejects the certificate.
int remember_server_name(SSL* ssl, int*, void*) {
  // The slot holds the address of the connection's `sni_`, which WsConnection::run puts there
  // before the handshake and takes out after serving.
  auto* out = static_cast<std::string*>(SSL_get_ex_data(ssl, sni_slot()));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (out && name) *out = name;
  return SSL_TLSEXT_ERR_OK;
}

// Sends FIN and reads until the client closes: closing with unread bytes would turn the FIN into
// a reset, which can overtake an answer the client has not read yet.
asio::awaitable<void> close_gracefully(tcp::socket& socket) {
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<uint8_t, 4096> sink{};
  // A failed shutdown skips the loop. Otherwise what the client still sends is thrown away until
  // end of file or an error, which arrives as a value and not as an exception.
  while (!ec) {
    std::tie(ec, std::ignore) =
        co_await socket.async_read_some(asio::buffer(sink), asio::experimental::as_tuple(asio::use_awaitable));
  }
  socket.close(ec);
}

// Lingering for zero seconds makes close() drop unsent data and send a reset instead of a FIN.
void reset(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Counts a connection's steps, and breaks the connection at the one its FailAt names, in place
// of the step. Counting is a plain call, so that the gateway's reads and writes cost nothing
// more when it serves a benchmark.
class FailCount {
 public:
  FailCount(FailAt fail, tcp::socket& socket, std::function<void(size_t)> noted)
      : fail_(fail), socket_(socket), noted_(std::move(noted)) {}

  // Counts a step: true when it is the one to fail.
  bool due() { return ++steps_ == fail_.step; }

  // Breaks the connection, then raises.
  asio::awaitable<void> fail() {
    // Noted before the connection breaks, so a test that sees the break already finds the step in
    // the session.
    noted_(steps_);
    const bool resets = fail_.how == FailAt::How::reset;
    if (resets)
      reset(socket_);
    else
      co_await close_gracefully(socket_);
    // Unwinds serve(); run() records this text as the end reason.
    throw std::runtime_error((resets ? "reset at step " : "closed at step ") + std::to_string(steps_) + " as told");
  }

 private:
  FailAt fail_;
  tcp::socket& socket_;
  std::function<void(size_t)> noted_;
  // The first step is number 1, so a FailAt with step 0 never matches.
  size_t steps_ = 0;
};

// Buffered reads over a stream: header bytes and payloads come out of one growing buffer. Each
// read is a step of `fails`, when given.
template <typename Stream>
class Reader {
 public:
  // The unread bytes are those from `begin_` up to `end_` in `buf_`. One read from the stream may
  // bring more than was asked for, and the surplus serves the next call.
  explicit Reader(Stream& stream, FailCount* fails = nullptr) : stream_(stream), fails_(fails) {}

  // Waits until `n` unread bytes are held; throws on end of stream or error.
  asio::awaitable<void> need(size_t n) {
    while (end_ - begin_ < n) co_await fill(n);
  }
  // Reads whatever comes next (at least one byte).
  asio::awaitable<void> more() { co_await fill(end_ - begin_ + 1); }

  // The span holds only until the next need() or more(): either may shift or reallocate the
  // buffer. Take it anew after each wait.
  std::span<uint8_t> data() { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += n;
    // Going back to the front when everything is consumed lets fill reuse the buffer without
    // moving bytes.
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  // `want` counts all unread bytes to be held, not just new ones, and is above what is held now,
  // so there is always free room to read into. One call does one read and may bring fewer; need()
  // loops for that reason.
  asio::awaitable<void> fill(size_t want) {
    // With 65536 bytes of buffer, unread data from 60000 to 65000 and 10000 wanted, only 5536
    // bytes are left from the start of the data. The 5000 unread bytes then move to the front; the
    // buffer grows only if `want` exceeds its size.
    if (buf_.size() - begin_ < want || buf_.size() == end_) {
      std::copy(buf_.begin() + static_cast<long>(begin_), buf_.begin() + static_cast<long>(end_), buf_.begin());
      end_ -= begin_;
      begin_ = 0;
      buf_.resize(std::max({buf_.size(), want, READ_CHUNK}));
    }
    // A step is one read from the stream, not one need(): a frame that arrives in several portions
    // takes several steps.
    if (fails_ && fails_->due()) co_await fails_->fail();
    end_ += co_await stream_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), asio::use_awaitable);
  }

  Stream& stream_;
  FailCount* fails_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct Frame {
  bool fin = true;
  bool masked = false;
  uint8_t opcode = 0;
  Bytes payload;
};

// Asks for more as the header reveals it: 2 bytes, then 4 or 10 for a long length, then the whole
// frame. `head` is fetched again after each wait because the buffer may have moved. Nothing is
// consumed until the frame is complete and its payload copied out.
template <typename Stream>
asio::awaitable<Frame> read_frame(Reader<Stream>& reader) {
  co_await reader.need(2);
  auto head = reader.data();
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  frame.masked = (head[1] & 0x80) != 0;
  uint64_t len = head[1] & 0x7F;
  size_t header = 2;
  // The marker 126 puts the length in the next two bytes, high byte first: 126, 1, 0 means 256
  // bytes. The marker 127 puts it in the next eight.
  if (len == 126) {
    co_await reader.need(4);
    head = reader.data();
    len = uint64_t{head[2]} << 8 | head[3];
    header = 4;
  } else if (len == 127) {
    co_await reader.need(10);
    head = reader.data();
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = len << 8 | head[i];
    header = 10;
  }
  // Tested before the length is used for anything: a corrupted 64-bit length could overflow
  // `header + len` or make the reader allocate that much.
  if (len > MAX_MESSAGE) throw std::runtime_error("frame of " + std::to_string(len) + " bytes announced");
  // The mask key follows the length field and lengthens the header by its four bytes: a short
  // masked frame has its key at 2 and its payload at 6.
  size_t key_at = header;
  if (frame.masked) header += 4;
  co_await reader.need(header + len);
  auto bytes = reader.data();
  frame.payload.assign(bytes.begin() + static_cast<long>(header), bytes.begin() + static_cast<long>(header + len));
  if (frame.masked) {
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= bytes[key_at + i % 4];
  }
  reader.consume(header + len);
  co_return frame;
}

}  // namespace

// These names go into the failure messages by way of summary(). With no default label, a compiler
// can warn about a mode that has no case here.
const char* to_string(GatewayMode mode) {
  switch (mode) {
    case GatewayMode::echo:
      return "echo";
    case GatewayMode::redirect:
      return "redirect";
    case GatewayMode::forbidden:
      return "forbidden";
    case GatewayMode::hang:
      return "hang";
    case GatewayMode::close_frame:
      return "close_frame";
    case GatewayMode::reset:
      return "reset";
    case GatewayMode::garbage:
      return "garbage";
    case GatewayMode::drop:
      return "drop";
    case GatewayMode::stall:
      return "stall";
    case GatewayMode::worker:
      return "worker";
    case GatewayMode::fragment:
      return "fragment";
    case GatewayMode::drip:
      return "drip";
    case GatewayMode::silent:
      return "silent";
    case GatewayMode::close_early:
      return "close_early";
    case GatewayMode::ping_early:
      return "ping_early";
  }
  return "?";
}

// Everything that lives on the gateway's own thread.
struct FakeGateway::Loop {
  Loop(FakeGateway& gateway, Kind k) : owner(gateway), kind(k) {}

  // The connection classes reach the gateway through these calls. Each locks the gateway's mutex
  // for its own duration, so a test may change settings while connections run.
  void update(size_t id, const std::function<void(GatewaySession&)>& change) { owner.update(id, change); }
  GatewayMode mode_for(const std::string& host) const { return owner.mode_for(host); }
  bool worker_refuses(int dc) const { return owner.worker_refuses(dc); }
  bool record_plaintext() const { return owner.record_plaintext(); }
  Fragmenting fragmenting() const { return owner.fragmenting(); }
  std::chrono::milliseconds drip_interval() const { return owner.drip_interval(); }
  FailAt fail_at() const { return owner.fail_at(); }

  asio::awaitable<void> accept_loop();
  // Must run on the loop's thread, which owns the sockets. Closing them makes the operations
  // pending on them fail, and so the coroutines end one by one. Their completions run later, not
  // inside close(), so `live` does not change under the loop.
  void stop() {
    stopping = true;
    std::error_code ignored;
    acceptor.close(ignored);
    for (auto* socket : live) socket->close(ignored);
  }

  FakeGateway& owner;
  Kind kind;
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::set<tcp::socket*> live;  // open connections, so that shutdown can close them
  bool stopping = false;
};

namespace {

using Loop = FakeGateway::Loop;

// Registers a connection's socket for shutdown; a connection accepted while stopping is closed
// at once, so nothing waits on it.
class LiveSocket {
 public:
  // Keeps the socket's address, so the socket must stay where it is and outlive this object; the
  // connections declare it after their socket for that reason.
  LiveSocket(Loop& loop, tcp::socket& socket) : live_(loop.live), socket_(socket) {
    live_.insert(&socket_);
    if (loop.stopping) {
      std::error_code ignored;
      socket_.close(ignored);
    }
  }
  ~LiveSocket() { live_.erase(&socket_); }
  LiveSocket(const LiveSocket&) = delete;
  LiveSocket& operator=(const LiveSocket&) = delete;

 private:
  std::set<tcp::socket*>& live_;
  tcp::socket& socket_;
};

// Leaves the connection open and unread until it fails or the gateway's shutdown closes it:
// what the client sends fills the windows, and whatever it asks stays unanswered.
asio::awaitable<std::string> stall(tcp::socket& socket) {
  // A failed wait comes back as a value, so the session ends as "stalled" and not with an error's
  // text.
  co_await socket.async_wait(tcp::socket::wait_error, asio::experimental::as_tuple(asio::use_awaitable));
  co_return "stalled";
}

// The stream state that the WebSocket and the TCP forms share: the two keystreams, the packet
// parser and what is recorded about the data.
class StreamSession {
 public:
  // start() must have returned true before take() or encrypt() is called: they need its keystreams
  // and parser. Whether plaintext is recorded is settled here, so changing the setting affects
  // later connections only.
  StreamSession(Loop& loop, size_t id) : loop_(loop), id_(id), record_(loop.record_plaintext()) {}

  // Reads the init; false when its tag is none of the three transports (the session then ends).
  bool start(std::span<const uint8_t> init) {
    init_ = decode_relay_init(init);
    auto now = std::chrono::steady_clock::now();
    loop_.update(id_, [&](GatewaySession& s) {
      // Stays false for an unknown tag, so wait_for_sessions and relay_sessions pass over such a
      // connection although its tag and DC index are recorded.
      s.init_received = init_.transport.has_value();
      s.init_at = now;
      s.dc_index = init_.dc_index;
      s.tag = init_.tag;
      s.transport = init_.transport;
      if (!init_.transport) s.violations.push_back("unknown transport tag " + hex(init_.tag));
    });
    if (init_.transport) packets_.emplace(*init_.transport);
    return init_.transport.has_value();
  }

  // Deciphers data that followed the init and returns the packets (and any unparseable rest) to
  // echo. With `one_message`, the data is one WebSocket message and must be one whole packet.
  std::vector<Bytes> take(Bytes& data, bool one_message) {
    // Deciphers in place and moves the keystream on by the size of the data, so every byte after
    // the init must pass through here once and in order.
    init_.receive->apply(data);
    // Both are read before the push changes them: they tell whether this message began on a packet
    // boundary.
    bool was_broken = packets_->broken();
    size_t carried = packets_->pending();
    auto pieces = packets_->push(data);
    std::string violation;
    if (one_message) ++messages_;
    if (!pieces.fault.empty()) {
      violation = pieces.fault;
    } else if (one_message && !was_broken && (carried > 0 || pieces.packets.size() != 1 || packets_->pending() > 0)) {
      std::ostringstream text;
      text << "message " << messages_ << " (" << data.size() << " bytes): ";
      if (carried > 0) text << "continues a packet begun earlier (" << carried << " bytes held), ";
      text << pieces.packets.size() << " whole packet(s), " << packets_->pending() << " bytes of a packet left over";
      violation = text.str();
    }
    loop_.update(id_, [&](GatewaySession& s) {
      if (one_message) ++s.messages;
      s.packets += pieces.packets.size();
      s.bytes += data.size();
      if (record_) s.received.insert(s.received.end(), data.begin(), data.end());
      if (!violation.empty()) s.violations.push_back(std::move(violation));
    });
    // The unreadable rest is echoed as one more piece, so the client gets its bytes back even
    // where they make no packet.
    if (!pieces.unparsed.empty()) pieces.packets.push_back(std::move(pieces.unparsed));
    return std::move(pieces.packets);
  }

  // Moves the sending keystream on, so pieces must be enciphered in the order they are written,
  // each of them once.
  void encrypt(std::span<uint8_t> plain) { init_.send->apply(plain); }
  // The DC number of the relay init, without the media sign.
  int dc() const { return std::abs(init_.dc_index); }

 private:
  Loop& loop_;
  size_t id_;
  bool record_;
  RelayInit init_;
  // Empty until start() knows which transport to parse.
  std::optional<PacketStream> packets_;
  size_t messages_ = 0;
};

// Rethrows to sort the exception by type. std::system_error derives from std::exception and must
// be caught first to get describe's wording.
std::string end_reason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return describe(e);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// One TLS WebSocket connection from accept to close.
class WsConnection {
 public:
  WsConnection(Loop& loop, tcp::socket socket, size_t id)
      : loop_(loop),
        stream_(std::move(socket), loop.tls),
        live_(loop, stream_.next_layer()),
        fails_(loop.fail_at(), stream_.next_layer(),
               [this](size_t step) { loop_.update(id_, [step](GatewaySession& s) { s.failed_at = step; }); }),
        reader_(stream_, &fails_),
        id_(id),
        session_(loop, id) {}

  // Ends the session in one place, however serve() finishes. The session is marked as ended after
  // the socket is closed, so a test that wakes from wait_for_end finds the connection gone.
  asio::awaitable<void> run() {
    std::string end;
    // Must be set before the handshake, during which remember_server_name writes through it.
    SSL_set_ex_data(stream_.native_handle(), sni_slot(), &sni_);
    try {
      end = co_await serve();
    } catch (...) {
      end = end_reason(std::current_exception());
    }
    SSL_set_ex_data(stream_.native_handle(), sni_slot(), nullptr);
    std::error_code ignored;
    socket().close(ignored);
    loop_.update(id_, [&](GatewaySession& s) {
      s.ended = true;
      s.end_reason = end;
    });
  }

 private:
  tcp::socket& socket() { return stream_.next_layer(); }

  // Only takes note; the caller decides whether the connection goes on.
  void violation(std::string text) {
    loop_.update(id_, [&](GatewaySession& s) { s.violations.push_back(std::move(text)); });
  }

  // Each call is one step for FailAt, whatever its size. The bytes are not copied, so the caller
  // keeps them until the write is done.
  asio::awaitable<void> write(std::span<const uint8_t> bytes) {
    if (fails_.due()) co_await fails_.fail();
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  }
  asio::awaitable<void> write(std::string_view text) {
    co_await write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  asio::awaitable<std::string> answer_and_close(std::string_view answer, std::string outcome) {
    co_await write(answer);
    co_await close_gracefully(socket());
    co_return outcome;
  }

  // Goes through handshake, request, upgrade, relay init and echo, with modes branching off at the
  // stage they disturb. The returned text becomes the end reason.
  asio::awaitable<std::string> serve() {
    // The handshake as a whole is step 1, and the first read of the request is step 2.
    if (fails_.due()) co_await fails_.fail();
    // A named error, not a structured binding: clang (and so clang-tidy) cannot capture a binding.
    const asio::error_code handshake_error = std::get<0>(co_await stream_.async_handshake(
        asio::ssl::stream_base::server, asio::experimental::as_tuple(asio::use_awaitable)));
    // Recorded for a failed handshake too, so a test can see which name the client asked for
    // before it gave up.
    loop_.update(id_, [&](GatewaySession& s) {
      s.sni = sni_;
      s.tls_ok = !handshake_error;
    });
    if (handshake_error) co_return "TLS handshake failed: " + handshake_error.message();

    auto req = co_await read_request();
    std::string_view target(req.target);
    size_t q = target.find('?');
    std::string host = req.headers.count("host") ? req.headers["host"] : "";
    // The Host header is looked up as sent, port included if there is one, so set_mode must be
    // given the same text. Without the header the empty name is looked up.
    GatewayMode mode = loop_.mode_for(host);
    loop_.update(id_, [&](GatewaySession& s) {
      s.request_read = true;
      s.target = req.target;
      s.path = target.substr(0, q);
      s.query = q == std::string_view::npos ? "" : target.substr(q + 1);
      s.host = host;
      s.headers = req.headers;
      s.mode = mode;
    });

    // Comes before the modes: a wrong method or path gets the 404 in every mode.
    if (req.method != "GET" || target.substr(0, q) != "/apiws") {
      co_return co_await answer_and_close("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                          "answered 404 to " + req.method + " " + req.target);
    }
    int expected_dc = 0;
    if (mode == GatewayMode::worker) {
      std::string fault;
      expected_dc = worker_dc(q == std::string_view::npos ? std::string_view() : target.substr(q + 1), fault);
      if (!expected_dc) {
        violation(fault);
        co_return co_await answer_and_close(
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "answered 400: " + fault);
      }
      // Only the local mode changes; the session's record keeps `worker`, and the client sees a
      // plain 403.
      if (loop_.worker_refuses(expected_dc)) mode = GatewayMode::forbidden;
    }
    // These modes end, or stay, before the upgrade is answered; the others go on below.
    switch (mode) {
      case GatewayMode::redirect:
        co_return co_await answer_and_close(
            "HTTP/1.1 302 Found\r\nLocation: https://example.invalid/\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n",
            "answered 302");
      case GatewayMode::forbidden:
        co_return co_await answer_and_close("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                            "answered 403");
      case GatewayMode::garbage: {
        // Ends with an empty line so that a line-reading client stops there rather than at EOF.
        static constexpr char GARBAGE[] = "\x7f\x00\xfe\x01not an http answer\r\n\r\n";
        co_return co_await answer_and_close(std::string_view(GARBAGE, sizeof GARBAGE - 1), "answered garbage");
      }
      // Keeps reading so that the client's writes are not held up, but does not answer. The loop
      // is left by the exception that the closed connection raises in more().
      case GatewayMode::hang:
        for (;;) {
          co_await reader_.more();
          reader_.consume(reader_.data().size());
        }
      // Sends a valid status line and then one header after another without the empty line that
      // would end the head, so a client that limits only the gap between reads waits on. The
      // interval is asked for in every round, so a test can change it meanwhile. A closed socket
      // is noticed by the next write, up to one interval later.
      case GatewayMode::drip: {
        co_await write("HTTP/1.1 101 Switching Protocols\r\n");
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (size_t n = 0;; ++n) {
          pause.expires_after(loop_.drip_interval());
          co_await pause.async_wait(asio::use_awaitable);
          co_await write("X-Drip-" + std::to_string(n) + ": .\r\n");
        }
      }
      default:
        break;
    }

    auto key = req.headers.find("sec-websocket-key");
    if (key == req.headers.end()) {
      violation("upgrade request without Sec-WebSocket-Key");
      co_return co_await answer_and_close("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                          "answered 400");
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    answer += "Sec-WebSocket-Accept: " + websocket_accept(key->second) + "\r\n";
    // Names "binary" whatever the client offered, and sends no such header if it offered nothing.
    if (req.headers.count("sec-websocket-protocol")) answer += "Sec-WebSocket-Protocol: binary\r\n";
    answer += "\r\n";
    co_await write(answer);
    loop_.update(id_, [](GatewaySession& s) { s.upgraded = true; });
    // The close frame goes out before the relay init is read, whereas close_frame mode waits for
    // the init.
    if (mode == GatewayMode::close_early) co_return co_await send_close_and_wait();
    // After the ping the connection goes on as an echo; next_message counts the client's pong when
    // it comes.
    if (mode == GatewayMode::ping_early) {
      static constexpr std::array<uint8_t, 2> HI{'h', 'i'};
      Bytes ping;
      append_frame(ping, OP_PING, HI);
      co_await write(ping);
    }
    // Frames are read and dropped, and pings are counted but not answered, so the client sees an
    // upgraded connection on which nothing comes back.
    if (mode == GatewayMode::silent) {
      for (;;) {
        Frame frame = co_await read_frame(reader_);
        if (frame.opcode == OP_PING) loop_.update(id_, [](GatewaySession& s) { ++s.pings; });
      }
    }

    auto init = co_await next_message();
    if (!init) co_return "client closed before the relay init";
    // A message of the wrong size is a violation either way. A shorter one ends the session; a
    // longer one is still used, its first 64 bytes as the init and the rest as stream data.
    if (init->size() != INIT_SIZE) {
      violation("first message has " + std::to_string(init->size()) + " bytes, not the 64-byte relay init");
      if (init->size() < INIT_SIZE) {
        co_await close_gracefully(socket());
        co_return "no relay init";
      }
    }
    if (!session_.start(std::span<const uint8_t>(*init).first(INIT_SIZE))) {
      co_await close_gracefully(socket());
      co_return "unknown transport tag";
    }
    if (expected_dc && session_.dc() != expected_dc)
      violation("relay init for DC " + std::to_string(session_.dc()) + " through a Worker asked for DC " +
                std::to_string(expected_dc));
    if (init->size() > INIT_SIZE) {
      Bytes rest(init->begin() + INIT_SIZE, init->end());
      // Passed as a plain stretch of the stream: the rule of one packet per message would only
      // repeat the violation just noted.
      co_await echo(session_.take(rest, false));
    }

    // Stays empty in the other modes, which tells echo to send whole frames. The settings are
    // copied once here, so later changes do not reach this connection.
    if (mode == GatewayMode::fragment) fragmenting_ = loop_.fragmenting();
    switch (mode) {
      case GatewayMode::close_frame:
        co_return co_await send_close_and_wait();
      case GatewayMode::drop:
        co_await close_gracefully(socket());
        co_return "dropped after the relay init";
      case GatewayMode::stall:
        co_return co_await stall(socket());
      // The first message is taken in before the reset so that its packets and bytes are counted
      // and a test can wait for them.
      case GatewayMode::reset: {
        auto message = co_await next_message();
        if (!message) co_return "client closed before the first packet";
        session_.take(*message, true);
        reset(socket());
        co_return "reset after the first packet";
      }
      default:
        break;
    }
    for (;;) {
      auto message = co_await next_message();
      if (!message) {
        co_await close_gracefully(socket());
        co_return "client sent a close frame";
      }
      co_await echo(session_.take(*message, true));
    }
  }

  // Searches all bytes held for the empty line and reads on while it is missing. What arrived
  // behind the head stays in the reader for read_frame. The size limit is tested only while the
  // head is incomplete.
  asio::awaitable<Request> read_request() {
    for (;;) {
      auto bytes = reader_.data();
      std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      size_t end = text.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        auto req = parse_request(text.substr(0, end));
        reader_.consume(end + 4);
        co_return req;
      }
      if (bytes.size() > MAX_REQUEST_HEAD) throw std::runtime_error("request head longer than 64 KiB");
      co_await reader_.more();
    }
  }

  // The next data message, after answering pings; nothing once the client's close frame has
  // arrived (and been answered with its code).
  asio::awaitable<std::optional<Bytes>> next_message() {
    // Takes each data frame as a message of its own: continuations are reported, not joined. After
    // a violation the payload is still returned, so the session goes on and later faults show up
    // too.
    for (;;) {
      Frame frame = co_await read_frame(reader_);
      if (!frame.masked) violation("unmasked frame, opcode " + std::to_string(frame.opcode));
      switch (frame.opcode) {
        case OP_BINARY:
        case OP_TEXT:
        case OP_CONTINUATION:
          if (frame.opcode != OP_BINARY) violation("data frame with opcode " + std::to_string(frame.opcode));
          if (!frame.fin) violation("fragmented message (FIN clear)");
          co_return std::move(frame.payload);
        case OP_CLOSE: {
          loop_.update(id_, [&](GatewaySession& s) { s.close_payload = frame.payload; });
          Bytes answer;
          // The close code is the first two bytes of the payload; the reason after it is not sent
          // back. An empty payload gets an empty answer.
          append_frame(answer, OP_CLOSE,
                       std::span<const uint8_t>(frame.payload).first(std::min<size_t>(2, frame.payload.size())));
          co_await write(answer);
          co_return std::nullopt;
        }
        case OP_PING: {
          loop_.update(id_, [](GatewaySession& s) { ++s.pings; });
          Bytes pong;
          append_frame(pong, OP_PONG, frame.payload);
          co_await write(pong);
          break;
        }
        case OP_PONG:
          loop_.update(id_, [](GatewaySession& s) { ++s.pongs; });
          break;
        default:
          violation("reserved opcode " + std::to_string(frame.opcode));
          break;
      }
    }
  }

  // `pieces` is empty when the message completed no packet, and then nothing is written and no
  // step counted. Otherwise each piece gets a frame, or a run of fragments, of its own, and all of
  // them go out in one write.
  asio::awaitable<void> echo(std::vector<Bytes> pieces) {
    if (pieces.empty()) co_return;
    Bytes out;
    for (auto& piece : pieces) {
      session_.encrypt(piece);
      if (fragmenting_)
        append_fragments(out, piece);
      else
        append_frame(out, OP_BINARY, piece);
    }
    co_await write(out);
  }

  void append_fragments(Bytes& out, std::span<const uint8_t> message) {
    static constexpr std::array<uint8_t, 4> PING{'p', 'i', 'n', 'g'};
    using Fault = Fragmenting::Fault;
    // The whole message goes out as a continuation although no message was begun, which RFC 6455
    // forbids.
    if (fragmenting_->fault == Fault::continuation_first) {
      append_frame(out, OP_CONTINUATION, message, true);
      return;
    }
    size_t from = 0;
    uint8_t opcode = OP_BINARY;
    // A cut is a fraction of the message: 0.25 and 0.5 split 100 bytes into frames of 25, 25 and
    // 50. The first is binary, the others are continuations, and only the last has FIN set. A cut
    // below the one before it is raised to it and gives an empty fragment; without cuts the
    // message is one whole frame.
    for (double cut : fragmenting_->cuts) {
      size_t to = std::clamp(static_cast<size_t>(cut * static_cast<double>(message.size())), from, message.size());
      append_frame(out, opcode, message.subspan(from, to - from), false);
      // Control frames may stand between the fragments of a message, so the client must answer
      // this one and still join the parts.
      if (fragmenting_->ping_between) append_frame(out, OP_PING, PING);
      opcode = OP_CONTINUATION;
      from = to;
    }
    // After at least one cut, the last frame then claims to begin a new message while the first is
    // still unfinished.
    if (fragmenting_->fault == Fault::new_message_inside) opcode = OP_BINARY;
    append_frame(out, opcode, message.subspan(from), true);
  }

  asio::awaitable<std::string> send_close_and_wait() {
    // A close payload starts with its code, high byte first: 0x03E8 is 1000, normal closure.
    static constexpr std::array<uint8_t, 5> BYE{0x03, 0xE8, 'b', 'y', 'e'};
    Bytes close;
    append_frame(close, OP_CLOSE, BYE);
    co_await write(close);
    // Data frames that cross our close frame are dropped, as RFC 6455 has it.
    for (;;) {
      // Waits for the client's own close frame, however long that takes. Pings that arrive
      // meanwhile are counted without an answer.
      Frame frame = co_await read_frame(reader_);
      if (frame.opcode == OP_PING) loop_.update(id_, [](GatewaySession& s) { ++s.pings; });
      if (frame.opcode == OP_CLOSE) {
        loop_.update(id_, [&](GatewaySession& s) { s.close_payload = frame.payload; });
        co_await close_gracefully(socket());
        co_return "closed with a close frame";
      }
    }
  }

  Loop& loop_;
  // The three members below refer to this stream, so it is declared first and destroyed after
  // them. The callback in `fails_` uses `id_`, which is set by the time a step can fail.
  TlsStream stream_;
  LiveSocket live_;
  FailCount fails_;
  Reader<TlsStream> reader_;
  size_t id_;
  StreamSession session_;
  std::string sni_;
  std::optional<Fragmenting> fragmenting_;
};

// One plain TCP connection to a DC address: the relay init, then the packet stream.
class TcpConnection {
 public:
  // A plain connection sends no Host, so its mode is settled when it is accepted and passed in.
  // Its reader gets no FailCount: FailAt has no effect on this form.
  TcpConnection(Loop& loop, tcp::socket socket, size_t id, GatewayMode mode)
      : loop_(loop),
        socket_(std::move(socket)),
        live_(loop, socket_),
        reader_(socket_),
        id_(id),
        mode_(mode),
        session_(loop, id) {}

  asio::awaitable<void> run() {
    std::string end;
    try {
      end = co_await serve();
    } catch (...) {
      end = end_reason(std::current_exception());
    }
    std::error_code ignored;
    socket_.close(ignored);
    loop_.update(id_, [&](GatewaySession& s) {
      s.ended = true;
      s.end_reason = end;
    });
  }

 private:
  // Knows drop, stall, reset and hang; in any other mode it echoes.
  asio::awaitable<std::string> serve() {
    co_await reader_.need(INIT_SIZE);
    bool known = session_.start(reader_.data().first(INIT_SIZE));
    reader_.consume(INIT_SIZE);
    if (!known) {
      co_await close_gracefully(socket_);
      co_return "unknown transport tag";
    }
    if (mode_ == GatewayMode::drop) {
      co_await close_gracefully(socket_);
      co_return "dropped after the relay init";
    }
    if (mode_ == GatewayMode::stall) co_return co_await stall(socket_);
    for (;;) {
      // need() may have read beyond the init. Waiting for more while such bytes are held could
      // block on a client that has already sent all it has to say.
      if (reader_.data().empty()) co_await reader_.more();
      // Copied because take() deciphers in place and the reader's buffer is reused by the next
      // read.
      Bytes chunk(reader_.data().begin(), reader_.data().end());
      reader_.consume(chunk.size());
      auto pieces = session_.take(chunk, false);
      // Comes after the first data of any size, whether or not it completed a packet.
      if (mode_ == GatewayMode::reset) {
        reset(socket_);
        co_return "reset after the first data";
      }
      // The data is still read, deciphered and counted; only the echo is missing.
      if (mode_ == GatewayMode::hang) continue;
      // TCP has no message boundaries to keep, so the packets go back to back in one write. The
      // start of an incomplete packet is held by the parser and echoed once the rest is there.
      Bytes out;
      for (auto& piece : pieces) {
        session_.encrypt(piece);
        out.insert(out.end(), piece.begin(), piece.end());
      }
      if (!out.empty()) co_await asio::async_write(socket_, asio::buffer(out), asio::use_awaitable);
    }
  }

  Loop& loop_;
  tcp::socket socket_;
  LiveSocket live_;
  Reader<tcp::socket> reader_;
  size_t id_;
  GatewayMode mode_;
  StreamSession session_;
};

// The coroutine's frame owns the connection, which therefore stays at one address until run() is
// done; the references among its members depend on that.
asio::awaitable<void> serve_websocket(Loop& loop, tcp::socket socket, size_t id) {
  WsConnection connection(loop, std::move(socket), id);
  co_await connection.run();
}

asio::awaitable<void> serve_tcp(Loop& loop, tcp::socket socket, size_t id, GatewayMode mode) {
  TcpConnection connection(loop, std::move(socket), id, mode);
  co_await connection.run();
}

}  // namespace

asio::awaitable<void> FakeGateway::Loop::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    // stop() closes the acceptor, and that completes the pending accept with an error. Testing for
    // it before `ec` keeps the shutdown from being taken for a passing failure and tried again.
    if (stopping || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: give the open sessions a moment instead of spinning.
      asio::steady_timer pause(io, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    // Without it, Nagle and delayed ACKs hold small echoes back by tens of milliseconds, which
    // would show up in every latency figure measured through the gateway.
    socket.set_option(tcp::no_delay(true), ec);
    // The session exists from the moment of the accept, so ids follow the order of accepting, and
    // a client that fails its handshake is counted too.
    size_t id = owner.add_session();
    if (kind == Kind::websocket) {
      asio::co_spawn(io, serve_websocket(*this, std::move(socket), id), asio::detached);
    } else {
      // The lookup uses the empty host name, so set_mode("") or the default mode governs TCP
      // connections.
      asio::co_spawn(io, serve_tcp(*this, std::move(socket), id, owner.mode_for("")), asio::detached);
    }
  }
}

FakeGateway::FakeGateway(const std::string& address, uint16_t port) : FakeGateway(Kind::websocket, address, port) {}

std::unique_ptr<FakeGateway> FakeGateway::tcp(const std::string& address, uint16_t port) {
  return std::unique_ptr<FakeGateway>(new FakeGateway(Kind::tcp, address, port));
}

// Until the thread starts in the last line nothing else touches the loop, so it is set up here
// without locking. Any step that throws does so before there is a thread to join.
FakeGateway::FakeGateway(Kind kind, const std::string& address, uint16_t port)
    : address_(address), loop_(std::make_unique<Loop>(*this, kind)) {
  if (kind == Kind::websocket) {
    loop_->tls.use_certificate_chain_file(test_world_file("server.pem"));
    loop_->tls.use_private_key_file(test_world_file("server.key"), asio::ssl::context::pem);
    SSL_CTX_callback_ctrl(loop_->tls.native_handle(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                          reinterpret_cast<void (*)()>(&remember_server_name));
  }
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  auto& acceptor = loop_->acceptor;
  acceptor.open(endpoint.protocol());
  // Lets a test start a gateway on an address again while connections of an earlier one are still
  // in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  // With port 0 the system picks a free port, which is read back here. The socket is listening by
  // now, so clients can connect as soon as the constructor returns.
  port_ = acceptor.local_endpoint().port();
  // Must come before the thread: io.run() returns at once when it has no work, and the accept loop
  // is that work.
  asio::co_spawn(loop_->io, loop_->accept_loop(), asio::detached);
  thread_ = std::thread([this] { loop_->io.run(); });
}

FakeGateway::~FakeGateway() {
  // Posted because the sockets belong to the loop's thread. run() returns, and the join with it,
  // when the last coroutine has ended; after that the members they use may go.
  asio::post(loop_->io, [this] { loop_->stop(); });
  thread_.join();
}

// Takes effect when a connection next looks up its mode: after the request head for WebSocket, at
// the accept for TCP. Connections past that point keep theirs.
void FakeGateway::set_mode(const std::string& host, GatewayMode mode) {
  std::lock_guard lock(mutex_);
  modes_[host] = mode;
}

void FakeGateway::set_default_mode(GatewayMode mode) {
  std::lock_guard lock(mutex_);
  default_mode_ = mode;
}

// Asked about only in worker mode, once the request has named a DC; the refusal is a 403.
void FakeGateway::refuse_worker_dc(int dc) {
  std::lock_guard lock(mutex_);
  refused_worker_dcs_.insert(dc);
}

void FakeGateway::set_record_plaintext(bool on) {
  std::lock_guard lock(mutex_);
  record_plaintext_ = on;
}

// Hands out a copy, which stays as it is while the sessions go on changing.
std::vector<GatewaySession> FakeGateway::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

GatewaySession FakeGateway::session(size_t id) const {
  std::lock_guard lock(mutex_);
  // An id not given out yet raises std::out_of_range.
  return sessions_.at(id);
}

// Keeps the order of accepting, but a position in the result is not an id once a session without a
// relay init comes before it; use the session's `id`.
std::vector<GatewaySession> FakeGateway::relay_sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<GatewaySession> out;
  std::copy_if(sessions_.begin(), sessions_.end(), std::back_inserter(out),
               [](const GatewaySession& s) { return s.init_received; });
  return out;
}

size_t FakeGateway::connection_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

namespace {

// Does not lock: the wait_for_ methods call it with the mutex already held.
std::string summary(const GatewaySession& s) {
  std::ostringstream out;
  out << "session " << s.id << " [mode " << to_string(s.mode);
  if (!s.sni.empty()) out << ", SNI " << s.sni;
  if (s.request_read) out << ", Host " << s.host << ", target " << s.target;
  if (s.init_received) out << ", DC index " << s.dc_index << ", tag " << hex(s.tag);
  out << ", " << s.messages << " messages, " << s.packets << " packets, " << s.bytes << " bytes";
  if (s.ended) out << ", ended: " << s.end_reason;
  for (const auto& v : s.violations) out << "; violation: " << v;
  out << "]";
  return out.str();
}

}  // namespace

::testing::AssertionResult FakeGateway::wait_until(const std::function<bool()>& done,
                                                   const std::function<std::string()>& state,
                                                   std::chrono::milliseconds timeout) const {
  // `done` and `state` run with the mutex held, so they may read `sessions_` directly but must not
  // call methods that lock it, such as session(). `done` is tried at once and again after each
  // notification.
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, timeout, done)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << state() << " after " << timeout.count() << " ms";
}

::testing::AssertionResult FakeGateway::wait_for_connections(size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return sessions_.size() >= n; },
                    [&] { return std::to_string(sessions_.size()) + " of " + std::to_string(n) + " connections"; },
                    timeout);
}

::testing::AssertionResult FakeGateway::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  // Counts sessions whose request head was read, whatever answer they got, 404 included.
  auto count = [&] {
    return static_cast<size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.request_read; }));
  };
  return wait_until([&] { return count() >= n; },
                    [&] { return std::to_string(count()) + " of " + std::to_string(n) + " upgrade requests"; },
                    timeout);
}

::testing::AssertionResult FakeGateway::wait_for_sessions(size_t n, std::chrono::milliseconds timeout) const {
  auto count = [&] {
    return static_cast<size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.init_received; }));
  };
  return wait_until([&] { return count() >= n; },
                    [&] {
                      std::string text = std::to_string(count()) + " of " + std::to_string(n) + " relay inits";
                      // Lists every session, so that a relay init that did not come can be traced
                      // to the stage its connection reached.
                      for (const auto& s : sessions_) text += "\n  " + summary(s);
                      return text;
                    },
                    timeout);
}

::testing::AssertionResult FakeGateway::wait_for_packets(size_t id, size_t n, std::chrono::milliseconds timeout) const {
  // An id that does not exist yet is waited for like any other condition, so a test may name a
  // session before its client connects.
  return wait_until([&] { return id < sessions_.size() && sessions_[id].packets >= n; },
                    [&] {
                      if (id >= sessions_.size()) return "no session " + std::to_string(id);
                      return summary(sessions_[id]) + " has " + std::to_string(sessions_[id].packets) + " of " +
                             std::to_string(n) + " packets";
                    },
                    timeout);
}

::testing::AssertionResult FakeGateway::wait_for_bytes(size_t id, uint64_t n, std::chrono::milliseconds timeout) const {
  // Counts deciphered bytes after the relay init, those of incomplete packets included, so it can
  // be met before the matching packet count.
  return wait_until([&] { return id < sessions_.size() && sessions_[id].bytes >= n; },
                    [&] {
                      if (id >= sessions_.size()) return "no session " + std::to_string(id);
                      return summary(sessions_[id]) + " has " + std::to_string(sessions_[id].bytes) + " of " +
                             std::to_string(n) + " bytes";
                    },
                    timeout);
}

::testing::AssertionResult FakeGateway::wait_for_end(size_t id, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return id < sessions_.size() && sessions_[id].ended; },
                    [&] {
                      if (id >= sessions_.size()) return "no session " + std::to_string(id);
                      return summary(sessions_[id]) + " still open";
                    },
                    timeout);
}

// The id is the index in `sessions_`. Nothing is ever removed from there, so an id stays valid for
// the gateway's whole life. The default mode stands in until the request tells which one applies.
size_t FakeGateway::add_session() {
  std::lock_guard lock(mutex_);
  GatewaySession s;
  s.id = sessions_.size();
  s.accepted_at = std::chrono::steady_clock::now();
  s.mode = default_mode_;
  sessions_.push_back(std::move(s));
  changed_.notify_all();
  return sessions_.back().id;
}

// `change` runs with the mutex held and must not call back into methods that lock it. The
// notification comes after the lock is released, so a woken thread does not run into a mutex still
// held.
void FakeGateway::update(size_t id, const std::function<void(GatewaySession&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(sessions_.at(id));
  }
  changed_.notify_all();
}

GatewayMode FakeGateway::mode_for(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = modes_.find(host);
  // A host without a mode of its own gets the default.
  return it == modes_.end() ? default_mode_ : it->second;
}

bool FakeGateway::worker_refuses(int dc) const {
  std::lock_guard lock(mutex_);
  return refused_worker_dcs_.count(dc) > 0;
}

bool FakeGateway::record_plaintext() const {
  std::lock_guard lock(mutex_);
  return record_plaintext_;
}

// Read once a connection in fragment mode has its relay init, so it can still be set after the
// upgrade.
void FakeGateway::set_fragmenting(Fragmenting fragmenting) {
  std::lock_guard lock(mutex_);
  fragmenting_ = std::move(fragmenting);
}

Fragmenting FakeGateway::fragmenting() const {
  std::lock_guard lock(mutex_);
  return fragmenting_;
}

void FakeGateway::set_drip_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  drip_interval_ = interval;
}

std::chrono::milliseconds FakeGateway::drip_interval() const {
  std::lock_guard lock(mutex_);
  return drip_interval_;
}

// Read when a WebSocket connection is set up after its accept; connections already open keep the
// value they started with.
void FakeGateway::set_fail_at(FailAt fail) {
  std::lock_guard lock(mutex_);
  fail_at_ = fail;
}

FailAt FakeGateway::fail_at() const {
  std::lock_guard lock(mutex_);
  return fail_at_;
}

}  // namespace corvane::testing
