// The proxy settings record and the helpers that parse what users type into it.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::string_view PROXY_VERSION = "1.8.1";

/// Settings of the proxy core. A run takes a copy when it starts and reads only that copy; the
/// process-wide instance, `proxy_config`, holds the settings the next start copies (the
/// programs built on the core write it there).
struct ProxyConfig {
  /// Picks the constructor that leaves the secret empty.
  struct NoSecret {};

  /// The defaults, with a secret freshly drawn by random_secret().
  ProxyConfig() : secret(random_secret()) {}
  /// The defaults with an empty secret, drawing nothing.
  explicit ProxyConfig(NoSecret) {}

  int port = 1443;
  std::string host = "127.0.0.1";
  std::string secret;
  std::map<int, std::string> dc_redirects = {{2, "149.154.167.220"}, {4, "149.154.167.220"}};
  int buffer_size = 256 * 1024;
  int pool_size = 4;
  bool fallback_cfproxy = true;
  std::vector<std::string> cfproxy_user_domains;
  std::vector<std::string> cfproxy_worker_domains;
  std::string fake_tls_domain;
  bool proxy_protocol = false;

  /// 32 lower-case hex digits of 16 bytes from the system's secure random source.
  static std::string random_secret();
};

/// The settings of one run, as it copied them at its start.
using ProxySettings = ProxyConfig;

/// Starts with an empty secret, drawing nothing: it is built during static initialisation, where
/// a first draw would set up OpenSSL's random generator (and register its clean-up for exit) at
/// a point among the other statics that nobody chose. Whoever starts a run copies settings with
/// a secret in first; a run without one fails to start.
extern ProxyConfig proxy_config;

/// A setting no run can start with. what() is the line a caller shows the user.
class SettingsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

/// Empty when `secret` is a usable secret (exactly 32 hex digits, either case), else the reason:
/// "Secret must be exactly 32 hex characters" or "Secret must be valid hex".
std::optional<std::string> secret_problem(std::string_view secret);

/// The one check of settings before a run starts with them: a secret is set ("no secret is
/// set") and usable (secret_problem), every DC address is an IPv4 address in numbers-and-dots
/// form, the port is 0-65535 (0 asks the system for a free one) and the fake-TLS domain is ASCII
/// (it goes into the link in hex). The host is checked by binding it. Throws SettingsError for
/// the first problem found.
void validate_settings(const ProxySettings& settings);

/// Splits on ",", ";" and whitespace, trims, drops empties and case-insensitive repeats
/// (the first written form wins, order of first appearance kept). The list form splits each text
/// element the same way and concatenates the pieces.
std::vector<std::string> coerce_domain_list(std::string_view text);
std::vector<std::string> coerce_domain_list(const std::vector<std::string>& texts);

/// A bad "DC:IP" entry. `kind` is "format" (no colon) or "invalid" (DC not an integer, or the
/// address not an IPv4 address in numbers-and-dots form: one to four parts, each decimal, octal
/// with a leading 0 or hexadecimal with 0x, the last part filling the bytes that are left).
class DcIpError : public std::invalid_argument {
 public:
  DcIpError(std::string message, std::string entry, std::string kind)
      : std::invalid_argument(std::move(message)), entry_(std::move(entry)), kind_(std::move(kind)) {}
  const std::string& entry() const noexcept { return entry_; }
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string entry_;
  std::string kind_;
};

/// Parses "DC:IP" entries in order; a later entry for the same DC replaces an earlier one and the
/// address text is kept as written. Throws DcIpError for the first bad entry.
std::map<int, std::string> parse_dc_ip_list(const std::vector<std::string>& entries);

}  // namespace corvane
