#include "upstream/record_output.hpp"

#include <cstring>

#include "base/readiness.hpp"

namespace corvane {

void RecordOutput::append(ByteView data) {
  std::memcpy(extend(data.size()), data.data(), data.size());
}

uint8_t* RecordOutput::extend(size_t n) {
  if (!buffer_) {
    buffer_.emplace();
    begin_ = end_ = 0;
  }
  auto& bytes = buffer_->bytes();
  if (bytes.size() < end_ + n) bytes.resize(end_ + n);
  end_ += n;
  return bytes.data() + end_ - n;
}

asio::awaitable<void> RecordOutput::flush(tcp::socket& socket) {
  if (flushing_) co_return;
  flushing_ = true;
  struct Done {
    RecordOutput* output;
    ~Done() {
      output->flushing_ = false;
      output->buffer_.reset();
      output->begin_ = output->end_ = 0;
    }
  } done{this};
  while (!empty()) {
    // Looked up afresh each round: records appended meanwhile may have moved the buffer.
    if (const size_t n = send_now(socket, {buffer_->bytes().data() + begin_, end_ - begin_})) {
      begin_ += n;
      continue;
    }
    co_await socket.async_wait(tcp::socket::wait_write, asio::use_awaitable);
  }
}

void RecordOutput::discard() {
  if (flushing_) return;
  buffer_.reset();
  begin_ = end_ = 0;
}

}  // namespace corvane
