/*
 * Checks how parse_proxy_header reads a textual PROXY line sent ahead of a client's data. The
 * first test runs a table of lines through parse and compares two results per line: whether it
 * counts as a PROXY line, and the address:port label taken from its source fields. The second
 * looks at the raw text kept for the log and at what logging::quoted makes of it. A label must
 * come only from a well-formed address and port, since the client chooses these bytes.
 */
#include "protocol/proxy_header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/logging.hpp"

namespace corvane {
namespace {

ProxyHeader parse(std::string_view line) {
  return parse_proxy_header({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
}

TEST(ProxyHeaderTest, LabelOnlyFromAValidSourceAddressAndPort) {
  using namespace std::string_literals;
  // The flag and the label are separate results: "PROXY UNKNOWN" is a PROXY line and still has no
  // label, while a malformed line has neither.
  struct Case {
    const char* what;
    std::string line;
    bool is_proxy_line;
    std::optional<std::string> label;
  };
  // Accepted lines come first, refused ones after. The row with a NUL needs the s suffix, because
  // a plain literal converted to std::string would stop at the NUL and the bytes after it would
  // never reach the parser. Port 65535 is the last one accepted and 65536 the first refused; the
  // 20-digit port does not fit in 64 bits either.
  const Case cases[] = {
      {"IPv4", "PROXY TCP4 203.0.113.7 127.0.0.1 999 1443\r\n", true, "203.0.113.7:999"},
      {"IPv4, bare line feed", "PROXY TCP4 203.0.113.7 127.0.0.1 999 1443\n", true, "203.0.113.7:999"},
      {"IPv6, written as peer labels are", "PROXY TCP6 2001:db8::7 ::1 51000 443\r\n", true, "2001:db8::7:51000"},
      {"IPv4-mapped IPv6", "PROXY TCP6 ::ffff:203.0.113.7 ::1 80 443\r\n", true, "::ffff:203.0.113.7:80"},
      {"port 0", "PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n", true, "10.0.0.1:0"},
      {"port 65535", "PROXY TCP4 10.0.0.1 10.0.0.2 65535 0\r\n", true, "10.0.0.1:65535"},
      {"two fields", "PROXY UNKNOWN\r\n", true, std::nullopt},

      {"terminal escapes in the address and port", "PROXY TCP4 \x1b[31mEVIL\x1b[0m\x07 5.6.7.8 X\b\b\bINJECT 443\r\n",
       false, std::nullopt},
      {"escape after a valid address", "PROXY TCP4 1.2.3.4\x1b[2J 5.6.7.8 80 443\r\n", false, std::nullopt},
      {"NUL inside the address", "PROXY TCP4 1.2.3.4\0evil 5.6.7.8 80 443\r\n"s, false, std::nullopt},
      {"host name", "PROXY TCP4 localhost 5.6.7.8 80 443\r\n", false, std::nullopt},
      {"short IPv4", "PROXY TCP4 1.2.3 5.6.7.8 80 443\r\n", false, std::nullopt},
      {"IPv4 octet beyond 255", "PROXY TCP4 256.1.1.1 5.6.7.8 80 443\r\n", false, std::nullopt},
      {"IPv6 with a zone", "PROXY TCP6 fe80::1%eth0 ::1 80 443\r\n", false, std::nullopt},
      {"IPv6 in brackets", "PROXY TCP6 [2001:db8::7] ::1 80 443\r\n", false, std::nullopt},
      {"port beyond 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 443\r\n", false, std::nullopt},
      {"port with many digits", "PROXY TCP4 1.2.3.4 5.6.7.8 99999999999999999999 443\r\n", false, std::nullopt},
      {"port with leading zeros", "PROXY TCP4 1.2.3.4 5.6.7.8 " + std::string(60, '0') + "80 443\r\n", false,
       std::nullopt},
      {"signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 +80 443\r\n", false, std::nullopt},
      {"negative port", "PROXY TCP4 1.2.3.4 5.6.7.8 -1 443\r\n", false, std::nullopt},
      {"hexadecimal port", "PROXY TCP4 1.2.3.4 5.6.7.8 0x50 443\r\n", false, std::nullopt},
      {"port with a letter after it", "PROXY TCP4 1.2.3.4 5.6.7.8 80a 443\r\n", false, std::nullopt},
      {"too few fields", "PROXY TCP4 1.2.3.4 5.6.7.8 80\r\n", false, std::nullopt},
      {"three fields", "PROXY TCP4 1.2.3.4\r\n", false, std::nullopt},
      {"no PROXY", "GET / HTTP/1.1\r\n", false, std::nullopt},
      {"oversize source field", "PROXY TCP4 " + std::string(60000, '7') + " 5.6.7.8 80 443\r\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto header = parse(c.line);
    EXPECT_EQ(header.is_proxy_line, c.is_proxy_line) << c.what;
    // Comparing the optionals also tells a missing label from an empty one.
    EXPECT_EQ(header.label, c.label) << c.what;
  }
}

// The text is what the log shows after escaping: the client's bytes whole, so that escaping
// sees them all, without the line end.
TEST(ProxyHeaderTest, TextKeepsTheBytesForTheLogToEscape) {
  auto header = parse("PROXY TCP4 \x1b[31mEVIL\x07\xff 5.6.7.8 80 443\r\n");
  EXPECT_EQ(header.text, "PROXY TCP4 \x1b[31mEVIL\x07\xff 5.6.7.8 80 443");
  // Each unprintable byte becomes a backslash, an x and two hex digits, so 0x1b reads \x1b, and
  // the whole is put in single quotes.
  EXPECT_EQ(logging::quoted(header.text), "'PROXY TCP4 \\x1b[31mEVIL\\x07\\xff 5.6.7.8 80 443'");
}

}  // namespace
}  // namespace corvane
