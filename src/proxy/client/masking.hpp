// Handing a connection that failed the fake-TLS check to the masking domain's real site.
#pragma once

#include <string>

#include "base/stats.hpp"
#include "client/client_stream.hpp"

namespace corvane {

/// A masking site that does not answer within this is given up: the prober then meets a closed
/// connection, as it would with a site that is down.
inline constexpr std::chrono::steady_clock::duration MASKING_CONNECT_LIMIT = 10s;

/// Connects to `domain`:443 within `connect_limit`, its lookup included, and relays byte for
/// byte: `initial_data` (the bytes already read from the client) first, then both directions
/// until both have ended. Counts `connections_masked` of `stats` once the site is connected. A site that
/// cannot be reached gives one warning and nothing else.
///
/// How the directions end: the client's end of stream is passed on to the site as a half-close,
/// so the site still answers what it was sent; the site's end (or an error on either side) closes
/// the other connection, which ends the other direction. Returns when both have ended; the
/// caller closes `client`. Raises only the cancellation of the calling task.
asio::awaitable<void> proxy_to_masking_domain(
    ClientStream& client, ByteView initial_data, std::string domain, std::string label, Stats& stats,
    std::chrono::steady_clock::duration connect_limit = MASKING_CONNECT_LIMIT);

}  // namespace corvane
