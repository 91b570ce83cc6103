#include "base/readiness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace corvane {
namespace {

using asio::ip::tcp;

// Two ends of one loopback connection.
struct Connection {
  asio::io_context io;
  tcp::socket near{io};
  tcp::socket far{io};

  Connection() {
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  void send(const std::string& text) { asio::write(far, asio::buffer(text)); }
  // Waits (blocking) until `near` has something to read, so that a test never races the kernel.
  void wait_until_readable() { near.wait(tcp::socket::wait_read); }
};

TEST(ReceiveNowTest, TakesWhatIsThereAndTellsNothingFromTheEnd) {
  Connection c;
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(receive_now(c.near, out), std::nullopt) << "nothing sent yet";

  c.send("hello");
  c.wait_until_readable();
  ASSERT_EQ(receive_now(c.near, out), 5u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "hello");
  EXPECT_EQ(receive_now(c.near, out), std::nullopt) << "all taken";

  c.send("0123456789abcdefXYZ");
  c.wait_until_readable();
  EXPECT_EQ(receive_now(c.near, out), out.size()) << "no more than the buffer holds";
  EXPECT_EQ(receive_now(c.near, out), 3u) << "the rest stays for the next read";

  c.far.shutdown(tcp::socket::shutdown_send);
  c.wait_until_readable();
  EXPECT_EQ(receive_now(c.near, out), 0u) << "the peer's end is 0, not 'nothing yet'";
}

TEST(ReceiveNowTest, RaisesAResetRatherThanTakingItForAnEnd) {
  Connection c;
  c.far.set_option(asio::socket_base::linger(true, 0));  // close with RST
  c.far.close();
  c.wait_until_readable();
  std::array<uint8_t, 16> out{};
  try {
    receive_now(c.near, out);
    FAIL() << "a reset must be raised";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::connection_reset);
  }
}

}  // namespace
}  // namespace corvane
