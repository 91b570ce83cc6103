/*
 * Turns scrambled or plain domain text into names that a pool can hold. Built-in names and
 * list-file lines both pass through `dd`, and neither route checks the result. Normalising trims
 * and lower-cases a name before it is checked, so validation and the duplicate test see the same
 * final form. Parsing and checking count code points, not bytes, and no state is kept between
 * calls.
 */
#include "protocol/domain_list.hpp"

#include <unordered_set>

#include "base/text.hpp"
#include "base/unicode_text.hpp"
#include "build_settings.hpp"

namespace corvane {

namespace {

constexpr std::string_view SCRAMBLED_TLD = ".com";
constexpr size_t MAX_NAME_LENGTH = 253;
constexpr size_t MAX_LABEL_LENGTH = 63;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The empty test has to come first, because front() and back() are undefined on an empty view. It
// also rejects the middle label of "a..b".
bool is_valid_label(std::u32string_view label) {
  if (label.empty() || label.size() > MAX_LABEL_LENGTH) return false;
  if (label.front() == U'-' || label.back() == U'-') return false;
  for (char32_t c : label) {
    if (c != U'-' && !unicode::is_letter_or_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view cfproxy_domains_url() {
  return build::CFPROXY_DOMAINS_URL;
}

std::vector<std::string> cfproxy_default_domains() {
  std::vector<std::string> domains;
  for (auto scrambled : build::CFPROXY_DEFAULT_DOMAINS_SCRAMBLED) domains.push_back(dd(scrambled));
  return domains;
}

std::string dd(std::string_view name) {
  if (!name.ends_with(SCRAMBLED_TLD)) return std::string(name);
  std::string prefix(name.substr(0, name.size() - SCRAMBLED_TLD.size()));
  int letters = 0;
  for (char c : prefix) letters += is_ascii_letter(c);
  // The shift comes from the name itself: "fgh.com" has three letters, so its prefix becomes
  // "cde".
  const int back = letters % 26;
  for (char& c : prefix) {
    if (!is_ascii_letter(c)) continue;
    const char base = (c >= 'a') ? 'a' : 'A';
    // Adding 26 keeps the left side of % positive: 'a' moved back by 3 gives (0 - 3 + 26) % 26 =
    // 23, which is 'x'.
    c = static_cast<char>(base + (c - base - back + 26) % 26);
  }
  return prefix + std::string(build::CFPROXY_DD_SUFFIX);
}

std::vector<std::string> parse_domain_list(std::string_view text) {
  const std::u32string decoded = unicode::decode_utf8(text);
  const std::u32string_view all(decoded);
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = start;
    while (end < all.size() && !unicode::is_line_break(all[end])) ++end;
    std::u32string_view line = all.substr(start, end - start);
    start = end + 1;
    // Takes CR LF as one break: in "a\r\nb" `start` goes to 2, then to 3, the index of "b".
    if (end + 1 < all.size() && all[end] == U'\r' && all[end + 1] == U'\n') ++start;

    if (!line.empty() && line.front() == U'#') continue;
    std::u32string_view entry = unicode::trim(line);
    if (entry.empty()) continue;
    entries.push_back(dd(unicode::encode_utf8(entry)));
  }
  return entries;
}

bool is_valid_domain(std::string_view domain) {
  const std::u32string name = unicode::decode_utf8(domain);
  if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
  if (name.front() == U'.' || name.back() == U'.') return false;

  const std::u32string_view all(name);
  size_t labels = 0;
  std::u32string_view last;
  size_t start = 0;
  for (;;) {
    size_t dot = all.find(U'.', start);
    // The pass after the final dot leaves the top-level label in `last` for the checks below the
    // loop.
    last = all.substr(start, dot == std::u32string_view::npos ? std::u32string_view::npos : dot - start);
    if (!is_valid_label(last)) return false;
    ++labels;
    if (dot == std::u32string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2 || last.size() < 2) return false;
  for (char32_t c : last) {
    if (unicode::is_letter(c)) return true;
  }
  return false;
}

std::vector<std::string> normalize_domain_pool(const std::vector<std::string>& domains) {
  std::vector<std::string> pool;
  std::unordered_set<std::string> seen;
  for (const auto& raw : domains) {
    std::u32string name(unicode::trim(unicode::decode_utf8(raw)));
    for (char32_t& c : name) c = unicode::to_lower(c);
    std::string text = unicode::encode_utf8(name);
    if (!is_valid_domain(text)) continue;
    // The set stores its own copy, so `text` can be moved into the pool afterwards.
    if (seen.insert(text).second) pool.push_back(std::move(text));
  }
  return pool;
}

}  // namespace corvane
