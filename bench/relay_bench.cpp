// End-to-end relay figures: corvane-proxy runs as a child process between a load client and the
// fake gateway, both in this process. Each mode prints one line of key=value pairs on stdout.
//
//   corvane_relay_bench MODE [--mib N] [--rounds R] [--sessions N] [--binary PATH] [--wrap "CMD ARGS"]
//
//   cost         the proxy's CPU time per GiB relayed against a floor measured in the same round:
//                the same per-byte crypto in memory plus a plain relay moving the same bytes
//   throughput   one session's rate through the proxy against the same client on the gateway
//   idle_memory  the proxy's resident growth per idle WebSocket session (default 1,000)
//   concurrent   sessions open at once (default 10,000), each echoing one packet, twice
//   pool_start   from a session's init to its relay init at the gateway (default 200 sessions),
//                half through a proxy with a warm pool, half through one that connects cold
//   fake_tls_cost the proxy's CPU time per GiB of an ee (fake-TLS) session against a dd session
//                through a second proxy, in the same rounds
//
// --mib is the volume per round, each way (default 256); --rounds how many rounds (default 3);
// --binary the proxy to measure; --wrap runs the proxy under another program (a profiler; its CPU
// figures then include the wrapper's). Exits 1 when a run fails or falls short of the sessions
// asked for, 2 on a bad command line or outside the offline test world.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fake_gateway.hpp"
#include "support/fake_tls_client.hpp"
#include "support/obfuscated_client.hpp"

extern char** environ;

namespace corvane::bench {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using testing::FakeGateway;
using testing::ObfuscatedClient;
using testing::Transport;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::array<uint8_t, 16> SECRET{0x5e, 0x1a, 0x7c, 0x03, 0x9b, 0x44, 0xd2, 0x68,
                                         0x0f, 0xa1, 0x36, 0xc9, 0x85, 0x2e, 0x77, 0xb0};
constexpr const char* SECRET_HEX = "5e1a7c039b44d2680fa136c9852e77b0";
// DC 2 is routed over WebSocket to kws2.web.telegram.org, which the test world points at the
// fake gateway.
constexpr int DC = 2;
constexpr const char* GATEWAY_NAME = "kws2.web.telegram.org";
// The fake-TLS proxy's masking domain; the benchmark's sessions all verify, so it is never dialled.
constexpr const char* FAKE_TLS_DOMAIN = "masking.corvane.test";

// One bulk packet: 64 KiB of payload behind the intermediate transport's 4-byte length.
constexpr size_t BULK_PAYLOAD = 64 * 1024;
// What the proxy reads from its client per call, and so what the plain relay reads too.
constexpr size_t RELAY_CHUNK = 64 * 1024;
// The proxy's default --buf-kb: its sockets' SO_SNDBUF and SO_RCVBUF. The plain relay uses it too.
constexpr int PROXY_SOCKET_BUFFER = 256 * 1024;
// TLS 1.3 carries at most 16 KiB of plaintext per record.
constexpr size_t TLS_RECORD = 16 * 1024;
// Every session of the small modes sends one packet of this many bytes and checks its echo.
constexpr size_t SMALL_PAYLOAD = 64;
// Sessions being opened at one time: below the proxy's accept backlog (100), so no SYN is
// dropped and retried a second later, and enough to keep both cores busy.
constexpr size_t OPENING_AT_ONCE = 64;

// The banner opens, splits and closes with this rule; the third one is its last line.
constexpr std::string_view RULE = "============================================================";
constexpr int RULES_IN_BANNER = 3;

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// ---------------------------------------------------------------------------------------------
// Process figures

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_proc_file(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_errno("open " + path);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// User + system CPU time of a whole process, from /proc/<pid>/stat (fields 14 and 15).
double process_cpu_seconds(pid_t pid) {
  std::string text = read_proc_file(pid, "stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
  // After the command name: field 3 (state) onwards; utime and stime are fields 14 and 15.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// VmRSS of a process, in KiB.
long rss_kib(pid_t pid) {
  std::string text = read_proc_file(pid, "status");
  size_t at = text.find("\nVmRSS:");
  if (at != std::string::npos) return std::stol(text.substr(at + 7));
  throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

double thread_cpu_seconds(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) fail_errno("clock_gettime");
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Raises this process's open-file limit (soft and, as root, hard) to at least `want`; the proxy
// started from here inherits it. Returns the soft limit in force afterwards.
rlim_t raise_fd_limit(rlim_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) fail_errno("getrlimit");
  if (limit.rlim_max < want) {
    rlimit wider{want, want};
    if (setrlimit(RLIMIT_NOFILE, &wider) == 0) return want;
  }
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(want, limit.rlim_max));
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail_errno("setrlimit");
  return limit.rlim_cur;
}

// CPU time and wall time over one measured stretch.
class Meter {
 public:
  explicit Meter(std::function<double()> cpu) : cpu_(std::move(cpu)) {}
  void start() {
    cpu_start_ = cpu_();
    wall_start_ = Clock::now();
  }
  void stop() {
    cpu_seconds_ = cpu_() - cpu_start_;
    wall_seconds_ = seconds_since(wall_start_);
  }
  double cpu_seconds() const { return cpu_seconds_; }
  double wall_seconds() const { return wall_seconds_; }

 private:
  std::function<double()> cpu_;
  double cpu_start_ = 0;
  Clock::time_point wall_start_;
  double cpu_seconds_ = 0;
  double wall_seconds_ = 0;
};

// Where a relay under measurement runs and where its load runs. How many bytes a relay moves per
// system call depends on how often it gets a core while its peers fill its sockets, so CPU per
// byte swings with the scheduling; with the relay alone on the last CPU and the load client and
// the gateway on the others, the proxy and the plain relay are measured under the same terms.
struct CpuPlan {
  bool pinned = false;
  cpu_set_t relay{};
  cpu_set_t load{};
};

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

// Threads and processes started afterwards by this thread inherit the set.
void pin_this_thread(const CpuPlan& plan, const cpu_set_t& set) {
  if (plan.pinned && pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
    throw std::runtime_error("cannot set the CPU affinity");
}

// ---------------------------------------------------------------------------------------------
// The proxy as a child process

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail_errno("bind 127.0.0.1:0");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// corvane-proxy on a free port of 127.0.0.1 with the Cloudflare fallback off and, unless a pool
// size is given, no pool, so that every session opens its own WebSocket to the fake gateway. Its
// standard error is drained on a thread of its own (the tail is kept for failure messages). The
// destructor interrupts it and reaps it.
class ProxyProcess {
 public:
  ProxyProcess(const std::string& binary, const std::vector<std::string>& wrap, int pool_size = 0,
               const std::vector<std::string>& extra_args = {})
      : port_(free_port()) {
    std::vector<std::string> args = wrap;
    for (const std::string& a : {binary, std::string("--host"), std::string("127.0.0.1"), std::string("--port"),
                                 std::to_string(port_), std::string("--pool-size"), std::to_string(pool_size),
                                 std::string("--no-cfproxy"), std::string("--secret"), std::string(SECRET_HEX)})
      args.push_back(a);
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // SIGPIPE is ignored here; the proxy gets the default dispositions and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &signals);
    // A group of its own, so that an interrupt reaches a profiler wrapped around the proxy and the
    // proxy itself alike (strace, for one, detaches on SIGINT and leaves the proxy running).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int error = ::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (error != 0) {
      ::close(fds[0]);
      throw std::system_error(error, std::generic_category(), "posix_spawn " + args.front());
    }
    reader_ = std::thread([this, fd = fds[0]] { drain(fd); });
  }

  ~ProxyProcess() {
    ::kill(-pid_, SIGINT);
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader_.join();
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  void wait_for_banner(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return rules_ >= RULES_IN_BANNER || ended_; }) || ended_)
      throw std::runtime_error("corvane-proxy did not log its banner\n" + tail_locked());
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port()}; }

  // The last lines of standard error, for failure messages.
  std::string tail() {
    std::lock_guard lock(mutex_);
    return tail_locked();
  }

 private:
  static constexpr size_t TAIL_LINES = 30;

  void drain(int fd) {
    std::string partial;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mutex_);
      for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
        std::string line = partial.substr(0, end);
        if (std::string_view(line).ends_with(RULE)) ++rules_;
        tail_.push_back(std::move(line));
        if (tail_.size() > TAIL_LINES) tail_.pop_front();
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  std::string tail_locked() const {
    std::string text = "--- proxy stderr (last lines) ---\n";
    for (const auto& line : tail_) text += line + "\n";
    return text;
  }

  int port_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> tail_;
  int rules_ = 0;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------------------------
// Ciphers of the load client

// An AES-256-CTR keystream applied in place.
class Keystream {
 public:
  Keystream(const uint8_t* key, const uint8_t* iv) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key, iv) != 1) {
      EVP_CIPHER_CTX_free(ctx_);
      throw std::runtime_error("AES-CTR set-up failed");
    }
  }
  ~Keystream() { EVP_CIPHER_CTX_free(ctx_); }
  Keystream(const Keystream&) = delete;
  Keystream& operator=(const Keystream&) = delete;

  void apply(std::span<uint8_t> data) {
    int n = 0;
    if (!data.empty() && EVP_EncryptUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
      throw std::runtime_error("AES-CTR update failed");
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// One side's obfuscation: the init it opens with and its two keystreams after it.
class Obfuscation {
 public:
  virtual ~Obfuscation() = default;
  virtual std::span<const uint8_t> init() const = 0;
  virtual void encrypt(std::span<uint8_t> data) = 0;
  virtual void decrypt(std::span<uint8_t> data) = 0;
};

// A Telegram client talking to the proxy: the independent test client, keyed with the secret.
class ClientObfuscation final : public Obfuscation {
 public:
  ClientObfuscation() : client_(SECRET, DC, false, Transport::intermediate) {}
  std::span<const uint8_t> init() const override { return client_.init(); }
  void encrypt(std::span<uint8_t> data) override {
    auto out = client_.encrypt(data);
    std::copy(out.begin(), out.end(), data.begin());
  }
  void decrypt(std::span<uint8_t> data) override {
    auto out = client_.decrypt(data);
    std::copy(out.begin(), out.end(), data.begin());
  }

 private:
  ObfuscatedClient client_;
};

// What the proxy sends a DC: a relay init whose key material is used as it is (no secret),
// so the load client can stand in for the proxy and talk to the gateway directly.
class RelayObfuscation final : public Obfuscation {
 public:
  RelayObfuscation() {
    if (RAND_bytes(init_.data(), static_cast<int>(init_.size())) != 1) throw std::runtime_error("RAND_bytes failed");
    send_.emplace(init_.data() + 8, init_.data() + 40);
    std::array<uint8_t, 64> plain = init_;
    std::fill(plain.begin() + 56, plain.begin() + 60, uint8_t{0xEE});  // intermediate transport
    plain[60] = static_cast<uint8_t>(DC & 0xFF);
    plain[61] = static_cast<uint8_t>((DC >> 8) & 0xFF);
    send_->apply(plain);
    std::copy(plain.begin() + 56, plain.end(), init_.begin() + 56);
    std::array<uint8_t, 48> reversed{};
    std::reverse_copy(init_.begin() + 8, init_.begin() + 56, reversed.begin());
    receive_.emplace(reversed.data(), reversed.data() + 32);
  }
  std::span<const uint8_t> init() const override { return init_; }
  void encrypt(std::span<uint8_t> data) override { send_->apply(data); }
  void decrypt(std::span<uint8_t> data) override { receive_->apply(data); }

 private:
  std::array<uint8_t, 64> init_{};
  std::optional<Keystream> send_;
  std::optional<Keystream> receive_;
};

// An intermediate-transport packet: 4-byte little-endian length, then a seeded random payload.
Bytes make_packet(size_t payload, uint32_t seed) {
  Bytes packet(4 + payload);
  for (int i = 0; i < 4; ++i) packet[static_cast<size_t>(i)] = static_cast<uint8_t>(payload >> (8 * i));
  std::mt19937 rng(seed);
  for (size_t i = 4; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(rng());
  return packet;
}

// True when `data` is the plaintext found at `offset` of an endless repetition of `packet`.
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

// ---------------------------------------------------------------------------------------------
// Links of the load client: `send` is one packet's bytes (one message on a WebSocket), `receive`
// the next bytes that arrived (one message's payload on a WebSocket), valid until the next call.

class TcpLink {
 public:
  explicit TcpLink(asio::io_context& io) : socket_(io), in_(RECEIVE_BUFFER) {}

  asio::awaitable<void> connect(tcp::endpoint to) {
    co_await socket_.async_connect(to, asio::use_awaitable);
    socket_.set_option(tcp::no_delay(true));
  }
  asio::awaitable<void> send(std::span<const uint8_t> data) {
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  asio::awaitable<std::span<uint8_t>> receive() {
    size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::use_awaitable);
    co_return std::span<uint8_t>(in_.data(), n);
  }

 private:
  static constexpr size_t RECEIVE_BUFFER = 256 * 1024;
  tcp::socket socket_;
  Bytes in_;
};

// The load client of an ee secret: the signed hello and the server's answer when it connects,
// then every packet in application-data records of at most 16 KiB, as Telegram apps send them.
class FakeTlsLink {
 public:
  explicit FakeTlsLink(asio::io_context& io) : socket_(io), in_(RECEIVE_BUFFER) {}

  asio::awaitable<void> connect(tcp::endpoint to) {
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
    if (answer.size() != *testing::server_answer_length(answer) || !testing::check_server_answer(SECRET, hello, answer))
      throw std::runtime_error("the proxy's fake-TLS answer does not check out");
  }
  asio::awaitable<void> send(std::span<const uint8_t> data) {
    out_.clear();
    while (!data.empty()) {
      const size_t n = std::min(data.size(), TLS_RECORD);
      out_.insert(out_.end(), {0x17, 0x03, 0x03, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
      out_.insert(out_.end(), data.begin(), data.begin() + static_cast<long>(n));
      data = data.subspan(n);
    }
    co_await asio::async_write(socket_, asio::buffer(out_), asio::use_awaitable);
  }
  asio::awaitable<std::span<uint8_t>> receive() {
    payload_.clear();
    while (payload_.empty()) {
      size_t n = co_await socket_.async_read_some(asio::buffer(in_), asio::use_awaitable);
      records_.feed(std::span(in_.data(), n), payload_);
      if (!records_.other_types().empty()) throw std::runtime_error("the proxy sent a record other than data");
    }
    co_return std::span<uint8_t>(payload_);
  }

 private:
  static constexpr size_t RECEIVE_BUFFER = 256 * 1024;
  tcp::socket socket_;
  Bytes in_;
  Bytes out_;
  Bytes payload_;
  testing::TlsRecordReader records_;
};

// A masking WebSocket client over TLS to the fake gateway, verifying it against the test CA.
class WsLink {
 public:
  WsLink(asio::io_context& io, asio::ssl::context& tls) : stream_(io, tls) {}

  asio::awaitable<void> connect() {
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.set_verify_callback(asio::ssl::host_name_verification(GATEWAY_NAME));
    SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(GATEWAY_NAME));
    co_await stream_.next_layer().async_connect({asio::ip::make_address(testing::GATEWAY_ADDRESS), 443},
                                                asio::use_awaitable);
    stream_.next_layer().set_option(tcp::no_delay(true));
    co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    std::string request = std::string("GET /apiws HTTP/1.1\r\nHost: ") + GATEWAY_NAME +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Protocol: binary\r\n\r\n";
    co_await asio::async_write(stream_, asio::buffer(request), asio::use_awaitable);
    std::string head;
    size_t n = co_await asio::async_read_until(stream_, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("gateway refused the upgrade: " + head);
    in_.assign(head.begin() + static_cast<long>(n), head.end());
    end_ = in_.size();
  }

  std::string cipher_name() { return SSL_get_cipher_name(stream_.native_handle()); }

  asio::awaitable<void> send(std::span<const uint8_t> payload) {
    out_.clear();
    out_.push_back(0x82);
    if (payload.size() < 126) {
      out_.push_back(static_cast<uint8_t>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
      out_.insert(out_.end(), {0xFE, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())});
    } else {
      out_.push_back(0xFF);
      for (int shift = 56; shift >= 0; shift -= 8)
        out_.push_back(static_cast<uint8_t>(uint64_t{payload.size()} >> shift));
    }
    std::array<uint8_t, 4> mask{};
    RAND_bytes(mask.data(), 4);
    out_.insert(out_.end(), mask.begin(), mask.end());
    size_t at = out_.size();
    out_.insert(out_.end(), payload.begin(), payload.end());
    uint64_t wide = 0;
    for (int i = 0; i < 8; ++i) wide |= uint64_t{mask[static_cast<size_t>(i % 4)]} << (8 * i);
    size_t i = 0;
    for (; i + 8 <= payload.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, out_.data() + at + i, 8);
      word ^= wide;
      std::memcpy(out_.data() + at + i, &word, 8);
    }
    for (; i < payload.size(); ++i) out_[at + i] ^= mask[i % 4];
    co_await asio::async_write(stream_, asio::buffer(out_), asio::use_awaitable);
  }

  asio::awaitable<std::span<uint8_t>> receive() {
    begin_ += handed_out_;
    handed_out_ = 0;
    for (;;) {
      co_await need(2);
      size_t len = in_[begin_ + 1] & 0x7F;
      size_t header = 2;
      if (len >= 126) {
        header = len == 126 ? 4 : 10;
        co_await need(header);
        len = 0;
        for (size_t i = 2; i < header; ++i) len = len << 8 | in_[begin_ + i];
      }
      co_await need(header + len);
      uint8_t opcode = in_[begin_] & 0x0F;
      if (opcode == 0x8) throw std::runtime_error("gateway sent a close frame");
      begin_ += header;
      if (opcode != 0x2) {
        begin_ += len;
        continue;
      }
      handed_out_ = len;
      co_return std::span<uint8_t>(in_.data() + begin_, len);
    }
  }

 private:
  static constexpr size_t READ_CHUNK = 256 * 1024;

  asio::awaitable<void> need(size_t n) {
    while (end_ - begin_ < n) {
      if (in_.size() - begin_ < std::max(n, READ_CHUNK)) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        in_.resize(std::max({in_.size(), n, READ_CHUNK}));
      }
      end_ += co_await stream_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_), asio::use_awaitable);
    }
  }

  asio::ssl::stream<tcp::socket> stream_;
  Bytes out_;
  Bytes in_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t handed_out_ = 0;
};

template <typename Link>
asio::awaitable<void> send_packets(Link& link, Obfuscation& cipher, const Bytes& packet, size_t count) {
  Bytes buffer(packet.size());
  for (size_t i = 0; i < count; ++i) {
    std::copy(packet.begin(), packet.end(), buffer.begin());
    cipher.encrypt(buffer);
    co_await link.send(buffer);
  }
}

// Reads and checks the echo of `count` packets.
template <typename Link>
asio::awaitable<void> receive_echo(Link& link, Obfuscation& cipher, const Bytes& packet, size_t count) {
  const uint64_t expected = uint64_t{count} * packet.size();
  uint64_t got = 0;
  while (got < expected) {
    auto data = co_await link.receive();
    if (data.empty()) throw std::runtime_error("the echo ended after " + std::to_string(got) + " bytes");
    if (data.size() > expected - got) throw std::runtime_error("more echo than was sent");
    cipher.decrypt(data);
    if (!matches_repeated(packet, data, got))
      throw std::runtime_error("the echo differs from what was sent, at byte " + std::to_string(got));
    got += data.size();
  }
}

// Opens the stream with the init, echoes one packet (the route is open and warm), then sends
// `count` packets while reading their echo; `meter` covers only that last stretch.
template <typename Link>
asio::awaitable<void> bulk_transfer(Link& link, Obfuscation& cipher, const Bytes& packet, size_t count, Meter& meter) {
  co_await link.send(cipher.init());
  co_await send_packets(link, cipher, packet, 1);
  co_await receive_echo(link, cipher, packet, 1);
  meter.start();
  co_await (send_packets(link, cipher, packet, count) && receive_echo(link, cipher, packet, count));
  meter.stop();
}

// Runs a client coroutine to its end on a loop of its own in this thread.
void run_client(asio::io_context& io, asio::awaitable<void> body, std::chrono::seconds limit) {
  auto done = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(limit);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the client did not finish within " + std::to_string(limit.count()) + " s");
  done.get();
}

constexpr auto BULK_LIMIT = std::chrono::seconds(300);

// One bulk session from the load client to the proxy; the meter reads the proxy's CPU time.
// `Link` is TcpLink for a dd proxy, FakeTlsLink (hello first, records after) for an ee one.
template <typename Link>
Meter bulk_through(const ProxyProcess& proxy, const Bytes& packet, size_t count) {
  Meter meter([pid = proxy.pid()] { return process_cpu_seconds(pid); });
  asio::io_context io;
  Link link(io);
  ClientObfuscation cipher;
  run_client(
      io,
      [&]() -> asio::awaitable<void> {
        co_await link.connect(proxy.endpoint());
        co_await bulk_transfer(link, cipher, packet, count, meter);
      }(),
      BULK_LIMIT);
  return meter;
}

// The same load spoken straight to the gateway: TLS, WebSocket and relay init done here.
Meter bulk_direct(const Bytes& packet, size_t count, std::string* cipher_name) {
  Meter meter([] { return thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID); });
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  WsLink link(io, tls);
  RelayObfuscation cipher;
  run_client(
      io,
      [&]() -> asio::awaitable<void> {
        co_await link.connect();
        if (cipher_name) *cipher_name = link.cipher_name();
        co_await bulk_transfer(link, cipher, packet, count, meter);
      }(),
      BULK_LIMIT);
  return meter;
}

// Checks what the gateway saw of session `id`: every packet, one per message, nothing amiss.
void check_gateway_session(const FakeGateway& gateway, size_t id, size_t packets) {
  if (!gateway.wait_for_packets(id, packets, std::chrono::seconds(10)))
    throw std::runtime_error("the gateway did not see all packets of session " + std::to_string(id));
  auto session = gateway.session(id);
  if (!session.violations.empty())
    throw std::runtime_error("gateway session " + std::to_string(id) + ": " + session.violations.front());
}

// ---------------------------------------------------------------------------------------------
// The floor: a relay without crypto, and the crypto without a relay

void set_relay_socket_options(tcp::socket& socket) {
  socket.set_option(tcp::no_delay(true));
  socket.set_option(asio::socket_base::receive_buffer_size(PROXY_SOCKET_BUFFER));
  socket.set_option(asio::socket_base::send_buffer_size(PROXY_SOCKET_BUFFER));
}

// Moves bytes between two TCP connections on one thread of its own, in the proxy's pattern
// (read up to 64 KiB, write it all, both directions at once), with no crypto and no framing.
// Serves connections one after another until destroyed; its thread's CPU time is the figure.
class PlainRelay {
 public:
  PlainRelay(tcp::endpoint upstream, const CpuPlan& cpus)
      : upstream_(upstream), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this, cpus] {
      pin_this_thread(cpus, cpus.relay);
      io_.run();
    });
    if (pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0) throw std::runtime_error("no thread clock");
  }
  ~PlainRelay() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
    });
    thread_.join();
  }
  PlainRelay(const PlainRelay&) = delete;
  PlainRelay& operator=(const PlainRelay&) = delete;

  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }
  double cpu_seconds() const { return thread_cpu_seconds(clock_); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, relay(std::move(client)), asio::detached);
    }
  }

  asio::awaitable<void> relay(tcp::socket client) {
    tcp::socket upstream(io_);
    try {
      co_await upstream.async_connect(upstream_, asio::use_awaitable);
      set_relay_socket_options(client);
      set_relay_socket_options(upstream);
      co_await (pump(client, upstream) || pump(upstream, client));
    } catch (const std::exception&) {
      // The benchmark's client notices a broken relay as a short echo.
    }
  }

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    Bytes buffer(RELAY_CHUNK);
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
    }
  }

  tcp::endpoint upstream_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  uint16_t port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
  clockid_t clock_{};
};

// The load client through the plain relay to the gateway's plain TCP form; the relay init is the
// DC kind (the relay has no secret to strip), the packets and their sizes are the same.
Meter bulk_through_plain_relay(const Bytes& packet, size_t count, const CpuPlan& cpus) {
  auto gateway = FakeGateway::tcp("127.0.0.1", 0);
  gateway->set_record_plaintext(false);
  PlainRelay relay({asio::ip::address_v4::loopback(), gateway->port()}, cpus);
  Meter meter([&] { return relay.cpu_seconds(); });
  asio::io_context io;
  TcpLink link(io);
  RelayObfuscation cipher;
  run_client(
      io,
      [&]() -> asio::awaitable<void> {
        co_await link.connect(relay.endpoint());
        co_await bulk_transfer(link, cipher, packet, count, meter);
      }(),
      BULK_LIMIT);
  check_gateway_session(*gateway, 0, count + 1);
  return meter;
}

class CipherContext {
 public:
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  }
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// One TLS 1.3 record's AEAD work with TLS_AES_256_GCM_SHA384 (what the gateway negotiates, see
// the throughput line): a fresh nonce, the 5-byte header as additional data, the payload in
// place, the 16-byte tag made or checked.
void seal_record(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<uint8_t> record, uint64_t sequence,
                 std::span<uint8_t, 16> tag) {
  static constexpr std::array<uint8_t, 5> HEADER{0x17, 0x03, 0x03, 0x40, 0x11};
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[static_cast<size_t>(11 - i)] = static_cast<uint8_t>(sequence >> (8 * i));
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, HEADER.data(), HEADER.size()) == 1 &&
            EVP_CipherUpdate(ctx, record.data(), &n, record.data(), static_cast<int>(record.size())) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, record.data() + record.size(), &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  if (!ok) throw std::runtime_error("AES-GCM record failed");
}

// CPU seconds of the per-byte crypto a WebSocket session does for `bytes` in each direction:
// up, the client cipher's decryption, the relay cipher's encryption, the splitter's decryption
// and TLS record encryption; down, TLS record decryption and the two AES-CTR passes. The down
// direction opens the very records the up direction sealed, so every tag is checked for real.
double crypto_floor_seconds(uint64_t bytes) {
  constexpr size_t RECORDS = RELAY_CHUNK / TLS_RECORD;
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  RAND_bytes(key.data(), key.size());
  RAND_bytes(iv.data(), iv.size());
  std::vector<std::unique_ptr<Keystream>> ctr;
  for (int i = 0; i < 5; ++i) ctr.push_back(std::make_unique<Keystream>(key.data(), iv.data()));
  CipherContext seal;
  CipherContext open;
  if (EVP_EncryptInit_ex(seal.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(open.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1)
    throw std::runtime_error("AES-GCM set-up failed");
  Bytes chunk(RELAY_CHUNK, 0x5a);
  std::array<std::array<uint8_t, 16>, RECORDS> tags{};
  uint64_t sequence = 0;

  double start = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (uint64_t done = 0; done < bytes; done += RELAY_CHUNK, sequence += RECORDS) {
    ctr[0]->apply(chunk);
    ctr[1]->apply(chunk);
    ctr[2]->apply(chunk);
    std::span<uint8_t> whole(chunk);
    for (size_t r = 0; r < RECORDS; ++r)
      seal_record(seal.get(), true, whole.subspan(r * TLS_RECORD, TLS_RECORD), sequence + r, tags[r]);
    for (size_t r = 0; r < RECORDS; ++r)
      seal_record(open.get(), false, whole.subspan(r * TLS_RECORD, TLS_RECORD), sequence + r, tags[r]);
    ctr[3]->apply(chunk);
    ctr[4]->apply(chunk);
  }
  return thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
}

// ---------------------------------------------------------------------------------------------
// Many small sessions

struct SmallSession {
  explicit SmallSession(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  ClientObfuscation cipher;
  double setup_seconds = 0;
};

// What became of a batch of session tasks. Shared with the tasks, so a task still pending when
// its batch gave up on it finds its tally alive.
struct Tally {
  size_t finished = 0;
  size_t failed = 0;
  std::string first_error;
  void fail(std::string what) {
    if (failed++ == 0) first_error = std::move(what);
  }
};

// Runs the loop until the batch's tasks are done (nothing else keeps it busy: idle sessions
// have no pending operation) or `limit` has passed; unfinished tasks count as failures.
void run_batch(asio::io_context& io, Tally& tally, size_t tasks, std::chrono::seconds limit, Tally& outcome) {
  io.restart();
  io.run_for(limit);
  outcome.failed += tally.failed;
  if (outcome.first_error.empty()) outcome.first_error = tally.first_error;
  if (tally.finished < tasks)
    outcome.fail(std::to_string(tasks - tally.finished) + " sessions unfinished after " +
                 std::to_string(limit.count()) + " s");
}

asio::awaitable<void> echo_small(SmallSession& session, size_t index) {
  Bytes packet = make_packet(SMALL_PAYLOAD, static_cast<uint32_t>(index));
  Bytes wire = packet;
  session.cipher.encrypt(wire);
  co_await asio::async_write(session.socket, asio::buffer(wire), asio::use_awaitable);
  Bytes echo(packet.size());
  co_await asio::async_read(session.socket, asio::buffer(echo), asio::use_awaitable);
  session.cipher.decrypt(echo);
  if (echo != packet) throw std::runtime_error("the echo differs from the packet");
}

// Opens `count` more sessions through the proxy, OPENING_AT_ONCE at a time; each sends its init
// and, with `echo`, one small packet whose echo it checks. The sessions stay open.
void open_sessions(asio::io_context& io, tcp::endpoint proxy, std::vector<std::unique_ptr<SmallSession>>& sessions,
                   size_t count, bool echo, std::chrono::seconds limit, Tally& outcome) {
  const size_t first = sessions.size();
  for (size_t i = 0; i < count; ++i) sessions.push_back(std::make_unique<SmallSession>(io));
  auto tally = std::make_shared<Tally>();
  auto next = std::make_shared<size_t>(first);
  const size_t end = first + count;
  for (size_t w = 0; w < std::min(count, OPENING_AT_ONCE); ++w) {
    asio::co_spawn(
        io,
        [&sessions, tally, next, end, proxy, echo]() -> asio::awaitable<void> {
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
              tally->fail("session " + std::to_string(i) + ": " + e.what());
            }
            session.setup_seconds = seconds_since(started);
            ++tally->finished;
          }
        },
        asio::detached);
  }
  run_batch(io, *tally, count, limit, outcome);
}

// Sends one small packet on each open session and checks every echo, all at once.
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

// ---------------------------------------------------------------------------------------------
// Modes

struct Options {
  std::string mode;
  uint64_t mib = 256;
  size_t sessions = 0;
  int rounds = 3;
  std::string binary = CORVANE_PROXY_BINARY;
  std::vector<std::string> wrap;
};

std::unique_ptr<ProxyProcess> start_proxy(const Options& options, int pool_size = 0,
                                          const std::vector<std::string>& extra_args = {}) {
  auto proxy = std::make_unique<ProxyProcess>(options.binary, options.wrap, pool_size, extra_args);
  proxy->wait_for_banner(std::chrono::seconds(options.wrap.empty() ? 10 : 60));
  return proxy;
}

size_t packets_for(uint64_t mib) {
  return std::max<size_t>(1, static_cast<size_t>((mib << 20) / (4 + BULK_PAYLOAD)));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// "1.250,1.299,1.247": each round's ratio, for the summary line.
std::string ratio_list(const std::vector<double>& ratios) {
  std::string list;
  for (double r : ratios) {
    if (!list.empty()) list += ',';
    list += std::to_string(r).substr(0, 5);
  }
  return list;
}

// Rounds of the three measurements back to back, so a change of load on the machine (which in a
// VM inflates CPU time too) touches the proxy and its floor alike; the figures are medians over
// rounds, the ratio the median of the rounds' ratios.
int run_cost(const Options& options) {
  const CpuPlan cpus = plan_cpus();
  pin_this_thread(cpus, cpus.relay);
  auto proxy = start_proxy(options);
  pin_this_thread(cpus, cpus.load);
  FakeGateway gateway;
  gateway.set_record_plaintext(false);
  const Bytes packet = make_packet(BULK_PAYLOAD, 1);
  const size_t count = packets_for(options.mib);
  const double bytes = static_cast<double>(count * packet.size());
  const double gib = bytes / double(1 << 30);

  std::vector<double> proxy_cpu, relay_cpu, crypto_cpu, ratios, proxy_rate, relay_rate;
  for (int round = 0; round < options.rounds; ++round) {
    size_t id = gateway.connection_count();
    Meter through_proxy = bulk_through<TcpLink>(*proxy, packet, count);
    check_gateway_session(gateway, id, count + 1);
    Meter plain = bulk_through_plain_relay(packet, count, cpus);
    double crypto = 0;
    std::thread([&] {
      pin_this_thread(cpus, cpus.relay);
      crypto = crypto_floor_seconds(uint64_t{count} * packet.size());
    }).join();
    proxy_cpu.push_back(through_proxy.cpu_seconds() / gib);
    relay_cpu.push_back(plain.cpu_seconds() / gib);
    crypto_cpu.push_back(crypto / gib);
    ratios.push_back(through_proxy.cpu_seconds() / (plain.cpu_seconds() + crypto));
    proxy_rate.push_back(bytes / through_proxy.wall_seconds() / 1e6);
    relay_rate.push_back(bytes / plain.wall_seconds() / 1e6);
  }
  std::printf(
      "relay_cost gib_per_round=%.3f rounds=%d pinned=%d proxy_s_per_gib=%.3f plain_relay_s_per_gib=%.3f "
      "crypto_s_per_gib=%.3f floor_s_per_gib=%.3f ratio=%.3f ratios=%s proxy_mb_s=%.1f plain_relay_mb_s=%.1f\n",
      gib, options.rounds, cpus.pinned ? 1 : 0, median(proxy_cpu), median(relay_cpu), median(crypto_cpu),
      median(relay_cpu) + median(crypto_cpu), median(ratios), ratio_list(ratios).c_str(), median(proxy_rate),
      median(relay_rate));
  return 0;
}

// The same session through two proxies, a dd one and a fake-TLS one, alternating within each
// round; the figure is the median of the rounds' ratios of their CPU times.
int run_fake_tls_cost(const Options& options) {
  const CpuPlan cpus = plan_cpus();
  pin_this_thread(cpus, cpus.relay);
  auto dd_proxy = start_proxy(options);
  auto ee_proxy = start_proxy(options, 0, {"--fake-tls-domain", FAKE_TLS_DOMAIN});
  pin_this_thread(cpus, cpus.load);
  FakeGateway gateway;
  gateway.set_record_plaintext(false);
  const Bytes packet = make_packet(BULK_PAYLOAD, 4);
  const size_t count = packets_for(options.mib);
  const double bytes = static_cast<double>(count * packet.size());
  const double gib = bytes / double(1 << 30);

  std::vector<double> dd_cpu, ee_cpu, ratios, dd_rate, ee_rate;
  for (int round = 0; round < options.rounds; ++round) {
    size_t id = gateway.connection_count();
    Meter dd = bulk_through<TcpLink>(*dd_proxy, packet, count);
    check_gateway_session(gateway, id, count + 1);
    Meter ee = bulk_through<FakeTlsLink>(*ee_proxy, packet, count);
    check_gateway_session(gateway, id + 1, count + 1);
    dd_cpu.push_back(dd.cpu_seconds() / gib);
    ee_cpu.push_back(ee.cpu_seconds() / gib);
    ratios.push_back(ee.cpu_seconds() / dd.cpu_seconds());
    dd_rate.push_back(bytes / dd.wall_seconds() / 1e6);
    ee_rate.push_back(bytes / ee.wall_seconds() / 1e6);
  }
  std::printf(
      "relay_fake_tls_cost gib_per_round=%.3f rounds=%d pinned=%d dd_s_per_gib=%.3f ee_s_per_gib=%.3f ratio=%.3f "
      "ratios=%s dd_mb_s=%.1f ee_mb_s=%.1f\n",
      gib, options.rounds, cpus.pinned ? 1 : 0, median(dd_cpu), median(ee_cpu), median(ratios),
      ratio_list(ratios).c_str(), median(dd_rate), median(ee_rate));
  return 0;
}

int run_throughput(const Options& options) {
  FakeGateway gateway;
  gateway.set_record_plaintext(false);
  auto proxy = start_proxy(options);
  const Bytes packet = make_packet(BULK_PAYLOAD, 2);
  const size_t count = packets_for(options.mib);
  const double bytes = static_cast<double>(count * packet.size());

  // Alternating rounds, so a change of load on the machine touches both sides alike.
  std::vector<double> direct_rates;
  std::vector<double> proxy_rates;
  std::string cipher;
  for (int round = 0; round < options.rounds; ++round) {
    size_t id = gateway.connection_count();
    direct_rates.push_back(bytes / bulk_direct(packet, count, &cipher).wall_seconds() / 1e6);
    check_gateway_session(gateway, id, count + 1);
    proxy_rates.push_back(bytes / bulk_through<TcpLink>(*proxy, packet, count).wall_seconds() / 1e6);
    check_gateway_session(gateway, id + 1, count + 1);
  }
  double direct = median(direct_rates);
  double through = median(proxy_rates);
  std::printf("relay_throughput mib=%.0f rounds=%d proxy_mb_s=%.1f direct_mb_s=%.1f ratio=%.3f tls=%s\n",
              bytes / (1 << 20), options.rounds, through, direct, through / direct, cipher.c_str());
  return 0;
}

int run_idle_memory(const Options& options) {
  const size_t count = options.sessions ? options.sessions : 1000;
  raise_fd_limit(4 * count + 1024);
  FakeGateway gateway;
  auto proxy = start_proxy(options);
  asio::io_context io;
  std::vector<std::unique_ptr<SmallSession>> sessions;
  Tally outcome;

  // A few sessions opened and closed first, so one-time costs (the trust store, the first
  // buffers) are in the baseline rather than spread over the sessions.
  constexpr size_t WARM_UP = 4;
  open_sessions(io, proxy->endpoint(), sessions, WARM_UP, true, std::chrono::seconds(30), outcome);
  sessions.clear();
  for (size_t id = 0; id < WARM_UP; ++id) {
    if (!gateway.wait_for_end(id, std::chrono::seconds(10))) throw std::runtime_error("warm-up session still open");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = rss_kib(proxy->pid());

  open_sessions(io, proxy->endpoint(), sessions, count, false, std::chrono::seconds(120), outcome);
  if (!gateway.wait_for_sessions(WARM_UP + count, std::chrono::seconds(60)))
    throw std::runtime_error("not every relay init reached the gateway");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long idle = rss_kib(proxy->pid());

  // Context: the same sessions after each has carried one packet there and back.
  echo_on_all(io, sessions, std::chrono::seconds(60), outcome);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long after_echo = rss_kib(proxy->pid());

  std::printf(
      "relay_idle_memory sessions=%zu errors=%zu rss_before_kib=%ld rss_idle_kib=%ld per_session_kib=%.2f "
      "rss_after_echo_kib=%ld per_session_after_echo_kib=%.2f\n",
      count, outcome.failed, before, idle, static_cast<double>(idle - before) / static_cast<double>(count), after_echo,
      static_cast<double>(after_echo - before) / static_cast<double>(count));
  if (outcome.failed) std::fprintf(stderr, "relay_idle_memory: %s\n", outcome.first_error.c_str());
  sessions.clear();
  return outcome.failed ? 1 : 0;
}

int run_concurrent(const Options& options) {
  const size_t requested = options.sessions ? options.sessions : 10000;
  // Per session, this process holds the client's socket and the gateway's; the proxy the other
  // two ends. Some room is left for the listeners, logs and the loader's files.
  constexpr rlim_t SPARE_FDS = 64;
  rlim_t limit = raise_fd_limit(2 * requested + SPARE_FDS);
  size_t count = requested;
  if (limit < 2 * requested + SPARE_FDS) {
    count = static_cast<size_t>((limit - SPARE_FDS) / 2);
    std::fprintf(stderr, "relay_concurrent: open-file limit %llu fits %zu sessions, not %zu\n",
                 static_cast<unsigned long long>(limit), count, requested);
  }
  FakeGateway gateway;
  gateway.set_record_plaintext(false);
  auto proxy = start_proxy(options);
  long before = rss_kib(proxy->pid());
  asio::io_context io;
  std::vector<std::unique_ptr<SmallSession>> sessions;
  Tally outcome;

  auto started = Clock::now();
  open_sessions(io, proxy->endpoint(), sessions, count, true, std::chrono::seconds(600), outcome);
  double seconds = seconds_since(started);
  if (sessions.empty()) throw std::runtime_error("no session fits the open-file limit");
  std::vector<double> setup;
  for (const auto& s : sessions) setup.push_back(s->setup_seconds * 1e3);
  std::sort(setup.begin(), setup.end());
  long held = rss_kib(proxy->pid());
  size_t gateway_sessions = gateway.connection_count();

  // All of them at once, once more: every session is still open and still relays.
  auto again = Clock::now();
  echo_on_all(io, sessions, std::chrono::seconds(120), outcome);
  double again_seconds = seconds_since(again);

  std::printf(
      "relay_concurrent requested=%zu sessions=%zu errors=%zu seconds=%.2f sessions_per_s=%.0f setup_p50_ms=%.1f "
      "setup_p99_ms=%.1f setup_max_ms=%.1f echo_all_again_s=%.2f gateway_connections=%zu proxy_rss_before_mib=%.1f "
      "proxy_rss_held_mib=%.1f fd_limit=%llu\n",
      requested, count, outcome.failed, seconds, static_cast<double>(count) / seconds, setup[setup.size() / 2],
      setup[setup.size() * 99 / 100], setup.back(), again_seconds, gateway_sessions, before / 1024.0, held / 1024.0,
      static_cast<unsigned long long>(limit));
  if (outcome.failed)
    std::fprintf(stderr, "relay_concurrent: %s\n%s", outcome.first_error.c_str(), proxy->tail().c_str());
  sessions.clear();
  return outcome.failed || count < requested ? 1 : 0;
}

// How long one session waits from sending its init until the gateway holds its relay init: what
// the proxy adds to a session's start. Through the warm proxy the relay init goes out on a pooled
// connection; through the cold one the proxy first connects, shakes hands and upgrades.
struct StartTimes {
  std::vector<double> warm_ms;
  std::vector<double> cold_ms;
};

double session_start_ms(const ProxyProcess& proxy, const FakeGateway& gateway, size_t index, size_t& relay_inits) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(proxy.endpoint());
  socket.set_option(tcp::no_delay(true));
  ClientObfuscation cipher;
  auto sent = Clock::now();
  asio::write(socket, asio::buffer(cipher.init().data(), cipher.init().size()));
  if (!gateway.wait_for_sessions(relay_inits + 1, std::chrono::seconds(10)))
    throw std::runtime_error("session " + std::to_string(index) + ": no relay init at the gateway");
  ++relay_inits;
  // The newest relay init is this session's: sessions run one at a time.
  auto sessions = gateway.relay_sessions();
  auto newest = std::max_element(sessions.begin(), sessions.end(),
                                 [](const auto& a, const auto& b) { return a.init_at < b.init_at; });
  double ms = std::chrono::duration<double, std::milli>(newest->init_at - sent).count();

  // The route must also carry data, or a fast start means nothing.
  Bytes packet = make_packet(SMALL_PAYLOAD, static_cast<uint32_t>(index));
  Bytes wire = packet;
  cipher.encrypt(wire);
  asio::write(socket, asio::buffer(wire));
  Bytes echo(packet.size());
  asio::read(socket, asio::buffer(echo));
  cipher.decrypt(echo);
  if (echo != packet) throw std::runtime_error("session " + std::to_string(index) + ": the echo differs");
  if (!newest->violations.empty()) throw std::runtime_error("gateway: " + newest->violations.front());
  return ms;
}

int run_pool_start(const Options& options) {
  const size_t count = options.sessions ? options.sessions : 200;
  FakeGateway gateway;
  auto warm = start_proxy(options, 4);
  auto cold = start_proxy(options, 0);
  // The warm proxy's warm-up: 4 connections for each of DC 2 and DC 4, media and not.
  size_t requests = 16;
  if (!gateway.wait_for_requests(requests, std::chrono::seconds(10)))
    throw std::runtime_error("the warm proxy did not fill its pool\n" + warm->tail());

  StartTimes times;
  size_t relay_inits = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool pooled = i % 2 == 0;
    double ms = session_start_ms(pooled ? *warm : *cold, gateway, i, relay_inits);
    (pooled ? times.warm_ms : times.cold_ms).push_back(ms);
    // A pooled session makes its proxy open one connection to top the pool up, a cold session
    // opened its own: either way one more upgrade request, awaited so that the next session
    // meets a quiet proxy and a full pool.
    if (!gateway.wait_for_requests(++requests, std::chrono::seconds(10)))
      throw std::runtime_error("session " + std::to_string(i) + ": no refill or connect at the gateway");
  }
  auto max_of = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf(
      "relay_pool_start sessions=%zu warm_median_ms=%.3f warm_max_ms=%.3f cold_median_ms=%.3f cold_max_ms=%.3f\n",
      count, median(times.warm_ms), max_of(times.warm_ms), median(times.cold_ms), max_of(times.cold_ms));
  return 0;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.mode = argv[1];
  if (options.mode != "cost" && options.mode != "throughput" && options.mode != "idle_memory" &&
      options.mode != "concurrent" && options.mode != "pool_start" && options.mode != "fake_tls_cost")
    return std::nullopt;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (arg == "--mib") {
      options.mib = std::stoull(value);
    } else if (arg == "--sessions") {
      options.sessions = std::stoul(value);
    } else if (arg == "--rounds") {
      options.rounds = std::max(1, std::stoi(value));
    } else if (arg == "--binary") {
      options.binary = value;
    } else if (arg == "--wrap") {
      options.wrap = split_words(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  std::optional<Options> options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception&) {
  }
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s cost|throughput|idle_memory|concurrent|pool_start|fake_tls_cost [--mib N]\n"
                 "       [--rounds R] [--sessions N] [--binary PATH] [--wrap \"CMD ARGS\"]\n",
                 argv[0]);
    return 2;
  }
  // The proxy must never start on the host's network.
  const char* world = std::getenv("CORVANE_IN_TEST_WORLD");
  if (!world || std::string_view(world) != "1") {
    std::fprintf(stderr, "%s: run me inside scripts/netns-run\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (options->mode == "cost") return run_cost(*options);
    if (options->mode == "throughput") return run_throughput(*options);
    if (options->mode == "fake_tls_cost") return run_fake_tls_cost(*options);
    if (options->mode == "idle_memory") return run_idle_memory(*options);
    if (options->mode == "pool_start") return run_pool_start(*options);
    return run_concurrent(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_bench %s: %s\n", options->mode.c_str(), e.what());
    return 1;
  }
}
