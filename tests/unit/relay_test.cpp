#include "relay/relay.hpp"

#include <gtest/gtest.h>

#include "base/net.hpp"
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

// A session's closing line shows the close reason in these words, whatever holds it.
TEST(CloseReasonTest, ReadsAsTheClosingLineShowsIt) {
  auto raised = [](const auto& error) { return std::make_exception_ptr(error); };
  const std::system_error reset(asio::error::connection_reset);
  const struct {
    CloseReason reason;
    const char* text;
  } cases[] = {
      {{CloseCause::normal, nullptr}, "normal"},
      {{CloseCause::upstream_closed, nullptr}, "upstream: ws_close"},
      {{CloseCause::upstream_cut, nullptr}, "upstream: tcp_reset"},
      {{CloseCause::upstream_unanswered, nullptr}, "upstream: keepalive_timeout"},
      {{CloseCause::client_hung_up, nullptr}, "client: hang_up"},
      {{CloseCause::client_socket_failed, raised(reset)}, "client: connection_reset"},
      {{CloseCause::up_failed, raised(TlsError("bad record mac"))}, "client: tls_error"},
      {{CloseCause::up_failed, raised(IncompleteReadError(0, 5))},
       "client: IncompleteReadError: 0 bytes read on a total of 5 expected bytes"},
      {{CloseCause::down_failed, raised(reset)}, "upstream: connection_reset"},
      {{CloseCause::down_failed, raised(ProtocolError("masked frame"))}, "upstream: protocol_error: masked frame"},
      {{CloseCause::init_send_failed, raised(ProtocolError("masked frame"))}, "upstream: protocol_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(close_reason_text(c.reason), c.text);
}

}  // namespace
}  // namespace corvane
