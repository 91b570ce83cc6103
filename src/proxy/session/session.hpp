// One client session, from the accepted connection to its close.
#pragma once

#include <memory>

#include "base/net.hpp"
#include "client/intake.hpp"
#include "protocol/aes.hpp"
#include "session/run_context.hpp"

namespace corvane {

/// Serves one accepted client of `run`, which must outlive the task: counts it, runs intake and
/// validation, and closes the connection on every path. Raises nothing: every failure ends in
/// one log line. `secret` holds the 16 secret bytes; the task keeps them alive. A cancelled task
/// closes the connection, logs "[label] cancelled" and finishes normally.
asio::awaitable<void> handle_client(RunContext& run, tcp::socket client, std::shared_ptr<const Bytes> secret);

}  // namespace corvane
