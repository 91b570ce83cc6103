/*
 * Small socket and task helpers. A task group keeps one cancellation signal per running task and
 * uses an event to report when the last one is gone.
 */
#include "proxy/net.hpp"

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

std::string peer_label(const tcp::socket& socket) {
  asio::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  // The peer may already have disconnected, and a label is still needed for the log.
  if (ec) return "?";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

asio::awaitable<void> Event::wait() {
  // The flag decides, not the timer: a wake-up without set() waits again unless the task was
  // cancelled.
  while (!set_) {
    auto [ec] = co_await timer_.async_wait(use_tuple);
    if (!set_ && ec == asio::error::operation_aborted) {
      // Woken by a cancellation of the waiting task, not by set().
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(ec);
    }
  }
}

void TaskGroup::spawn(asio::awaitable<void> task) {
  uint64_t id = next_id_++;
  // The signal must exist before the task starts, and the unique_ptr keeps its address fixed while
  // the map changes.
  auto& signal = tasks_[id] = std::make_unique<asio::cancellation_signal>();
  // The handler ignores the task's exception, so a failed task ends silently. It also captures
  // this, so the group must live until the posted erase has run.
  asio::co_spawn(executor_, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [this, id](std::exception_ptr) {
                   // Drop the signal only after its slot has been released by the finished task.
                   asio::post(executor_, [this, id] {
                     tasks_.erase(id);
                     if (tasks_.empty() && empty_) empty_->set();
                   });
                 }));
}

void TaskGroup::cancel_all() {
  // This only requests the end; wait_empty does the waiting. A task may finish inside emit, but
  // its erase is posted and so cannot disturb this loop.
  for (auto& [id, signal] : tasks_) signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskGroup::wait_empty() {
  // Checked again after each wake-up, as a new task may have been spawned meanwhile.
  while (!tasks_.empty()) {
    empty_ = std::make_shared<Event>(executor_);
    auto event = empty_;
    co_await event->wait();
  }
}

}  // namespace corvane
