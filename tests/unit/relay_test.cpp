#include <gtest/gtest.h>

#include "base/net.hpp"
#include "relay/relay.hpp"
#include "upstream/tls_stream.hpp"

namespace corvane {
namespace {

// The names that follow "client: " and "upstream: " in a session's closing line.
TEST(ErrorKindTest, NamesTheKindWithoutNamespaces) {
  EXPECT_EQ(error_kind(std::system_error(asio::error::connection_reset)), "connection_reset");
  EXPECT_EQ(error_kind(std::system_error(asio::error::broken_pipe)), "broken_pipe");
  EXPECT_EQ(error_kind(TlsError("bad record mac")), "tls_error");
  EXPECT_EQ(error_kind(TimeoutError()), "timeout");
  EXPECT_EQ(error_kind(IncompleteReadError(0, 5)), "IncompleteReadError");
  EXPECT_EQ(error_kind(std::runtime_error("x: y")), "runtime_error");
}

}  // namespace
}  // namespace corvane
