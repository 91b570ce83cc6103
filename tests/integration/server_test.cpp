// The server loop and the session's first steps, in-process: accepting, intake, validation,
// stopping with clients connected, the statistics line and the listener's repair.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/settings.hpp"
#include "base/stats.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/obfuscated_client.hpp"
#include "support/server_thread.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;
using ReadOutcome = TcpPeer::ReadOutcome;

// Tests that need a session the server keeps open build their init with this key, since the server
// runs on SECRET_HEX and such an init fails validation.
constexpr std::array<uint8_t, 16> OTHER_SECRET{0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                               0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
// How long a client waits to be sure the proxy sends nothing.
constexpr auto QUIET_PERIOD = 300ms;

// Fields not set here keep their defaults. Tests that need a short statistics interval or read
// limit change their own copy before passing it to start().
ServerTiming fast_timing() {
  ServerTiming timing;
  timing.listener_check_interval = 100ms;
  timing.listener_restart_delay = 200ms;
  return timing;
}

std::vector<uint8_t> init_for(std::span<const uint8_t> secret, int dc = 2, bool media = false,
                              Transport transport = Transport::intermediate) {
  // The bytes are copied into a vector because the client is gone on return. The range's two ends
  // come from separate init() calls, so both must refer to the same storage.
  ObfuscatedClient client(secret, dc, media, transport);
  return {client.init().begin(), client.init().end()};
}

std::vector<uint8_t> zeros(size_t n) {
  return std::vector<uint8_t>(n, 0);
}

// Each test body owns its server, so the server is destroyed before the fixture's log capture and
// settings. Settings are handed over when the server is built, so a test changes settings_ before
// calling start().
class ServerTest : public ::testing::Test {
 protected:
  ProxySettings settings_ = test_settings(SECRET_HEX);

  // Starts the server and waits for its banner, after which it accepts.
  std::unique_ptr<ServerThread> start(ServerTiming timing = fast_timing()) {
    auto server = std::make_unique<ServerThread>(settings_, timing);
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // A missing banner fails the test but does not end it here.
    EXPECT_TRUE(logs_.wait_for_line("tg://proxy?server="));
    return server;
  }

  int port() const { return settings_.port; }

  ::testing::AssertionResult active_back_to(ServerThread& server, int64_t value) {
    // Polls, because the session ends on the server's side some time after the client closes.
    // Callers pass a figure read before they connected, so the check does not depend on the count
    // starting at zero.
    return eventually([&] { return server.stats().connections_active == value; }, DEFAULT_WAIT,
                      "connections_active back to its value");
  }

  LogCapture logs_;
};

TEST_F(ServerTest, ValidInitIsLoggedWithDcAndTransportThenClosed) {
  struct Case {
    int dc;
    bool media;
    Transport transport;
    const char* expected;
  };
  // The word "media" is expected only when the flag is set: {4, false, abridged} gives "DC4
  // proto=0xEFEFEFEF", while {203, true, intermediate} gives "DC203 media proto=0xEEEEEEEE".
  const Case cases[] = {
      {2, true, Transport::padded_intermediate, "DC2 media proto=0xDDDDDDDD"},
      {4, false, Transport::abridged, "DC4 proto=0xEFEFEFEF"},
      {1, false, Transport::intermediate, "DC1 proto=0xEEEEEEEE"},
      {203, true, Transport::intermediate, "DC203 media proto=0xEEEEEEEE"},
  };
  auto server = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TcpPeer client(port());
    ASSERT_TRUE(client.send(init_for(SECRET, c.dc, c.media, c.transport)));
    size_t index = 0;
    auto expected = "[" + client.label() + "] handshake ok: " + c.expected;
    ASSERT_TRUE(logs_.wait_for_line(debug, expected, 0, DEFAULT_WAIT, &index));
    // The wait accepts a line that merely contains the text. Comparing the whole line at the index
    // found also catches anything extra around it.
    EXPECT_EQ(logs_.lines()[index].text, expected);
    EXPECT_TRUE(client.wait_closed(DEFAULT_WAIT));
  }
}

TEST_F(ServerTest, BadHandshakeGetsNothingAndIsHeldUntilTheClientLeaves) {
  auto server = start();
  auto before = server->stats();

  TcpPeer client(port());
  ASSERT_TRUE(client.send(init_for(OTHER_SECRET)));
  ASSERT_TRUE(logs_.wait_for_line(warn, "[" + client.label() + "] bad handshake (wrong secret or proto)"));
  // Read once, without polling, so the session has to count the bad handshake before it logs the
  // warning.
  EXPECT_EQ(server->stats().connections_bad, before.connections_bad + 1);

  // A timeout differs from a close: the client must see neither data nor the end of the stream.
  // The same must hold after 10000 more bytes, so input past the init may not trigger a reply or a
  // disconnect.
  EXPECT_EQ(client.read_some(QUIET_PERIOD).outcome, ReadOutcome::timed_out);
  ASSERT_TRUE(client.send(zeros(10000)));
  EXPECT_EQ(client.read_some(QUIET_PERIOD).outcome, ReadOutcome::timed_out);
  EXPECT_EQ(server->client_task_count(), 1u);

  client.close();
  EXPECT_TRUE(active_back_to(*server, before.connections_active));
  // Checked once, right after the active count has returned, so this relies on the task having
  // left the server's count by then.
  EXPECT_EQ(server->client_task_count(), 0u);
}

// A real client's init, captured with its secret (DC 2, padded intermediate).
constexpr const char* REAL_CLIENT_SECRET_HEX = "36874c2e723a583bddb0cc4fbc191c6a";
constexpr std::array<uint8_t, 64> REAL_CLIENT_INIT{
    0x80, 0x37, 0x17, 0xC1, 0xA3, 0x18, 0xE1, 0x1C, 0x25, 0x47, 0xE9, 0xC9, 0xC3, 0xE2, 0x0B, 0x0E,
    0xBD, 0x76, 0xDD, 0x42, 0x47, 0x1E, 0x38, 0xC4, 0xFD, 0x4E, 0x69, 0x17, 0x89, 0xBF, 0x63, 0x4E,
    0x00, 0x98, 0x7E, 0xE5, 0x12, 0x91, 0x0B, 0xE9, 0x46, 0x11, 0x9C, 0x86, 0x03, 0x6C, 0x39, 0x4E,
    0x1D, 0x20, 0xF1, 0x73, 0x54, 0xE8, 0xCE, 0x23, 0xEF, 0x36, 0x52, 0x49, 0x87, 0xC4, 0x4C, 0xA3};

TEST_F(ServerTest, ReplayedInitIsDrainedLikeABadOne) {
  settings_ = test_settings(REAL_CLIENT_SECRET_HEX);
  auto server = start();
  const auto before = server->stats();

  // A prober's copy with a changed transport tag fails validation and is not remembered.
  auto tampered = REAL_CLIENT_INIT;
  // Bytes 56 to 59 of an init hold the transport tag, encrypted in counter mode, so a flipped bit
  // flips the same bit of the plaintext: the tag's second byte goes from 0xDD to 0x9D. The key
  // material in bytes 8 to 55 is unchanged, so had this copy been remembered, the genuine init
  // sent next would be taken for a replay.
  tampered[57] ^= 0x40;
  {
    TcpPeer prober(port());
    ASSERT_TRUE(prober.send(tampered));
    ASSERT_TRUE(logs_.wait_for_line(warn, "[" + prober.label() + "] bad handshake (wrong secret or proto)"));
  }
  {
    TcpPeer client(port());
    ASSERT_TRUE(client.send(REAL_CLIENT_INIT));
    ASSERT_TRUE(logs_.wait_for_line(debug, "[" + client.label() + "] handshake ok: DC2 proto=0xDDDDDDDD"));
  }

  // Sent again, and again with other bytes before the key material, which carry none.
  auto other_start = REAL_CLIENT_INIT;
  // Byte 0 lies before the key material, so this copy differs from the first init yet yields the
  // same keys. Replay detection that compared all 64 bytes would let it through.
  other_start[0] ^= 0x01;
  for (const auto& init : {REAL_CLIENT_INIT, other_start}) {
    TcpPeer replay(port());
    ASSERT_TRUE(replay.send(init));
    ASSERT_TRUE(logs_.wait_for_line(debug, "[" + replay.label() + "] init replayed -> draining"));
    EXPECT_EQ(replay.read_some(QUIET_PERIOD).outcome, ReadOutcome::timed_out);
    ASSERT_TRUE(replay.send(zeros(10000)));
    EXPECT_EQ(replay.read_some(QUIET_PERIOD).outcome, ReadOutcome::timed_out);
    EXPECT_FALSE(logs_.find("[" + replay.label() + "] handshake ok"));
  }
  // Three are counted: the tampered copy and the two replays. The accepted init adds nothing.
  EXPECT_EQ(server->stats().connections_bad, before.connections_bad + 3);
  EXPECT_TRUE(active_back_to(*server, before.connections_active));
}

TEST_F(ServerTest, ClientLeavingBeforeTheWholeInitIsLogged) {
  // With 0 bytes the first read, of one byte, gets nothing. With 1, 10 and 63 the second read has
  // 0, 9 and 62 of its 63 bytes when the client leaves.
  auto server = start();
  // Ends inside the first read, and at the start, middle and end of the second.
  for (size_t sent : {0, 1, 10, 63}) {
    SCOPED_TRACE(sent);
    TcpPeer client(port());
    // Taken while the socket is still open, because the log line is looked for after close().
    auto label = client.label();
    auto init = init_for(SECRET);
    ASSERT_TRUE(client.send(std::span(init).first(sent)));
    client.close();
    EXPECT_TRUE(logs_.wait_for_line(debug, "[" + label + "] client disconnected before handshake"));
  }
}

TEST_F(ServerTest, StalledIntakeEndsWithTimeout) {
  auto timing = fast_timing();
  timing.session.intake_read = 300ms;
  auto server = start(timing);
  auto before = server->stats().connections_active;
  // Stalls before the first byte and after some bytes: each read has its own limit.
  for (size_t sent : {0, 10}) {
    SCOPED_TRACE(sent);
    TcpPeer client(port());
    auto init = init_for(SECRET);
    ASSERT_TRUE(client.send(std::span(init).first(sent)));
    EXPECT_TRUE(logs_.wait_for_line(warn, "[" + client.label() + "] timeout during handshake"));
    // The client keeps its end open, so the close has to come from the server. A stalled intake is
    // ended, unlike a bad handshake, which is held.
    EXPECT_TRUE(client.wait_closed(DEFAULT_WAIT));
  }
  EXPECT_TRUE(active_back_to(*server, before));
}

TEST_F(ServerTest, StopCancelsConnectedClientsAndWaitsForThem) {
  auto server = start();
  auto before = server->stats().connections_active;

  // The two clients are stopped at different stages: one is draining after a failed validation,
  // the other has sent 10 of its 64 init bytes and is still being read.
  TcpPeer draining(port());
  ASSERT_TRUE(draining.send(init_for(OTHER_SECRET)));
  ASSERT_TRUE(logs_.wait_for_line("[" + draining.label() + "] bad handshake"));
  TcpPeer in_intake(port());
  ASSERT_TRUE(in_intake.send(zeros(10)));
  // The half-sent init produces no log line to wait for, so the task count shows that it was
  // accepted. Without this wait, the stop could come before the server has a task for it.
  ASSERT_TRUE(eventually([&] { return server->client_task_count() == 2; }, DEFAULT_WAIT, "two client tasks"));

  server->request_stop();
  ASSERT_TRUE(server->wait_finished());
  EXPECT_FALSE(server->run_end().error);
  EXPECT_EQ(server->run_end().client_tasks_left, 0u);
  EXPECT_EQ(server->run_end().connections_active, before);
  EXPECT_TRUE(logs_.wait_for_line(debug, "[" + draining.label() + "] cancelled"));
  EXPECT_TRUE(logs_.wait_for_line(debug, "[" + in_intake.label() + "] cancelled"));
  EXPECT_TRUE(draining.wait_closed(DEFAULT_WAIT));
  EXPECT_TRUE(in_intake.wait_closed(DEFAULT_WAIT));
  // A refused connection makes the constructor throw, which shows that the listener is closed as
  // well as the sessions.
  EXPECT_THROW(TcpPeer{port()}, std::system_error);
}

TEST_F(ServerTest, CancellingRunItselfStillClosesTheListener) {
  auto timing = fast_timing();
  // At 50ms, about six statistics lines would fall within the 300ms quiet period if the logger
  // were still running.
  timing.stats_interval = 50ms;
  auto server = start(timing);
  // Makes sure the statistics logger is running before the cancel; otherwise its later silence
  // would prove nothing.
  ASSERT_TRUE(logs_.wait_for_line("stats: "));

  server->cancel_run();
  ASSERT_TRUE(server->wait_finished());
  // Cancelling the run leaves an error in its result, whereas request_stop() ends it without one.
  EXPECT_TRUE(server->run_end().error);
  EXPECT_THROW(TcpPeer{port()}, std::system_error);
  // Lines logged before this mark are ignored, since the logger was meant to write those.
  size_t after = logs_.mark();
  std::this_thread::sleep_for(QUIET_PERIOD);
  EXPECT_FALSE(logs_.find("stats: ", after)) << "the statistics logger outlived run";
}

TEST_F(ServerTest, SecretErrorsEndTheRunBeforeItListens) {
  struct Case {
    const char* secret;
    const char* message;
  };
  // The "zz" secret has the full 32 characters, so only the hex check can reject it. The last one
  // is valid hex but has 16 characters, so only the length check can.
  const Case cases[] = {
      {"", "no secret is set"},
      {"0123456789abcdef0123456789abcdzz", "Secret must be valid hex"},
      {"0123456789abcdef", "Secret must be exactly 32 hex characters"},
  };
  for (const auto& c : cases) {
    settings_.secret = c.secret;
    // Built directly because start() waits for the banner, which a run that fails before listening
    // does not print.
    ServerThread server(settings_, fast_timing());
    ASSERT_TRUE(server.wait_finished()) << c.message;
    try {
      std::rethrow_exception(server.run_end().error);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (...) {
      ADD_FAILURE() << c.message << ": the run ended some other way";
    }
    EXPECT_THROW(TcpPeer{port()}, std::system_error) << c.message;
  }
}

TEST_F(ServerTest, StatisticsLineIsLoggedEachInterval) {
  auto timing = fast_timing();
  timing.stats_interval = 100ms;
  auto server = start(timing);
  size_t first = 0;
  ASSERT_TRUE(logs_.wait_for_line(spdlog::level::info, "stats: ", 0, DEFAULT_WAIT, &first));
  // The search starts one past the first match, so the same line cannot count as the second
  // interval's.
  EXPECT_TRUE(logs_.wait_for_line(spdlog::level::info, "stats: ", first + 1));
  // The whole line must match. Each pool field is either "n/a" or two numbers, and both closing
  // lists must read "none", as no session has run in this test.
  static const std::regex line(
      R"(stats: total=\d+ active=\d+ ws=\d+ tcp_fb=\d+ cf=\d+ front=\d+ bad=\d+ masked=\d+ err=\d+ )"
      R"(pool=(n/a|\d+/\d+) cf_pool=(n/a|\d+/\d+) up=\S+B down=\S+B \| ws_bl: none \| routes: none)");
  EXPECT_TRUE(std::regex_match(logs_.lines()[first].text, line)) << logs_.lines()[first].text;
}

TEST_F(ServerTest, ListenerShutDownFromOutsideIsReopenedAndSessionsSurvive) {
  auto server = start();
  TcpPeer held(port());
  ASSERT_TRUE(held.send(init_for(OTHER_SECRET)));
  ASSERT_TRUE(logs_.wait_for_line("[" + held.label() + "] bad handshake"));

  auto handles = server->listener_handles();
  ASSERT_FALSE(handles.empty());
  // On Linux, shutting down a listening socket stops it accepting but leaves the descriptor open,
  // so the server still owns the number and has to close it itself.
  for (int fd : handles) ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);

  size_t died = 0;
  size_t restored = 0;
  ASSERT_TRUE(logs_.wait_for_line(warn, "Listening socket died, restarting server", 0, DEFAULT_WAIT, &died));
  // Searching from the index of the "died" line enforces the order, and the fresh client's warning
  // is in turn searched for from the "restored" line.
  ASSERT_TRUE(logs_.wait_for_line(warn, "Server restored, listening on 127.0.0.1:" + std::to_string(port()), died,
                                  DEFAULT_WAIT, &restored));

  TcpPeer fresh(port());
  ASSERT_TRUE(fresh.send(init_for(OTHER_SECRET)));
  EXPECT_TRUE(logs_.wait_for_line("[" + fresh.label() + "] bad handshake", restored));
  EXPECT_EQ(held.read_some(QUIET_PERIOD).outcome, ReadOutcome::timed_out);
  // Both sessions count: the one held since before the listener died and the one accepted by its
  // replacement.
  EXPECT_EQ(server->client_task_count(), 2u);
}

TEST_F(ServerTest, ListenerReplacedFromOutsideWithPortTakenEndsRun) {
  auto server = start();
  auto handles = server->listener_handles();
  ASSERT_FALSE(handles.empty());
  // Swapping the descriptor for another file frees the port at once and leaves an accept that
  // never wakes: only the watchdog can notice.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  // dup3 closes the listening socket and puts /dev/null under the same number in one step, and
  // returns that number on success. The server's descriptor stays valid but no longer refers to a
  // socket.
  for (int fd : handles) ASSERT_EQ(::dup3(devnull, fd, O_CLOEXEC), fd);
  ::close(devnull);
  // The port has to be taken before the server tries to listen again, or the restart would succeed
  // and the run would go on.
  PortHolder thief(port());

  size_t died = 0;
  ASSERT_TRUE(logs_.wait_for_line(warn, "Listening socket died, restarting server", 0, DEFAULT_WAIT, &died));
  EXPECT_TRUE(logs_.wait_for_line(err, "Failed to restart server: ", died));
  ASSERT_TRUE(server->wait_finished());
  // The failed restart shows up only in the log: the run ends by itself, and its result carries no
  // error.
  EXPECT_FALSE(server->run_end().error);
}

}  // namespace
}  // namespace corvane::testing
