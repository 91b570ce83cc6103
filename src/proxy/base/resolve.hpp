// Name lookups on the event loop (c-ares), so that a lookup is bounded and cancellable like any
// other wait: a name server that never answers costs its caller no more than the caller's own
// limit, and never delays another lookup.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

/// The addresses of `host` (a name, or an address literal, which is returned as it is) for
/// `port`, in the order to try them. Reads the hosts file first and then asks the name servers
/// of resolv.conf, both read afresh for each lookup, so a network change is seen at once.
///
/// Throws TimeoutError when `limit` runs out first, std::system_error with
/// asio::error::host_not_found when the name does not exist (or has no address) and with
/// asio::error::host_not_found_try_again for every other failure (a name server that refuses,
/// fails or never answers within its own retries); its what() says which name and why.
/// Cancelling the calling task ends the lookup at once with operation_aborted.
///
/// Each lookup owns its query and its sockets on the calling task's loop, and nothing else: a
/// lookup that ends for any reason (its limit, a cancellation, the loop's io_context destroyed)
/// closes them before it returns. No thread is involved.
asio::awaitable<std::vector<asio::ip::tcp::endpoint>> resolve(std::string host, uint16_t port,
                                                              std::chrono::steady_clock::duration limit);

/// The file lookups read their name servers from instead of /etc/resolv.conf (empty: the system's
/// file again). For tests, which point lookups at a name server of their own; any thread, applies
/// to lookups started afterwards.
void set_resolver_config_file(std::string path);

}  // namespace corvane
