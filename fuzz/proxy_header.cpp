// Fuzzes the PROXY protocol line parser: any bytes, never a crash; a label only for a PROXY line,
// and only printable "address:port"; the escaped text printable and bounded whatever came in.
#include "protocol/proxy_header.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/logging.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto header = corvane::parse_proxy_header({data, size});
  if (header.label) {
    const std::string& label = *header.label;
    check(header.is_proxy_line);
    // The longest IPv6 literal is 45 characters, the longest port 5.
    check(label.size() <= 45 + 1 + 5);
    check(label.find(':') != std::string::npos && label.find(' ') == std::string::npos);
    check(printable(label));
  }
  std::string shown = corvane::logging::escaped(header.text, corvane::MAX_PROXY_LINE);
  check(printable(shown));
  check(shown.size() <= 4 * corvane::MAX_PROXY_LINE + 3);
  return 0;
}
