// FakeTlsStream over a real loopback connection: what reads hand out as records arrive in
// pieces, how each way of ending the stream shows, and how writes are framed.
#include "client/fake_tls_stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <variant>

#include "support/bytes.hpp"
#include "support/fake_tls_client.hpp"

namespace corvane {
namespace {

using testing::concat;
using testing::counting;
using testing::record;

using namespace std::chrono_literals;

// The proxy's end of a loopback connection wrapped in a FakeTlsStream; the test plays the
// client on the other end with blocking writes.
class FakeTlsStreamTest : public ::testing::Test {
 protected:
  FakeTlsStreamTest() {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    client_.connect(acceptor.local_endpoint());
    connection_ = std::make_unique<TcpClientStream>(acceptor.accept());
    stream_ = std::make_unique<FakeTlsStream>(*connection_);
  }

  void send(const Bytes& bytes) { asio::write(client_, asio::buffer(bytes)); }
  void client_closes() { client_.shutdown(tcp::socket::shutdown_send); }

  // Runs `op` on the loop until it finishes; fails the test if it is still waiting after 5 s.
  // (A future's result is delivered on another thread, a moment after the loop ran dry.)
  template <typename T>
  T run(asio::awaitable<T> op) {
    auto result = asio::co_spawn(io_, std::move(op), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (result.wait_for(1ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the operation is still waiting");
      io_.restart();
      io_.run_for(10ms);
    }
    return result.get();
  }

  Bytes read_some(size_t n) {
    Bytes out(n);
    out.resize(run(stream_->read_some(out)));
    return out;
  }

  // True when a read would wait: nothing more is handed out until more bytes arrive.
  bool read_would_wait() {
    Bytes out(64);
    auto pending = asio::co_spawn(io_, stream_->read_some(out), asio::use_future);
    io_.restart();
    io_.run_for(50ms);
    if (pending.wait_for(200ms) == std::future_status::ready) return false;
    connection_->close();
    io_.restart();
    io_.run_for(1s);
    return true;
  }

  asio::io_context io_;
  tcp::socket client_{io_};
  std::unique_ptr<TcpClientStream> connection_;
  std::unique_ptr<FakeTlsStream> stream_;
};

TEST_F(FakeTlsStreamTest, PayloadIsHandedOutAsItArrives) {
  // CCS first, as clients send it; then half of a 100-byte record's body.
  const Bytes body = counting(100);
  const Bytes wire = concat({record(0x14, {0x01}), record(0x17, body)});
  send(Bytes(wire.begin(), wire.begin() + 6 + 5 + 50));
  EXPECT_EQ(read_some(1000), Bytes(body.begin(), body.begin() + 50)) << "the record's first half waits for its end";

  send(Bytes(wire.begin() + 61, wire.end()));
  EXPECT_EQ(read_some(10), Bytes(body.begin() + 50, body.begin() + 60));
  EXPECT_EQ(read_some(1000), Bytes(body.begin() + 60, body.end()));
  EXPECT_TRUE(read_would_wait());
}

TEST_F(FakeTlsStreamTest, ReadExactlyJoinsRecordsAcrossEmptyAndSkippedOnes) {
  const Bytes init = counting(64, 0x40);
  send(concat({record(0x17, Bytes(init.begin(), init.begin() + 20)), record(0x17, {}), record(0x14, {0x01}),
               record(0x17, Bytes(init.begin() + 20, init.end())), record(0x17, counting(7, 0x90))}));
  Bytes got(64);
  EXPECT_EQ(run(read_exactly_within(*stream_, got, 1s)), 64u);
  EXPECT_EQ(got, init);
  EXPECT_EQ(read_some(100), counting(7, 0x90)) << "bytes past the init stay for the relay";
}

TEST_F(FakeTlsStreamTest, BytesPutBackOnTheConnectionAreReadFirst) {
  const Bytes wire = record(0x17, counting(30));
  connection_->unread(Bytes(wire.begin(), wire.begin() + 8));
  send(Bytes(wire.begin() + 8, wire.end()));
  Bytes got(30);
  EXPECT_EQ(run(read_exactly_within(*stream_, got, 1s)), 30u);
  EXPECT_EQ(got, counting(30));
}

struct EndCase {
  const char* name;
  Bytes wire;                                           // what the client sends before it closes (or not)
  bool closes;                                          // the client ends its side afterwards
  Bytes payload;                                        // handed out before the end
  std::optional<std::pair<size_t, size_t>> incomplete;  // IncompleteReadError(partial, expected), else end of stream
};

class FakeTlsStreamEndTest : public FakeTlsStreamTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FakeTlsStreamEndTest, EndsTheWayTheStreamStopped) {
  const auto& c = GetParam();
  send(c.wire);
  if (c.closes) client_closes();
  Bytes payload;
  std::variant<std::monostate, IncompleteReadError> end;
  for (;;) {
    try {
      Bytes chunk = read_some(4096);
      if (chunk.empty()) break;
      payload.insert(payload.end(), chunk.begin(), chunk.end());
    } catch (const IncompleteReadError& e) {
      end = e;
      break;
    }
  }
  EXPECT_EQ(payload, c.payload);
  if (c.incomplete) {
    ASSERT_TRUE(std::holds_alternative<IncompleteReadError>(end)) << "expected an incomplete read";
    EXPECT_EQ(std::get<IncompleteReadError>(end).partial, c.incomplete->first);
    EXPECT_EQ(std::get<IncompleteReadError>(end).expected, c.incomplete->second);
  } else {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(end)) << std::get<IncompleteReadError>(end).what();
    EXPECT_EQ(read_some(10), Bytes{}) << "the end stays an end";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FakeTlsStreamEndTest,
    ::testing::Values(
        EndCase{"close_before_any_record", {}, true, {}, std::pair{size_t{0}, size_t{5}}},
        EndCase{"close_between_records", record(0x17, counting(10)), true, counting(10),
                std::pair{size_t{0}, size_t{5}}},
        EndCase{"close_inside_a_header", {0x17, 0x03, 0x03}, true, {}, std::pair{size_t{3}, size_t{5}}},
        EndCase{"close_inside_a_body", Bytes{0x17, 0x03, 0x03, 0x00, 0x64, 1, 2, 3}, true, Bytes{1, 2, 3},
                std::nullopt},
        EndCase{
            "close_inside_ccs_record", {0x14, 0x03, 0x03, 0x00, 0x02, 0x01}, true, {}, std::pair{size_t{1}, size_t{2}}},
        EndCase{"alert", concat({record(0x17, counting(4)), record(0x15, {0x02, 0x28}), record(0x17, counting(4))}),
                false, counting(4), std::nullopt},
        EndCase{"handshake_record", concat({record(0x16, counting(40))}), false, {}, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FakeTlsStreamTest, WritesAreFramedInRecordsOf16KiB) {
  const Bytes payload = counting(40000, 3);
  run(stream_->write(payload));
  run(stream_->write({}));
  run(stream_->write(counting(1, 0xEE)));
  connection_->close();

  Bytes received;
  testing::TlsRecordReader reader;
  std::array<uint8_t, 65536> chunk;
  asio::error_code ec;
  for (size_t n; (n = client_.read_some(asio::buffer(chunk), ec)) > 0 || !ec;)
    reader.feed(std::span(chunk.data(), n), received);
  EXPECT_EQ(received, concat({payload, counting(1, 0xEE)}));
  EXPECT_EQ(reader.record_lengths(), (std::vector<size_t>{16384, 16384, 7232, 1})) << "the empty write sends nothing";
  EXPECT_TRUE(reader.other_types().empty());
  EXPECT_TRUE(reader.at_boundary());
}

// A write far larger than the socket takes at once leaves in parts that cut records and
// headers anywhere, waiting in between for the client to read.
TEST_F(FakeTlsStreamTest, WriteLargerThanTheSocketBufferArrivesWholeAndFramed) {
  connection_->socket().set_option(asio::socket_base::send_buffer_size(16 * 1024));
  const Bytes payload = counting(1024 * 1024 + 7, 5);
  Bytes received;
  testing::TlsRecordReader reader;
  std::thread client([&] {
    std::array<uint8_t, 1000> chunk;
    asio::error_code ec;
    for (size_t n; (n = client_.read_some(asio::buffer(chunk), ec)) > 0 || !ec;)
      reader.feed(std::span(chunk.data(), n), received);
  });
  struct Join {
    std::thread& client;
    TcpClientStream& connection;
    ~Join() {
      connection.close();
      if (client.joinable()) client.join();
    }
  } join{client, *connection_};
  run(stream_->write(payload));
  connection_->close();
  client.join();
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
  EXPECT_EQ(reader.record_lengths().size(), payload.size() / 16384 + 1);
  EXPECT_TRUE(reader.at_boundary());
}

}  // namespace
}  // namespace corvane
