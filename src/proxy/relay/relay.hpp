// The two re-encrypting relays that carry a session once its upstream is open.
#pragma once

#include <optional>
#include <string>

#include "base/stats.hpp"
#include "client/client_stream.hpp"
#include "protocol/handshake.hpp"
#include "protocol/splitter.hpp"
#include "upstream/raw_websocket.hpp"

namespace corvane {

/// Relays between the client and a WebSocket until either side ends: client bytes go through
/// clt_dec, tg_enc and the splitter (one message per transport packet); gateway messages go
/// through tg_dec and clt_enc to the client. Ends with the "WS session closed" line, closes the
/// WebSocket and the client. Raises nothing from the data path; when the task is cancelled it
/// performs the same shutdown, then rethrows the cancellation. The relay init must already
/// have been sent. Bytes relayed are added to `stats` as they pass.
asio::awaitable<void> bridge_ws_reencrypt(ClientStream& client, RawWebSocket& ws, const std::string& label,
                                          CryptoCtx& ctx, Stats& stats, std::optional<int> dc = std::nullopt,
                                          bool is_media = false, MsgSplitter* splitter = nullptr);

/// Relays between the client and a plain TCP connection to a DC (whose relay init is already
/// written), then closes both. Same cancellation rule.
asio::awaitable<void> bridge_tcp_reencrypt(ClientStream& client, tcp::socket& remote, const std::string& label,
                                           CryptoCtx& ctx, Stats& stats);

/// Short name of an error's kind for close reasons: "connection_reset", "broken_pipe",
/// "tls_error", ...
std::string error_kind(const std::exception& error);

}  // namespace corvane
