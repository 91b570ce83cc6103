/*
 * Decodes a header line to text and, for a PROXY line, builds a source label from its
 * whitespace-separated fields.
 */
#include "proxy/proxy_header.hpp"

#include "proxy/config.hpp"

#include <cctype>
#include <sstream>
#include <vector>

namespace corvane {

ProxyHeader parse_proxy_header(ByteView line) {
  ProxyHeader header;
  std::string& text = header.text;
  for (uint8_t c : line) {
    if (c < 0x80)
      text.push_back(static_cast<char>(c));
    else
      text += "\xEF\xBF\xBD";
  }
  text = std::string(trim(text));
  if (text.rfind("PROXY ", 0) != 0) return header;

  header.is_proxy_line = true;
  std::istringstream fields(text);
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) parts.push_back(part);
  // "PROXY TCP4 src dst 5000 443" gives "src:5000"; "PROXY UNKNOWN" has two fields and gets no
  // label.
  if (parts.size() >= 6) header.label = parts[2] + ":" + parts[4];
  return header;
}

}  // namespace corvane
