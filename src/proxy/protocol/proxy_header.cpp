#include "protocol/proxy_header.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <sstream>
#include <vector>

#include "base/text.hpp"

namespace corvane {

namespace {

// inet_pton reads up to a NUL, so one inside the field would let the bytes after it through.
bool is_ip_literal(const std::string& field) {
  if (field.find('\0') != std::string::npos) return false;
  in6_addr address{};
  return inet_pton(AF_INET, field.c_str(), &address) == 1 || inet_pton(AF_INET6, field.c_str(), &address) == 1;
}

// One to five digits (no sign), at most 65535: leading zeros beyond five digits would make a
// label of any length.
bool is_port(const std::string& field) {
  if (field.empty() || field.size() > 5) return false;
  unsigned value = 0;
  const char* end = field.data() + field.size();
  auto [stop, ec] = std::from_chars(field.data(), end, value);
  return ec == std::errc() && stop == end && value <= 65535;
}

}  // namespace

ProxyHeader parse_proxy_header(ByteView line) {
  ProxyHeader header;
  header.text = std::string(trim({reinterpret_cast<const char*>(line.data()), line.size()}));
  if (header.text.rfind("PROXY ", 0) != 0) return header;

  std::istringstream fields(header.text);
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) parts.push_back(part);
  if (parts.size() == 2) {
    header.is_proxy_line = true;
  } else if (parts.size() >= 6 && is_ip_literal(parts[2]) && is_port(parts[4])) {
    header.is_proxy_line = true;
    header.label = parts[2] + ":" + parts[4];
  }
  return header;
}

}  // namespace corvane
