// The PROXY protocol v1 line that a load balancer puts before the client's bytes.
#pragma once

#include <optional>
#include <string>

#include "protocol/aes.hpp"

namespace corvane {

/// The longest header line the protocol allows, its CR LF included (room for two full IPv6
/// addresses and ports). A longer one comes from no balancer.
inline constexpr size_t MAX_PROXY_LINE = 107;

/// What one header line says.
struct ProxyHeader {
  /// A well-formed header: "PROXY" and one more field (such as "PROXY UNKNOWN"), or six fields or
  /// more whose source address and port are valid.
  bool is_proxy_line = false;
  /// "source:port" (no brackets around an IPv6 address, as peer labels are written), set only when
  /// the third field is an IPv4 or IPv6 address and the fifth a port of up to five digits, at most
  /// 65535: the label starts every log line of the session, so it holds nothing else.
  std::optional<std::string> label;
  /// The line's bytes as they came, without the line end and surrounding whitespace: for the log,
  /// after escaping.
  std::string text;
};

/// Parses one line (with or without its line end), of any length and content. Fields are split
/// on whitespace. Only the source address and port are checked, as they become the label; the
/// rest is the balancer's business.
ProxyHeader parse_proxy_header(ByteView line);

}  // namespace corvane
