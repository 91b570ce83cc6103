#include "service/route_probe.hpp"

#include <array>
#include <future>
#include <stdexcept>
#include <system_error>

#include "base/net.hpp"
#include "base/resolve.hpp"
#include "base/unicode_text.hpp"
#include "protocol/ws_frame.hpp"
#include "upstream/tls_stream.hpp"

namespace corvane {

namespace {

constexpr size_t READ_PIECE = 512;
// The longest name a TLS client can send.
constexpr size_t MAX_SERVER_NAME = 255;

// Leaves `elapsed` at zero; run_probe fills it in for whatever outcome arrives.
ProbeReport report(ProbeOutcome outcome, std::string detail = {}) {
  return ProbeReport{outcome, std::move(detail), {}};
}

// What the answer's head says: reachable when its first line holds "101".
ProbeReport judge_answer(const std::string& answer) {
  const std::string text = unicode::decode_utf8_lossy(answer);
  // Without a CRLF, find gives npos and substr keeps the whole text, so a first line cut short by
  // the peer's close is still judged.
  std::string first_line = text.substr(0, text.find("\r\n"));
  if (first_line.find("101") != std::string::npos) return report(ProbeOutcome::reachable, std::move(first_line));
  if (first_line.empty()) return report(ProbeOutcome::no_answer);
  return report(ProbeOutcome::answered, std::move(first_line));
}

// The outcome a network failure stands for.
ProbeOutcome kind_of(const std::error_code& code) {
  if (code == asio::error::connection_refused) return ProbeOutcome::refused;
  if (code == asio::error::host_not_found || code == asio::error::host_not_found_try_again)
    return ProbeOutcome::not_found;
  return ProbeOutcome::failed;
}

// Runs `attempt` to its end, turning the network's failures into reports.
asio::awaitable<ProbeReport> guarded(asio::awaitable<ProbeReport> attempt) {
  try {
    co_return co_await std::move(attempt);
  } catch (const TimeoutError&) {
    co_return report(ProbeOutcome::timed_out);
  } catch (const std::system_error& error) {
    co_return report(kind_of(error.code()), error.code().message());
  } catch (const TlsError& error) {
    co_return report(ProbeOutcome::tls_failed, error.what());
  }
}

// Holds `probe` and `limits` by reference across its suspensions, which works because run_probe
// does not return while the coroutine is still running.
asio::awaitable<ProbeReport> upgrade(const UpgradeProbe& probe, const ProbeLimits& limits) {
  TlsStream stream = co_await TlsStream::connect(probe.address, limits.port, probe.server_name, limits.wait);
  const std::string request = ws::upgrade_request(probe.path, probe.host, ws::new_key());
  co_await within(stream.write_all(ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size())),
                  limits.wait);
  std::string answer;
  std::array<uint8_t, READ_PIECE> piece;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    // Tested before each read, so the answer may overshoot by up to one piece: with a limit of
    // 65536, it can grow to 66048 bytes, and if the head's end is in that last piece it is still
    // judged.
    if (answer.size() > limits.max_answer) {
      stream.close();
      co_return report(ProbeOutcome::too_long);
    }
    const size_t n = co_await within(stream.read_some(piece), limits.wait);
    if (n == 0) break;
    answer.append(reinterpret_cast<const char*>(piece.data()), n);
  }
  stream.close();
  co_return judge_answer(answer);
}

asio::awaitable<ProbeReport> connect_only(const std::string& address, const ProbeLimits& limits) {
  auto executor = co_await asio::this_coro::executor;
  auto connect = [&]() -> asio::awaitable<bool> {
    const auto endpoints = co_await resolve(address, limits.port, limits.wait);
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    co_return true;
  };
  co_await within(connect(), limits.wait);
  co_return report(ProbeOutcome::reachable);
}

// Runs one probe on a loop of its own, timed; nothing when stopped midway.
template <typename Make>
std::optional<ProbeReport> run_probe(Make make, const ProbeLimits& limits) {
  if (limits.stop.stop_requested()) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  asio::io_context io;
  // Declared after `io` so that it is destroyed first: its destructor waits for a callback running
  // on another thread, which would otherwise touch a dead loop. If the stop came since the check
  // above, the callback runs right here and io.run() returns at once.
  std::stop_callback cancel(limits.stop, [&io] { io.stop(); });
  auto result = asio::co_spawn(io, guarded(make()), asio::use_future);
  io.run();
  // Stopped: the probe's frame goes with the loop.
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  ProbeReport out = result.get();
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return out;
}

}  // namespace

std::optional<ProbeReport> probe_upgrade(const UpgradeProbe& probe, const ProbeLimits& limits) {
  // Comes before run_probe looks at the stop token, so an unusable name throws even when a stop is
  // already requested.
  if (probe.server_name.empty() || probe.server_name.size() > MAX_SERVER_NAME)
    throw std::invalid_argument("not a usable TLS server name: '" + probe.server_name + "'");
  return run_probe([&] { return upgrade(probe, limits); }, limits);
}

std::optional<ProbeReport> probe_tcp(const std::string& address, const ProbeLimits& limits) {
  return run_probe([&] { return connect_only(address, limits); }, limits);
}

}  // namespace corvane
