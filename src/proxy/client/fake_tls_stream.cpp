#include "client/fake_tls_stream.hpp"

namespace corvane {

std::optional<size_t> FakeTlsStream::read_now(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  for (;;) {
    if (decoder_.ended() || cut_off_) return 0;
    const auto got = connection_.read_now(out);
    if (!got) return std::nullopt;
    if (*got == 0) {
      switch (decoder_.boundary()) {
        case TlsRecordDecoder::Boundary::record:
        case TlsRecordDecoder::Boundary::header:
          throw IncompleteReadError(decoder_.header_bytes(), TLS_HEADER_LEN);
        case TlsRecordDecoder::Boundary::body:
          if (decoder_.skipping())
            throw IncompleteReadError(decoder_.body_length() - decoder_.body_left(), decoder_.body_length());
          cut_off_ = true;
          return 0;
      }
    }
    // A read that brought only headers or skipped records hands out nothing: read again.
    if (const size_t payload = decoder_.decode(out.first(*got)); payload > 0) return payload;
  }
}

asio::awaitable<void> FakeTlsStream::wait_readable() {
  if (!decoder_.ended() && !cut_off_) return connection_.wait_readable();
  return ready_now();
}

asio::awaitable<void> FakeTlsStream::write(ByteView data) {
  // Headers and payload go out as one gather write, so the payload is never copied to frame it;
  // straight to sendmsg(2), for the reason TcpClientStream::write gives.
  while (!data.empty()) {
    std::array<iovec, 2 * RECORDS_PER_WRITE> pieces{};
    size_t count = 0;
    for (size_t r = 0; r < RECORDS_PER_WRITE && !data.empty(); ++r) {
      const size_t n = std::min(data.size(), TLS_APPDATA_MAX);
      write_headers_[r] = tls_header(TLS_RECORD_APPDATA, n);
      pieces[count++] = {write_headers_[r].data(), TLS_HEADER_LEN};
      pieces[count++] = {const_cast<uint8_t*>(data.data()), n};
      data = data.subspan(n);
    }
    for (std::span<iovec> left(pieces.data(), count); !left.empty();) {
      if (const size_t n = send_now(connection_.socket(), left)) {
        left = drop_sent(left, n);
        continue;
      }
      co_await connection_.socket().async_wait(tcp::socket::wait_write, asio::use_awaitable);
    }
  }
}

}  // namespace corvane
