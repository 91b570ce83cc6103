#include "client/intake.hpp"

#include <algorithm>

#include "base/logging.hpp"
#include "client/masking.hpp"
#include "protocol/proxy_header.hpp"

namespace corvane {

namespace {

enum class LineEnd {
  complete,      // the line holds its line feed
  stream_ended,  // the client left before a line feed
  too_long,      // `max` bytes came without one
};

struct LineRead {
  LineEnd end;
  Bytes line;
};

// Reads up to and including the first line feed, never more than `max` bytes; whatever came
// after the line feed is put back.
asio::awaitable<LineRead> read_line(TcpClientStream& client, size_t max) {
  Bytes line(max);
  size_t have = 0;
  while (have < max) {
    const size_t n = co_await client.read_some(std::span(line).subspan(have));
    if (n == 0) co_return LineRead{LineEnd::stream_ended, {}};
    const uint8_t* begin = line.data() + have;
    const uint8_t* end = begin + n;
    have += n;
    if (const uint8_t* lf = std::find(begin, end, '\n'); lf != end) {
      client.unread({lf + 1, static_cast<size_t>(end - lf - 1)});
      line.resize(static_cast<size_t>(lf + 1 - line.data()));
      co_return LineRead{LineEnd::complete, std::move(line)};
    }
  }
  co_return LineRead{LineEnd::too_long, {}};
}

// How much of a line that is no PROXY header the log shows: enough to tell what the client
// spoke instead.
constexpr size_t UNEXPECTED_LINE_SHOWN = 60;

// The rest of a fake-TLS intake once its first byte, 0x16, has arrived: the hello record, then
// the server hello and the init inside the records; or the masking relay for a stranger.
asio::awaitable<std::optional<ClientInit>> read_fake_tls_init(TcpClientStream& client, ClientInit result,
                                                              const FakeTlsMode& fake_tls,
                                                              std::chrono::steady_clock::duration read_limit) {
  auto& log = logging::proxy();
  Bytes hello(TLS_HEADER_LEN);
  hello[0] = TLS_RECORD_HANDSHAKE;
  if (co_await read_exactly_within(client, std::span(hello).subspan(1), read_limit) < TLS_HEADER_LEN - 1) {
    log.debug("[{}] incomplete TLS record header", result.label);
    co_return std::nullopt;
  }
  const size_t record_len = parse_tls_header(std::span(hello).first<TLS_HEADER_LEN>()).length;
  hello.resize(TLS_HEADER_LEN + record_len);
  if (co_await read_exactly_within(client, std::span(hello).subspan(TLS_HEADER_LEN), read_limit) < record_len) {
    log.debug("[{}] incomplete TLS record body", result.label);
    co_return std::nullopt;
  }

  auto* replays = fake_tls.replays;
  auto verified = verify_client_hello(hello, fake_tls.secret, replays ? replays->now() : unix_seconds());
  // A replayed hello is a prober's: it meets the site just as a hello that is not ours does.
  const bool replayed = verified && replays && replays->seen(verified->client_random);
  if (!verified || replayed) {
    if (replayed)
      log.debug("[{}] Fake TLS hello replayed (ts={}) -> masking", result.label, verified->timestamp);
    else
      log.debug("[{}] Fake TLS verify failed (size={} rec={}) -> masking", result.label, hello.size(), record_len);
    co_await proxy_to_masking_domain(client, hello, fake_tls.domain, result.label, *fake_tls.stats);
    co_return std::nullopt;
  }
  // Entered only now that it is signed and current; held while its clock still passes the
  // check, after which the check alone turns it away.
  if (replays) replays->remember(verified->client_random, int64_t{verified->timestamp} + TIMESTAMP_TOLERANCE);
  log.debug("[{}] Fake TLS handshake ok (ts={})", result.label, verified->timestamp);
  const Bytes answer = build_server_hello(fake_tls.secret, verified->client_random, verified->session_id);
  co_await client.write(answer);

  result.tls = std::make_unique<FakeTlsStream>(client);
  size_t got = 0;
  try {
    got = co_await read_exactly_within(*result.tls, result.init, read_limit);
  } catch (const IncompleteReadError&) {
  }
  if (got < HANDSHAKE_LEN) {
    log.debug("[{}] incomplete obfs2 init inside TLS", result.label);
    co_return std::nullopt;
  }
  co_return std::move(result);
}

// A client that gets the redirect has usually sent a whole request, of which only the first
// byte was read. Closing on the rest unread would send a reset, which can overtake the answer on
// its way: end this side first (the client reads the answer, then end of stream), and take in
// what the client still sends until it leaves, for a while and up to a bound.
constexpr auto REDIRECT_LINGER = 2s;
constexpr size_t REDIRECT_LINGER_BYTES = 64 * 1024;

asio::awaitable<void> linger_after_answer(TcpClientStream& client) {
  asio::error_code ignored;
  client.socket().shutdown(tcp::socket::shutdown_send, ignored);
  try {
    co_await within(discard_input(client, REDIRECT_LINGER_BYTES), REDIRECT_LINGER);
  } catch (const TimeoutError&) {
  }
}

}  // namespace

std::string masking_redirect(std::string_view domain) {
  return fmt::format(
      "HTTP/1.1 301 Moved Permanently\r\nLocation: https://{}/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      domain);
}

asio::awaitable<std::optional<ClientInit>> read_client_init(TcpClientStream& client, std::string label,
                                                            bool proxy_protocol,
                                                            std::chrono::steady_clock::duration read_limit,
                                                            FakeTlsMode fake_tls) {
  auto& log = logging::proxy();
  ClientInit result;
  result.label = std::move(label);

  if (proxy_protocol) {
    auto read = co_await within(read_line(client, MAX_PROXY_LINE), read_limit);
    if (read.end == LineEnd::stream_ended) {
      log.debug("[{}] disconnected during PROXY header", result.label);
      co_return std::nullopt;
    }
    if (read.end == LineEnd::too_long) {
      log.debug("[{}] PROXY header line longer than {} bytes", result.label, MAX_PROXY_LINE);
      co_return std::nullopt;
    }
    // The line is the client's own text: shown escaped, and its source taken only once checked.
    auto header = parse_proxy_header(read.line);
    if (header.is_proxy_line) {
      if (header.label) result.label = *header.label;
      log.debug("[{}] PROXY protocol: {}", result.label, logging::escaped(header.text, MAX_PROXY_LINE));
    } else {
      log.debug("[{}] expected PROXY header, got: {}", result.label,
                logging::quoted(header.text, UNEXPECTED_LINE_SHOWN));
    }
  }

  std::span<uint8_t> init(result.init);
  // The first byte is read on its own: it decides between the obfuscated and the other intakes.
  if (co_await read_exactly_within(client, init.first(1), read_limit) < 1) {
    log.debug("[{}] client disconnected before handshake", result.label);
    co_return std::nullopt;
  }
  if (!fake_tls.domain.empty()) {
    if (init[0] == TLS_RECORD_HANDSHAKE)
      co_return co_await read_fake_tls_init(client, std::move(result), fake_tls, read_limit);
    log.debug("[{}] non-TLS byte 0x{:02X} -> HTTP redirect", result.label, init[0]);
    const std::string answer = masking_redirect(fake_tls.domain);
    const ByteView bytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    co_await client.write(bytes);
    co_await linger_after_answer(client);
    co_return std::nullopt;
  }
  if (co_await read_exactly_within(client, init.subspan(1), read_limit) < HANDSHAKE_LEN - 1) {
    log.debug("[{}] client disconnected before handshake", result.label);
    co_return std::nullopt;
  }
  co_return result;
}

}  // namespace corvane
