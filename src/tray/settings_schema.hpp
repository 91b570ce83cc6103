// Every key of "config.json", declared once: its type, its default, its bound and how a value of
// the file is read as that type. The settings window, the proxy's settings, logging, the release
// check, the theme and the language all read the file through these declarations, so a
// hand-edited value means the same to each of them.
#pragma once

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/settings.hpp"
#include "tray/tray_config.hpp"

namespace corvane::tray::setting {

/// The range a number of the file is held to, or for a list the most entries it keeps. What
/// happens beyond it is the key's own rule (its declaration says): the proxy's settings lower
/// or raise the value with a warning, the settings window refuses it, or the reader treats it as
/// a value that does not fit.
struct Bound {
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
};

/// One key of the settings file. `read` turns a value of the file into T, or gives nothing when
/// it does not fit (wrong type, or outside a bound that makes a value unusable); `built_in` is
/// the key's default as the file writes it. Immutable; any thread.
template <typename T>
struct SettingValue {
  std::string_view key;
  std::optional<T> (*read)(const TraySettings& value);
  TraySettings (*built_in)();
  Bound bound{};

  /// The key's value in `settings` when it is there and fits.
  std::optional<T> find(const TraySettings& settings) const {
    const TraySettings* value = stored(settings);
    return value != nullptr ? read(*value) : std::nullopt;
  }
  /// find(settings), else the built-in default.
  T get(const TraySettings& settings) const {
    if (auto value = find(settings)) return *value;
    return fallback();
  }
  /// find(settings), else find(defaults), else the built-in default.
  T get(const TraySettings& settings, const TraySettings& defaults) const {
    if (auto value = find(settings)) return *value;
    return get(defaults);
  }
  /// The built-in default as T.
  T fallback() const { return *read(built_in()); }

  /// The value as the file holds it, whether it fits or not (for a form that shows what was
  /// written), or nullptr when `settings` is no object or lacks the key.
  const TraySettings* stored(const TraySettings& settings) const {
    if (!settings.is_object()) return nullptr;
    const auto found = settings.find(std::string(key));
    return found != settings.end() ? &*found : nullptr;
  }
  /// stored(settings), else stored(defaults).
  const TraySettings* stored(const TraySettings& settings, const TraySettings& defaults) const {
    const TraySettings* value = stored(settings);
    return value != nullptr ? value : stored(defaults);
  }
};

// The readers. Each says which values of the file fit.

/// A JSON true or false; anything else (text, number, list, object, null) is no answer.
std::optional<bool> as_flag(const TraySettings& value);
/// A whole number that an int holds (also written as 5.0).
std::optional<int> as_int(const TraySettings& value);
/// A finite number.
std::optional<double> as_number(const TraySettings& value);
/// Any text.
std::optional<std::string> as_string(const TraySettings& value);
/// A list of texts only.
std::optional<std::vector<std::string>> as_string_list(const TraySettings& value);
/// A whole number from PORT_MIN to PORT_MAX.
std::optional<int> as_port(const TraySettings& value);
/// A text that, trimmed, is wholly an IPv4 address (is_ipv4_address); the trimmed text.
std::optional<std::string> as_ipv4(const TraySettings& value);
/// One text or a list, split and cleaned by coerce_domain_list; a list's elements that are not
/// text are passed over.
std::optional<std::vector<std::string>> as_domains(const TraySettings& value);
/// One of APPEARANCE_KEYS.
std::optional<std::string> as_appearance(const TraySettings& value);

/// The values of "appearance", in the order the theme box lists them.
inline constexpr std::array<std::string_view, 3> APPEARANCE_KEYS{"auto", "light", "dark"};

// The defaults, from the proxy's own settings record where the proxy has the key.
TraySettings default_port();
TraySettings default_host();
TraySettings default_dc_ip();
TraySettings default_buf_kb();
TraySettings default_pool_size();
TraySettings default_cfproxy();
TraySettings default_ws_keepalive_interval();
TraySettings default_language();

// The keys, in the file's order.

/// The listening port. Outside its bound it does not fit and the default is used.
inline constexpr SettingValue<int> PORT{"port", as_port, default_port, {PORT_MIN, PORT_MAX}};
/// The listening host: an IPv4 address only, so what the tray shows is what the proxy binds.
inline constexpr SettingValue<std::string> HOST{"host", as_ipv4, default_host};
/// "DC:IP" entries; beyond the bound the first entries are kept.
inline constexpr SettingValue<std::vector<std::string>> DC_IP{
    "dc_ip", as_string_list, default_dc_ip, {0, DC_IP_ENTRIES_MAX}};
inline constexpr SettingValue<bool> VERBOSE{"verbose", as_flag, [] { return TraySettings(false); }};
inline constexpr SettingValue<bool> CHECK_UPDATES{"check_updates", as_flag, [] { return TraySettings(true); }};
/// The log file's size in MB before rotation; above the bound the proxy's log handler lowers it.
inline constexpr SettingValue<double> LOG_MAX_MB{"log_max_mb",
                                                 as_number,
                                                 [] { return TraySettings(5); },
                                                 {-std::numeric_limits<double>::infinity(), LOG_MAX_MB_MAX}};
/// Socket buffers in KiB: raised to the floor, lowered to the ceiling.
inline constexpr SettingValue<int> BUF_KB{"buf_kb", as_int, default_buf_kb, {BUF_KB_MIN, BUF_KB_MAX}};
/// Idle connections per pool key: raised to 0, lowered to the ceiling.
inline constexpr SettingValue<int> POOL_SIZE{"pool_size", as_int, default_pool_size, {0, POOL_SIZE_MAX}};
inline constexpr SettingValue<bool> CFPROXY{"cfproxy", as_flag, default_cfproxy};
inline constexpr SettingValue<std::vector<std::string>> CFPROXY_USER_DOMAIN{
    "cfproxy_user_domain", as_domains, [] { return TraySettings::array(); }, {0, USER_DOMAINS_MAX}};
inline constexpr SettingValue<std::vector<std::string>> CFPROXY_WORKER_DOMAIN{
    "cfproxy_worker_domain", as_domains, [] { return TraySettings::array(); }, {0, WORKER_DOMAINS_MAX}};
/// Seconds between pings of the pools' idle connections: held to the bound with a warning.
inline constexpr SettingValue<int> WS_KEEPALIVE_INTERVAL{
    "ws_keepalive_interval", as_int, default_ws_keepalive_interval, {WS_KEEPALIVE_MIN, WS_KEEPALIVE_MAX}};
/// The proxy secret. Its default in a new file is freshly drawn (default_tray_config); the
/// built-in one is empty, which no run starts with.
inline constexpr SettingValue<std::string> SECRET{"secret", as_string, [] { return TraySettings(""); }};
/// The UI language code. A new file gets the system's language (default_tray_config).
inline constexpr SettingValue<std::string> LANGUAGE{"language", as_string, default_language};
/// Not in a new file; written by the settings window.
inline constexpr SettingValue<std::string> APPEARANCE{"appearance", as_appearance, [] { return TraySettings("auto"); }};
/// Not in a new file: the listening host from before the window's switch let devices on this
/// network use the proxy ("host" 0.0.0.0). Turning the switch off restores it; kept in the file so
/// that it survives a restart of the program.
inline constexpr SettingValue<std::string> LAN_PREVIOUS_HOST{"lan_previous_host", as_ipv4, default_host};

/// The keys a new file holds, in its order.
inline constexpr std::tuple NEW_FILE_KEYS{&PORT,
                                          &HOST,
                                          &DC_IP,
                                          &VERBOSE,
                                          &CHECK_UPDATES,
                                          &LOG_MAX_MB,
                                          &BUF_KB,
                                          &POOL_SIZE,
                                          &CFPROXY,
                                          &CFPROXY_USER_DOMAIN,
                                          &CFPROXY_WORKER_DOMAIN,
                                          &WS_KEEPALIVE_INTERVAL,
                                          &SECRET,
                                          &LANGUAGE};

}  // namespace corvane::tray::setting
