// Runs one coroutine of a test on an event loop of its own.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include "base/net.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {

/// Runs `body` on a loop of its own until it ends; a hung exchange fails instead of blocking.
template <typename T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(DEFAULT_WAIT);
  // The outcome of a body that ended may still be on its way to the future from another thread.
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
    throw std::runtime_error("the exchange did not finish in time");
  return result.get();
}

}  // namespace corvane::testing
