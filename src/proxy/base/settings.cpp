#include "base/settings.hpp"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "base/text.hpp"

namespace corvane {

// Length is tested before content, so a short secret with bad characters is reported for its
// length.
std::optional<std::string> secret_problem(std::string_view secret) {
  if (secret.size() != 32) return "Secret must be exactly 32 hex characters";
  // The lambda takes unsigned char because std::isxdigit is undefined for negative values, which a
  // plain char above 0x7F can be.
  if (!std::all_of(secret.begin(), secret.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return "Secret must be valid hex";
  return std::nullopt;
}

void validate_settings(const ProxySettings& settings) {
  if (settings.secret.empty()) throw SettingsError("no secret is set");
  if (auto problem = secret_problem(settings.secret)) throw SettingsError(*problem);
  for (const auto& [dc, ip] : settings.dc_redirects) {
    if (!is_ipv4_address(ip)) throw SettingsError("invalid address for DC" + std::to_string(dc) + ": " + ip);
  }
  if (settings.port < PORT_MIN || settings.port > PORT_MAX)
    throw SettingsError("port must be " + std::to_string(PORT_MIN) + "-" + std::to_string(PORT_MAX));
  for (unsigned char c : settings.fake_tls_domain) {
    if (c >= 0x80) throw SettingsError("fake TLS domain must be ASCII: " + settings.fake_tls_domain);
  }
}

std::string ProxySettings::random_secret() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("secure random source failed");
  return encode_hex({reinterpret_cast<const char*>(raw), sizeof raw});
}

namespace {

bool is_separator(char c) {
  return c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c));
}

void split_into(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    // After trailing separators i equals start, so "a, " yields just "a" and no empty piece.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
}

std::vector<std::string> dedupe(std::vector<std::string> pieces) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& piece : pieces) {
    // The set holds lower-cased keys while the output keeps the original spelling: "A.com a.com"
    // gives "A.com". The key is built before the piece is moved from.
    if (seen.insert(ascii_lower(piece)).second) out.push_back(std::move(piece));
  }
  return out;
}

// A decimal integer: digits with one optional leading "+" or "-", and whitespace around it.
bool parse_dc_number(std::string_view text, int& out) {
  text = trim(text);
  // from_chars takes a "-" but not a "+"; strip the "+" ourselves, but never in front of a "-",
  // so that "+-2" stays invalid.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both tests are needed: ec catches values that overflow int, and the end check rejects
  // leftovers such as "2x".
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > DOMAIN_NAME_MAX) return false;
  constexpr size_t LABEL_MAX = 63;
  size_t start = 0;
  while (true) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > LABEL_MAX || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
  // The C parser stops at the first blank and takes a NUL as the end, so it would accept
  // "1.2.3.4 junk"; only letters, digits and dots may reach it.
  if (text.empty() || text.size() > 64) return false;
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.'; }))
    return false;
  in_addr address{};
  return inet_aton(std::string(text).c_str(), &address) != 0;
}

std::optional<std::string> normalize_domain(std::string_view text) {
  text = trim(text);
  if (const size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    const std::string name = ascii_lower(text.substr(0, scheme));
    if (name != "http" && name != "https" && name != "ws" && name != "wss") return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  if (const size_t path = text.find_first_of("/?#"); path != std::string_view::npos) text = text.substr(0, path);
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (!is_host_name(text)) return std::nullopt;
  return std::string(text);
}

std::vector<std::string> normalize_domain_list(const std::vector<std::string>& domains,
                                               std::vector<std::string>* rejected) {
  std::vector<std::string> names;
  for (const auto& domain : domains) {
    if (auto name = normalize_domain(domain))
      names.push_back(std::move(*name));
    else if (rejected != nullptr)
      rejected->push_back(domain);
  }
  return dedupe(std::move(names));
}

std::vector<std::string> coerce_domain_list(std::string_view text) {
  std::vector<std::string> pieces;
  split_into(text, pieces);
  return dedupe(std::move(pieces));
}

std::vector<std::string> coerce_domain_list(const std::vector<std::string>& texts) {
  std::vector<std::string> pieces;
  for (const auto& text : texts) split_into(text, pieces);
  return dedupe(std::move(pieces));
}

std::map<int, std::string> parse_dc_ip_list(const std::vector<std::string>& entries) {
  std::map<int, std::string> result;
  for (const auto& entry : entries) {
    auto colon = entry.find(':');
    if (colon == std::string::npos) {
      throw DcIpError("Invalid --dc-ip format '" + entry + "', expected DC:IP", entry, DcIpError::Kind::format);
    }
    int dc = 0;
    const std::string ip(trim(std::string_view(entry).substr(colon + 1)));
    if (!parse_dc_number(std::string_view(entry).substr(0, colon), dc) || !is_ipv4_address(ip)) {
      throw DcIpError("Invalid --dc-ip '" + entry + "'", entry, DcIpError::Kind::invalid);
    }
    result[dc] = ip;
  }
  return result;
}

}  // namespace corvane
