// The proxy settings record and the helpers that parse what users type into it.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"

namespace corvane {

inline constexpr std::string_view PROXY_VERSION = build::VERSION;

// Bounds of what a user may set. Each lies well beyond real use; past it a value only costs
// descriptors, memory or start-up time, and enough of it leaves the proxy unable to serve.

/// A TCP port the listener can announce in its link: 0 would bind a port nobody is told about.
inline constexpr int PORT_MIN = 1;
inline constexpr int PORT_MAX = 65535;
/// Socket buffers in KiB. Below 4 KiB every few packets cost a system call; the kernel caps
/// larger requests at net.core.[rw]mem_max anyway, and 16 MiB covers the bandwidth-delay product
/// of a 1 Gbit/s path with 128 ms of delay.
inline constexpr int BUF_KB_MIN = 4;
inline constexpr int BUF_KB_MAX = 16 * 1024;
/// Idle connections per pool key. A pool only has to cover the sessions that start within one
/// refill's connect time, and a Telegram client opens a handful per DC at once; 32 serves several
/// clients behind one proxy.
inline constexpr int POOL_SIZE_MAX = 32;
/// "DC:IP" entries. Telegram has six DCs and their test twins; every entry adds two pool keys.
inline constexpr size_t DC_IP_ENTRIES_MAX = 32;
/// Worker domains. A session whose Workers fail tries each in turn with a 10 s connect limit,
/// so more than 16 would hold it minutes before the next fallback; each one also gets pooled
/// connections for every DC.
inline constexpr size_t WORKER_DOMAINS_MAX = 16;
/// The user's proxied domains: they replace the published list, which holds a few dozen.
inline constexpr size_t USER_DOMAINS_MAX = 64;
/// The longest domain name DNS can carry (RFC 1035), and so the longest host text worth resolving.
inline constexpr size_t DOMAIN_NAME_MAX = 253;
/// Log file size in MB before rotation: beyond 1 GiB a log stops being read by anyone.
inline constexpr double LOG_MAX_MB_MAX = 1024;
/// Rotated log copies kept: a hundred copies is more history than any diagnosis needs.
inline constexpr int LOG_BACKUPS_MAX = 100;
/// Seconds between the pings of idle pooled connections: more often than each second is a flood
/// of the gateways, rarer than an hour keeps nothing alive and finds a dead one too late.
inline constexpr int WS_KEEPALIVE_MIN = 1;
inline constexpr int WS_KEEPALIVE_MAX = 3600;

/// Settings of the proxy core. Whoever starts a run builds them and hands them to it
/// (ProxyService::start); the run keeps its own copy and reads only that.
struct ProxySettings {
  /// Picks the constructor that leaves the secret empty.
  struct NoSecret {};

  /// The defaults, with a secret freshly drawn by random_secret().
  ProxySettings() : secret(random_secret()) {}
  /// The defaults with an empty secret, drawing nothing.
  explicit ProxySettings(NoSecret) {}

  int port = 1443;
  std::string host = "127.0.0.1";
  std::string secret;
  std::map<int, std::string> dc_redirects = {{2, "149.154.167.220"}, {4, "149.154.167.220"}};
  int buffer_size = 256 * 1024;
  int pool_size = 4;
  /// Seconds between pings of every idle pooled connection, and of a session's upstream that
  /// carried nothing for as long (WS_KEEPALIVE_MIN-WS_KEEPALIVE_MAX).
  int ws_keepalive_interval = 30;
  bool fallback_cfproxy = true;
  std::vector<std::string> cfproxy_user_domains;
  std::vector<std::string> cfproxy_worker_domains;
  std::string fake_tls_domain;
  bool proxy_protocol = false;

  /// 32 lower-case hex digits of 16 bytes from the system's secure random source.
  static std::string random_secret();
};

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
/// form, the port is PORT_MIN-PORT_MAX and the fake-TLS domain is ASCII (it goes into the link in
/// hex). The host is checked by binding it. Throws SettingsError for the first problem found.
void validate_settings(const ProxySettings& settings);

/// True when the whole of `text` is an IPv4 address in numbers-and-dots form: one to four parts,
/// each decimal, octal with a leading 0 or hexadecimal with 0x, the last part filling the bytes
/// that are left. Nothing may come before or after it, not even a blank.
bool is_ipv4_address(std::string_view text);

/// Splits on ",", ";" and whitespace, trims, drops empties and case-insensitive repeats
/// (the first written form wins, order of first appearance kept). The list form splits each text
/// element the same way and concatenates the pieces.
std::vector<std::string> coerce_domain_list(std::string_view text);
std::vector<std::string> coerce_domain_list(const std::vector<std::string>& texts);

/// `text` as the bare domain name a connection needs, or nothing when it is none. A leading
/// "http://", "https://", "ws://" or "wss://", a path after the name and the final "." of a fully
/// qualified name are taken off; what is left must be 1 to DOMAIN_NAME_MAX characters of labels
/// joined by ".", each 1 to 63 letters, digits and "-" that neither starts nor ends with "-".
/// Letter case is kept.
std::optional<std::string> normalize_domain(std::string_view text);

/// Domains as normalize_domain leaves them, in order, without case-insensitive repeats (a name
/// given with and without its scheme counts once). The entries that are no domain name are left
/// out and added to `rejected` when it is given.
std::vector<std::string> normalize_domain_list(const std::vector<std::string>& domains,
                                               std::vector<std::string>* rejected = nullptr);

/// A bad "DC:IP" entry.
class DcIpError : public std::invalid_argument {
 public:
  enum class Kind {
    format,   // no colon
    invalid,  // the DC not an integer, or the address, trimmed, not wholly an IPv4 address (is_ipv4_address)
  };

  DcIpError(std::string message, std::string entry, Kind kind)
      : std::invalid_argument(std::move(message)), entry_(std::move(entry)), kind_(kind) {}
  const std::string& entry() const noexcept { return entry_; }
  Kind kind() const noexcept { return kind_; }

 private:
  std::string entry_;
  Kind kind_;
};

/// Parses "DC:IP" entries in order; a later entry for the same DC replaces an earlier one and the
/// address is kept as written, without surrounding blanks. Throws DcIpError for the first bad
/// entry.
std::map<int, std::string> parse_dc_ip_list(const std::vector<std::string>& entries);

}  // namespace corvane
