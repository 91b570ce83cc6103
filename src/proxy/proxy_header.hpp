// The PROXY protocol v1 line that a load balancer puts before the client's bytes.
#pragma once

#include <optional>
#include <string>

#include "proxy/aes.hpp"

namespace corvane {

/// What one header line says.
struct ProxyHeader {
  bool is_proxy_line = false;        // the text starts with "PROXY "
  std::optional<std::string> label;  // "source:port" when the line has at least six fields
  std::string text;                  // the line decoded as ASCII (U+FFFD for other bytes), trimmed
};

/// Parses one line (with or without its line end). Nothing is validated beyond the field count:
/// the balancer in front is trusted to write what it saw.
ProxyHeader parse_proxy_header(ByteView line);

}  // namespace corvane
