#include "relay_common.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <future>
#include <random>
#include <system_error>

#include "support/tcp_peer.hpp"

namespace corvane::bench {

namespace {

// The banner opens, splits and closes with this rule; the third one is its last line.
constexpr std::string_view RULE = "============================================================";
constexpr int RULES_IN_BANNER = 3;
// Sessions being opened at one time: below the proxy's accept backlog (100), so no SYN is
// dropped and retried a second later, and enough to keep both cores busy.
constexpr size_t OPENING_AT_ONCE = 64;
// How long an interrupted proxy (or the profiler around it) may take to end on its own.
constexpr auto PROXY_EXIT_LIMIT = std::chrono::seconds(20);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Figures

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The caller chooses the clock, and only the difference between two readings of the same clock is
// a meaningful cost.
double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) throw std::system_error(errno, std::generic_category(), "clock_gettime");
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Takes a copy because sorting must not disturb the caller's order. The list must hold at least
// one value. An odd count gives the middle one, {3, 1, 2} giving 2; an even count gives the mean
// of the middle two, {4, 1, 2, 3} giving 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::string ratio_list(const std::vector<double>& ratios) {
  std::string list;
  for (double r : ratios) {
    if (!list.empty()) list += ',';
    // The text is cut to five characters, not rounded: 1.234567 becomes 1.234 and 12.345678
    // becomes 12.34.
    list += std::to_string(r).substr(0, 5);
  }
  return list;
}

// The count is the requested volume in whole packets, length prefix included, rounded down but at
// least one. It reads packet.size(), so packet has to be declared before count in the class, since
// members are initialised in declaration order.
BulkRound::BulkRound(const Options& options, uint32_t seed)
    : packet(make_packet(BULK_PAYLOAD, seed)),
      count(std::max<size_t>(1, static_cast<size_t>((options.mib << 20) / packet.size()))) {}

// Gives the relay the highest CPU this process may use and leaves the others to the load: with
// CPUs 0 to 3 allowed, relay is {3} and load is {0, 1, 2}. With fewer than two CPUs, or if the
// affinity cannot be read, pinned is not set here and the sets are not filled.
CpuPlan plan_cpus() {
  CpuPlan plan;
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return plan;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) last = cpu;
  }
  plan.pinned = true;
  CPU_ZERO(&plan.relay);
  CPU_SET(last, &plan.relay);
  plan.load = all;
  CPU_CLR(last, &plan.load);
  return plan;
}

// Acts on the calling thread only, though threads it creates afterwards inherit the mask. When the
// plan is not pinned the set is not looked at, so callers need no check of their own.
void pin_this_thread(const CpuPlan& plan, const cpu_set_t& set) {
  if (plan.pinned && pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
    throw std::runtime_error("cannot set the CPU affinity");
}

// ---------------------------------------------------------------------------------------------
// The proxy as a child process

namespace {

// The extra arguments go last, after the fixed ones. The secret has to be the one the load clients
// use, or their handshakes would not match.
std::vector<std::string> proxy_args(int port, int pool_size, const std::vector<std::string>& extra_args) {
  std::vector<std::string> args{
      "--host",       "127.0.0.1", "--port",  std::to_string(port), "--pool-size", std::to_string(pool_size),
      "--no-cfproxy", "--secret",  SECRET_HEX};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return args;
}

}  // namespace

// The port goes into the child's arguments, so port_ must be declared before child_. Construction
// only spawns the process; start_proxy also waits until it is ready.
ProxyProcess::ProxyProcess(const Options& options, int pool_size, const std::vector<std::string>& extra_args)
    : port_(testing::free_tcp_port()),
      child_(testing::start_proxy(proxy_args(port_, pool_size, extra_args), options.wrap, options.binary)) {}

// The wait comes before child_ itself is destroyed, which gives the proxy time to shut down and a
// wrapping profiler time to write its results. How it exited is not checked here.
ProxyProcess::~ProxyProcess() {
  child_.send_signal(SIGINT);
  child_.wait_exit(PROXY_EXIT_LIMIT);
}

void ProxyProcess::wait_for_banner(std::chrono::seconds timeout) {
  size_t at = 0;
  for (int rule = 0; rule < RULES_IN_BANNER; ++rule) {
    // Each search starts one line past the previous match, otherwise the first rule would be found
    // three times. The timeout applies to each rule separately, so 10 s allows up to 30 s in
    // total.
    if (!child_.wait_for_line(RULE, rule == 0 ? 0 : at + 1, timeout, &at))
      throw std::runtime_error("corvane-proxy did not log its banner\n" + tail());
  }
}

size_t ProxyProcess::session_capacity() {
  // "Open-file limit 20000: room for 9993 concurrent sessions (...)", logged before the banner.
  constexpr std::string_view ROOM = "room for ";
  size_t at = 0;
  // One second is enough once wait_for_banner has returned, because the line is then already in
  // the log.
  if (!child_.wait_for_line("Open-file limit ", 0, std::chrono::seconds(1), &at))
    throw std::runtime_error("corvane-proxy did not log its open-file limit\n" + tail());
  const std::string line = child_.lines().at(at);
  // stoul stops at the first character that is not a digit, so "room for 9993 concurrent" gives
  // 9993.
  return std::stoul(line.substr(line.find(ROOM) + ROOM.size()));
}

std::string ProxyProcess::tail() {
  return "--- proxy stderr (last lines) ---\n" + child_.tail(30);
}

std::unique_ptr<ProxyProcess> start_proxy(const Options& options, int pool_size,
                                          const std::vector<std::string>& extra_args) {
  auto proxy = std::make_unique<ProxyProcess>(options, pool_size, extra_args);
  // A profiler can slow the start a great deal, hence the longer limit under a wrapper. If the
  // wait throws, the unique_ptr still interrupts and reaps the child.
  proxy->wait_for_banner(std::chrono::seconds(options.wrap.empty() ? 10 : 60));
  return proxy;
}

// ---------------------------------------------------------------------------------------------
// The load client

ObfuscatedClient client_cipher(int dc) {
  // The intermediate transport frames each packet with a four-byte length, which is the prefix
  // make_packet writes.
  return ObfuscatedClient(SECRET, dc, false, testing::Transport::intermediate);
}

// Builds a little-endian length, which does not count itself, followed by pseudo-random bytes. A
// payload of 300 gives 2c 01 00 00 and a packet of 304 bytes. The same seed gives the same packet
// again.
Bytes make_packet(size_t payload, uint32_t seed) {
  Bytes packet(4 + payload);
  for (int i = 0; i < 4; ++i) packet[static_cast<size_t>(i)] = static_cast<uint8_t>(payload >> (8 * i));
  std::mt19937 rng(seed);
  for (size_t i = 4; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(rng());
  return packet;
}

// Checks a piece of a stream made of the packet repeated back to back, where offset is the piece's
// place in that stream. With a 100-byte packet, offset 250 and 120 bytes of data, it compares 50
// bytes from position 50, then 70 from position 0. The packet must not be empty; empty data
// matches.
bool matches_repeated(const Bytes& packet, std::span<const uint8_t> data, uint64_t offset) {
  size_t at = static_cast<size_t>(offset % packet.size());
  while (!data.empty()) {
    size_t n = std::min(data.size(), packet.size() - at);
    if (std::memcmp(data.data(), packet.data() + at, n) != 0) return false;
    data = data.subspan(n);
    at = 0;
  }
  return true;
}

asio::awaitable<void> FakeTlsLink::connect(tcp::endpoint to) {
  co_await socket_.async_connect(to, asio::use_awaitable);
  socket_.set_option(tcp::no_delay(true));
  testing::FakeTlsHelloParams params;
  params.unix_time = static_cast<uint32_t>(std::time(nullptr));
  params.server_name = FAKE_TLS_DOMAIN;
  const Bytes hello = testing::make_fake_tls_hello(SECRET, params);
  co_await asio::async_write(socket_, asio::buffer(hello), asio::use_awaitable);
  Bytes answer;
  while (!testing::server_answer_length(answer)) {
    size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::use_awaitable);
    answer.insert(answer.end(), in_.begin(), in_.begin() + static_cast<long>(n));
  }
  // The answer must end exactly where its length says. Bytes read past it would sit in answer and
  // never reach records_, so they are treated as an error rather than lost. The hello is kept
  // because the check needs it.
  if (answer.size() != *testing::server_answer_length(answer) || !testing::check_server_answer(SECRET, hello, answer))
    throw std::runtime_error("the proxy's fake-TLS answer does not check out");
}

asio::awaitable<void> FakeTlsLink::send(std::span<const uint8_t> data) {
  // The write reads from out_ until it completes, so two sends on one link must not overlap.
  out_ = testing::tls_records(data, TLS_RECORD);
  co_await asio::async_write(socket_, asio::buffer(out_), asio::use_awaitable);
}

// One read may end inside a record and yield no payload, so it reads on until there is some; the
// returned span is never empty. It points into payload_, which the next receive clears.
asio::awaitable<std::span<uint8_t>> FakeTlsLink::receive() {
  payload_.clear();
  while (payload_.empty()) {
    size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::use_awaitable);
    records_.feed(std::span(in_.data(), n), payload_);
    if (!records_.other_types().empty()) throw std::runtime_error("the proxy sent a record other than data");
  }
  co_return std::span<uint8_t>(payload_);
}

asio::awaitable<void> TcpLink::connect(tcp::endpoint to) {
  co_await socket_.async_connect(to, asio::use_awaitable);
  socket_.set_option(tcp::no_delay(true));
}

asio::awaitable<void> TcpLink::send(std::span<const uint8_t> data) {
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

// The span covers only what this read delivered and is overwritten by the next receive. A closed
// connection surfaces as an exception, not as an empty span.
asio::awaitable<std::span<uint8_t>> TcpLink::receive() {
  size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::use_awaitable);
  co_return std::span<uint8_t>(in_.data(), n);
}

void run_client(asio::io_context& io, asio::awaitable<void> body, std::chrono::seconds limit) {
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(limit);
  // The outcome of a body that ended may still be on its way to the future from another thread.
  if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
    throw std::runtime_error("the client did not finish within " + std::to_string(limit.count()) + " s");
  // Rethrows whatever the body threw, so a failed client fails its caller.
  done.get();
}

void check_gateway_session(const testing::FakeGateway& gateway, size_t id, size_t packets) {
  // The wait comes first, so that the session is examined after its packets have arrived and
  // violations they caused are included.
  if (!gateway.wait_for_packets(id, packets, std::chrono::seconds(10)))
    throw std::runtime_error("the gateway did not see all packets of session " + std::to_string(id));
  auto session = gateway.session(id);
  if (!session.violations.empty())
    throw std::runtime_error("gateway session " + std::to_string(id) + ": " + session.violations.front());
}

// ---------------------------------------------------------------------------------------------
// Many small sessions

namespace {

// Runs the loop until the batch's tasks are done (nothing else keeps it busy: idle sessions
// have no pending operation) or `limit` has passed; unfinished tasks count as failures.
void run_batch(asio::io_context& io, Tally& tally, size_t tasks, std::chrono::seconds limit, Tally& outcome) {
  // An io_context that ran out of work stays stopped, and without a restart the next batch would
  // return at once with nothing done.
  io.restart();
  io.run_for(limit);
  outcome.failed += tally.failed;
  if (outcome.first_error.empty()) outcome.first_error = tally.first_error;
  if (tally.finished < tasks)
    outcome.fail(std::to_string(tasks - tally.finished) + " sessions unfinished after " +
                 std::to_string(limit.count()) + " s");
}

}  // namespace

// The index seeds the packet, so an echo delivered to the wrong session is noticed. The plain
// packet is kept for the comparison while a copy is encrypted. The cipher carries on from call to
// call, so a session can echo again but must not run two echoes at once.
asio::awaitable<void> echo_small(SmallSession& session, size_t index) {
  Bytes packet = make_packet(SMALL_PAYLOAD, static_cast<uint32_t>(index));
  Bytes wire = packet;
  session.cipher.encrypt_in_place(wire);
  co_await asio::async_write(session.socket, asio::buffer(wire), asio::use_awaitable);
  Bytes echo(packet.size());
  co_await asio::async_read(session.socket, asio::buffer(echo), asio::use_awaitable);
  session.cipher.decrypt_in_place(echo);
  if (echo != packet) throw std::runtime_error("the echo differs from the packet");
}

// Appends count sessions and lets at most OPENING_AT_ONCE workers open them, each taking the next
// index when done with its last. With 10 sessions held and 100 more asked for, the workers start
// on 10 to 73 and go on up to 109. The vector must outlive tasks left suspended by a timeout.
void open_sessions(asio::io_context& io, tcp::endpoint proxy, std::vector<std::unique_ptr<SmallSession>>& sessions,
                   size_t count, bool echo, std::chrono::seconds limit, Tally& outcome) {
  const size_t first = sessions.size();
  for (size_t i = 0; i < count; ++i) sessions.push_back(std::make_unique<SmallSession>(io));
  // Shared with the workers, because one that outlasts the limit may still write to it after this
  // function has returned.
  auto tally = std::make_shared<Tally>();
  auto next = std::make_shared<size_t>(first);
  const size_t end = first + count;
  for (size_t w = 0; w < std::min(count, OPENING_AT_ONCE); ++w) {
    asio::co_spawn(
        io,
        [&sessions, tally, next, end, proxy, echo]() -> asio::awaitable<void> {
          // Reading and advancing the index happen without a suspension in between, so no lock is
          // needed as long as one thread runs io.
          for (size_t i; (i = (*next)++) < end;) {
            SmallSession& session = *sessions[i];
            auto started = Clock::now();
            try {
              co_await session.socket.async_connect(proxy, asio::use_awaitable);
              session.socket.set_option(tcp::no_delay(true));
              co_await asio::async_write(session.socket, asio::buffer(session.cipher.init().data(), 64),
                                         asio::use_awaitable);
              if (echo) co_await echo_small(session, i);
            } catch (const std::exception& e) {
              // A failure is recorded and the worker moves on, so one bad session does not leave
              // others unopened.
              tally->fail("session " + std::to_string(i) + ": " + e.what());
            }
            // Set for failed sessions as well, and includes the echo when one was asked for.
            session.setup_seconds = seconds_since(started);
            ++tally->finished;
          }
        },
        asio::detached);
  }
  run_batch(io, *tally, count, limit, outcome);
}

// All sessions start together, without the cap used for opening, since no new connection is made.
// They must already be connected and have sent their init.
void echo_on_all(asio::io_context& io, std::vector<std::unique_ptr<SmallSession>>& sessions, std::chrono::seconds limit,
                 Tally& outcome) {
  auto tally = std::make_shared<Tally>();
  for (size_t i = 0; i < sessions.size(); ++i) {
    asio::co_spawn(
        io,
        [session = sessions[i].get(), tally, i]() -> asio::awaitable<void> {
          try {
            co_await echo_small(*session, i);
          } catch (const std::exception& e) {
            tally->fail("session " + std::to_string(i) + ": " + e.what());
          }
          ++tally->finished;
        },
        asio::detached);
  }
  run_batch(io, *tally, sessions.size(), limit, outcome);
}

namespace {

// A held session's socket as a link of the bulk helpers, with a receive buffer of its own.
class SessionLink {
 public:
  // Keeps a reference to the socket, so the session must outlive the link.
  explicit SessionLink(tcp::socket& socket) : socket_(socket), in_(RECEIVE_BUFFER) {}
  asio::awaitable<void> send(std::span<const uint8_t> data) {
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  asio::awaitable<std::span<uint8_t>> receive() {
    size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::use_awaitable);
    co_return std::span<uint8_t>(in_.data(), n);
  }

 private:
  static constexpr size_t RECEIVE_BUFFER = 64 * 1024;
  tcp::socket& socket_;
  Bytes in_;
};

}  // namespace

// Works through the sessions in waves: 250 sessions with a wave of 100 run as 0 to 99, 100 to 199
// and 200 to 249. The limit applies to each wave, and wave must be at least 1 or the loop would
// not advance. The packet is held by reference and must outlive the tasks.
void echo_bulk_on_all(asio::io_context& io, std::vector<std::unique_ptr<SmallSession>>& sessions, const Bytes& packet,
                      size_t count, size_t wave, std::chrono::seconds limit, Tally& outcome) {
  using namespace asio::experimental::awaitable_operators;
  for (size_t first = 0; first < sessions.size(); first += wave) {
    const size_t last = std::min(sessions.size(), first + wave);
    auto tally = std::make_shared<Tally>();
    for (size_t i = first; i < last; ++i) {
      asio::co_spawn(
          io,
          [session = sessions[i].get(), tally, i, &packet, count]() -> asio::awaitable<void> {
            try {
              // Sending and receiving run side by side. Sending everything first could stall for
              // good once the unread echo had filled the buffers along the way. If either side
              // throws, the other is cancelled and the session counts as failed.
              SessionLink link(session->socket);
              co_await (send_packets(link, session->cipher, packet, count) &&
                        receive_echo(link, session->cipher, packet, count));
            } catch (const std::exception& e) {
              tally->fail("session " + std::to_string(i) + ": " + e.what());
            }
            ++tally->finished;
          },
          asio::detached);
    }
    run_batch(io, *tally, last - first, limit, outcome);
  }
}

}  // namespace corvane::bench
