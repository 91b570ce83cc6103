#include "base/net.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>

namespace corvane {

using namespace asio::experimental::awaitable_operators;

void set_sock_opts(tcp::socket& socket, int buffer_size) {
  if (!socket.is_open()) return;
  asio::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::receive_buffer_size(buffer_size), ec);
  if (ec) return;
  socket.set_option(asio::socket_base::send_buffer_size(buffer_size), ec);
}

void set_upstream_sock_opts(tcp::socket& socket, int buffer_size) {
  if (!socket.is_open()) return;
  asio::error_code ec;
  // Sizes up to the default are left to the kernel's autotuning.
  if (buffer_size > UPSTREAM_BUFFER_FLOOR)
    set_sock_opts(socket, buffer_size);
  else
    socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  using seconds = std::chrono::seconds;
  using milliseconds = std::chrono::milliseconds;
  const int fd = socket.native_handle();
  const auto set_int = [fd](int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof value);
  };
  set_int(IPPROTO_TCP, TCP_KEEPIDLE,
          static_cast<int>(std::chrono::duration_cast<seconds>(UPSTREAM_KEEPALIVE_IDLE).count()));
  set_int(IPPROTO_TCP, TCP_KEEPINTVL,
          static_cast<int>(std::chrono::duration_cast<seconds>(UPSTREAM_KEEPALIVE_INTERVAL).count()));
  set_int(IPPROTO_TCP, TCP_KEEPCNT, UPSTREAM_KEEPALIVE_PROBES);
  set_int(IPPROTO_TCP, TCP_USER_TIMEOUT,
          static_cast<int>(std::chrono::duration_cast<milliseconds>(UPSTREAM_USER_TIMEOUT).count()));
}

std::string peer_label(const tcp::socket& socket) {
  asio::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

asio::awaitable<void> Event::wait() {
  while (!set_) {
    auto [ec] = co_await timer_.async_wait(use_tuple);
    if (!set_ && ec == asio::error::operation_aborted) {
      // Woken by a cancellation of the waiting task, not by set().
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(ec);
    }
  }
}

struct TaskGroup::Tasks {
  explicit Tasks(const asio::any_io_executor& ex) : executor(ex) {}

  asio::any_io_executor executor;
  uint64_t next_id = 0;
  std::map<uint64_t, std::unique_ptr<asio::cancellation_signal>> running;
  std::shared_ptr<Event> empty;
};

TaskGroup::TaskGroup(const asio::any_io_executor& executor) : tasks_(std::make_shared<Tasks>(executor)) {}

TaskGroup::~TaskGroup() {
  cancel_all();
}

void TaskGroup::spawn(asio::awaitable<void> task) {
  const uint64_t id = tasks_->next_id++;
  auto& signal = tasks_->running[id] = std::make_unique<asio::cancellation_signal>();
  // The completion keeps the record alive, and with it the signal the task's slot is bound to,
  // however long the task outlives the group.
  asio::co_spawn(tasks_->executor, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [tasks = tasks_, id](std::exception_ptr) {
                   // Drop the signal only after its slot has been released by the finished task.
                   asio::post(tasks->executor, [tasks, id] {
                     tasks->running.erase(id);
                     if (tasks->running.empty() && tasks->empty) tasks->empty->set();
                   });
                 }));
}

void TaskGroup::cancel_all() {
  for (auto& [id, signal] : tasks_->running) signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskGroup::wait_empty() {
  auto tasks = tasks_;
  while (!tasks->running.empty()) {
    tasks->empty = std::make_shared<Event>(tasks->executor);
    auto event = tasks->empty;
    co_await event->wait();
  }
}

size_t TaskGroup::size() const {
  return tasks_->running.size();
}

}  // namespace corvane
