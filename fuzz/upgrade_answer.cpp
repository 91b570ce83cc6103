// Reads the input as a gateway's answer to the upgrade, the way the client does: lines up to
// the first empty one, each decoded lossily and handed to the parser.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/unicode_text.hpp"
#include "protocol/ws_frame.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_trimmed(const std::string& s) {
  return s.empty() ||
         (!std::isspace(static_cast<unsigned char>(s.front())) && !std::isspace(static_cast<unsigned char>(s.back())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  // Longer inputs are skipped, so the parser is given lines from at most MAX_UPGRADE_HEAD bytes.
  if (size > ws::MAX_UPGRADE_HEAD) return 0;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < size) {
    const uint8_t* nl = std::find(data + start, data + size, '\n');
    // Without a further newline, end equals size, so an unterminated last piece still becomes a
    // line.
    size_t end = static_cast<size_t>(nl - data);
    ByteView raw(data + start, end - start);
    if (!raw.empty() && raw.back() == '\r') raw = raw.first(raw.size() - 1);
    // An empty line ends the head only if a newline closed it. A lone "\r" as the very last byte
    // is pushed as an empty line instead.
    if (raw.empty() && end < size) break;
    lines.push_back(unicode::decode_utf8_lossy(raw));
    start = end + 1;
  }

  ws::UpgradeAnswer a = ws::parse_upgrade_answer(lines);
  check(a.status_code >= 0 && a.status_code <= 999999999);
  if (lines.empty()) check(a.status_line == "empty response" && a.status_code == 0);
  check(is_trimmed(a.status_line));
  // A 101 answer must come back without headers, so the lookup below has to miss for it.
  if (a.status_code == 101) check(a.headers.empty() && !a.location);
  for (const auto& [name, value] : a.headers) {
    check(is_trimmed(name) && is_trimmed(value));
    // Names have to arrive in lower case, or the lookup of "location" below could miss a header.
    check(std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); }));
  }
  auto it = a.headers.find("location");
  check(a.location.has_value() == (it != a.headers.end()));
  // Reading the iterator is valid here because the check before ties a set location to a found
  // header.
  if (a.location) check(*a.location == it->second);
  return 0;
}
