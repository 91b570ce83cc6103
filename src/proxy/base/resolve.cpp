#include "base/resolve.hpp"

#include <ares.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/net.hpp"

namespace corvane {

namespace {

std::mutex config_file_mutex;
std::string config_file;

std::string resolver_config_file() {
  std::lock_guard lock(config_file_mutex);
  return config_file;
}

void init_library() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS)
    throw std::system_error(asio::error::host_not_found_try_again,
                            std::string("cannot start the name resolver: ") + ares_strerror(status));
}

// The failure a c-ares status stands for: the name has no address, or the lookup could not tell.
std::error_code failure_code(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return asio::error::host_not_found;
    default:
      return asio::error::host_not_found_try_again;
  }
}

std::vector<tcp::endpoint> endpoints_of(const ares_addrinfo* info, uint16_t port) {
  std::vector<tcp::endpoint> out;
  for (const ares_addrinfo_node* node = info ? info->nodes : nullptr; node; node = node->ai_next) {
    if (node->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (node->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
    }
  }
  return out;
}

// One query on a channel of its own, driven by the loop: c-ares tells which of its sockets it
// wants to read or write (the state callback) and when its next retry is due (ares_timeout);
// readiness waits and a timer hand both back to ares_process_fd. Owned by the waiting task; the
// loop's handlers hold only weak references, so destroying it, which cancels the query and
// closes its sockets, is safe at any point the loop is not inside one of its calls.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  explicit Lookup(const asio::any_io_executor& executor)
      : executor_(executor), retry_(executor), answered_(executor, asio::steady_timer::time_point::max()) {}

  ~Lookup() {
    // Calls back with ARES_EDESTRUCTION and closes every socket, telling the state callback first.
    destroying_ = true;
    if (channel_) ares_destroy(channel_);
  }

  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  void start(const std::string& host, uint16_t port) {
    init_library();
    ares_options options{};
    options.sock_state_cb = &Lookup::on_socket_state;
    options.sock_state_cb_data = this;
    int mask = ARES_OPT_SOCK_STATE_CB;
    const std::string file = resolver_config_file();
    if (!file.empty()) {
      options.resolvconf_path = const_cast<char*>(file.c_str());
      mask |= ARES_OPT_RESOLVCONF;
    }
    const int status = ares_init_options(&channel_, &options, mask);
    if (status != ARES_SUCCESS) {
      channel_ = nullptr;
      finish(status);
      return;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    port_ = port;
    ares_getaddrinfo(channel_, host.c_str(), std::to_string(port).c_str(), &hints, &Lookup::on_answer, this);
    arm_retry();
  }

  /// Returns once the query has its answer. Cancellation of the calling task ends the wait.
  asio::awaitable<void> wait() {
    if (status_) co_return;
    co_await answered_.async_wait(use_tuple);
    if (!status_) throw std::system_error(asio::error::operation_aborted);
  }

  std::vector<tcp::endpoint> take_result(const std::string& host) {
    if (*status_ != ARES_SUCCESS)
      throw std::system_error(failure_code(*status_), "cannot resolve " + host + ": " + ares_strerror(*status_));
    if (endpoints_.empty())
      throw std::system_error(asio::error::host_not_found, "cannot resolve " + host + ": no address");
    return std::move(endpoints_);
  }

 private:
  struct Watch {
    explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;
    bool writing = false;
  };

  // The query's outcome is known (an answer, or a failure that ends it): ends `wait`.
  void finish(int status) {
    status_ = status;
    answered_.cancel();
  }

  static void on_answer(void* data, int status, int /*timeouts*/, ares_addrinfo* info) {
    auto* self = static_cast<Lookup*>(data);
    if (status == ARES_EDESTRUCTION || self->destroying_) {
      if (info) ares_freeaddrinfo(info);
      return;
    }
    if (status == ARES_SUCCESS) self->endpoints_ = endpoints_of(info, self->port_);
    if (info) ares_freeaddrinfo(info);
    self->finish(status);
  }

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Lookup*>(data);
    auto found = self->watches_.find(fd);
    if (!readable && !writable) {
      // c-ares closes the socket next: the loop must forget it first.
      if (found == self->watches_.end()) return;
      asio::error_code ignored;
      found->second->descriptor.cancel(ignored);
      found->second->descriptor.release();
      self->watches_.erase(found);
      return;
    }
    if (self->destroying_) return;
    if (found == self->watches_.end()) {
      auto watch = std::make_shared<Watch>(self->executor_);
      asio::error_code error;
      watch->descriptor.assign(fd, error);
      if (error) {
        // Not waitable: the query cannot go on, and c-ares would keep the socket until it ends.
        self->finish(ARES_ECONNREFUSED);
        return;
      }
      found = self->watches_.emplace(fd, std::move(watch)).first;
    }
    found->second->want_read = readable != 0;
    found->second->want_write = writable != 0;
    self->arm(found->second);
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->want_read && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [self = weak_from_this(), weak = std::weak_ptr<Watch>(watch)](asio::error_code ec) {
                                     on_ready(self, weak, ec, true);
                                   });
    }
    if (watch->want_write && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [self = weak_from_this(), weak = std::weak_ptr<Watch>(watch)](asio::error_code ec) {
                                     on_ready(self, weak, ec, false);
                                   });
    }
  }

  static void on_ready(const std::weak_ptr<Lookup>& weak_self, const std::weak_ptr<Watch>& weak_watch,
                       asio::error_code ec, bool read) {
    auto self = weak_self.lock();
    auto watch = weak_watch.lock();
    if (!self || !watch || ec == asio::error::operation_aborted) return;
    (read ? watch->reading : watch->writing) = false;
    if (self->status_) return;
    const ares_socket_t fd = watch->descriptor.native_handle();
    ares_process_fd(self->channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    // Still c-ares's socket (the state callback may have dropped it meanwhile): wait again.
    if (watch->descriptor.is_open()) self->arm(watch);
    self->arm_retry();
  }

  // Retries and the query's own time-outs are due at ares_timeout; none once it has answered.
  void arm_retry() {
    if (status_ || !channel_) return;
    timeval next{};
    if (!ares_timeout(channel_, nullptr, &next)) return;
    retry_.expires_after(std::chrono::seconds(next.tv_sec) + std::chrono::microseconds(next.tv_usec));
    retry_.async_wait([self = weak_from_this()](asio::error_code ec) {
      auto lookup = self.lock();
      if (!lookup || ec == asio::error::operation_aborted || lookup->status_) return;
      ares_process_fd(lookup->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      lookup->arm_retry();
    });
  }

  asio::any_io_executor executor_;
  ares_channel channel_ = nullptr;
  asio::steady_timer retry_;
  // Cancelled when the answer is in, which ends `wait`.
  asio::steady_timer answered_;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  uint16_t port_ = 0;
  std::optional<int> status_;
  std::vector<tcp::endpoint> endpoints_;
  bool destroying_ = false;
};

asio::awaitable<std::vector<tcp::endpoint>> look_up(std::string host, uint16_t port) {
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  lookup->start(host, port);
  co_await lookup->wait();
  co_return lookup->take_result(host);
}

}  // namespace

asio::awaitable<std::vector<tcp::endpoint>> resolve(std::string host, uint16_t port,
                                                    std::chrono::steady_clock::duration limit) {
  asio::error_code not_literal;
  const auto address = asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  co_return co_await within(look_up(std::move(host), port), limit);
}

void set_resolver_config_file(std::string path) {
  std::lock_guard lock(config_file_mutex);
  config_file = std::move(path);
}

}  // namespace corvane
