#include "tray/tray_config.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "tray/app_dir.hpp"
#include "tray/bounded_json.hpp"
#include "tray/files.hpp"
#include "tray/flag_setting.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"

namespace corvane::tray {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BROKEN_SUFFIX = ".broken";
// How many kept copies are looked for before giving up; the search is a rename attempt each.
constexpr int MAX_KEPT_COPIES = 999;

std::mutex load_notes_mutex;
// Settings files that failed to load and could not be kept aside: they stay where they are and
// no save may replace them.
std::set<fs::path> unkept_files;
// The warnings of loading, for the log once it is set up.
std::vector<std::string> load_notes;

// Loading happens before logging is set up, so its warnings go to stderr as bare text, and are
// kept for the log.
void early_warning(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::lock_guard lock(load_notes_mutex);
  load_notes.push_back(text);
}

// Renames a file that failed to load out of the way of the next save: "<file>.broken", or
// "<file>.broken.N" for the first N not taken, so an earlier kept copy survives too. Never
// replaces a name that exists, even one made while it looks.
std::optional<fs::path> keep_aside(const fs::path& file) {
  for (int n = 1; n <= MAX_KEPT_COPIES; ++n) {
    fs::path target = file;
    target += BROKEN_SUFFIX;
    if (n > 1) target += "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool is_unkept(const fs::path& file) {
  std::lock_guard lock(load_notes_mutex);
  return unkept_files.contains(fs::absolute(file));
}

void warn_wrong_value(std::string_view key, const TraySettings& value) {
  // The log never shows the secret, not even one of the wrong type.
  const std::string shown =
      key == "secret" ? std::string("hidden")
                      : logging::escaped(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 80);
  log().warn("Config \"{}\" has a value of the wrong type or range ({}); using the default", key, shown);
}

// Reads `key` with `extract` (nothing when the value does not fit): the setting's value, else
// the default's, else `fallback`. A present value that does not fit is warned about.
template <typename T, typename Extract>
T setting(const TraySettings& settings, const TraySettings& defaults, std::string_view key, Extract extract,
          T fallback) {
  const std::string name(key);
  if (auto found = settings.find(name); found != settings.end()) {
    if (std::optional<T> value = extract(*found)) return *value;
    warn_wrong_value(key, *found);
  }
  if (auto found = defaults.find(name); found != defaults.end()) {
    if (std::optional<T> value = extract(*found)) return *value;
  }
  return fallback;
}

std::optional<int> as_int(const TraySettings& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    int64_t n = value.get<int64_t>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
  } else if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(n);
  } else if (value.is_number_float()) {
    double n = value.get<double>();
    if (std::isfinite(n) && n == std::trunc(n) && n >= std::numeric_limits<int>::min() &&
        n <= std::numeric_limits<int>::max())
      return static_cast<int>(n);
  }
  return std::nullopt;
}

std::optional<std::string> as_string(const TraySettings& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<std::vector<std::string>> as_string_list(const TraySettings& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

// A domain setting: one text or a list of texts, split and cleaned by coerce_domain_list.
std::optional<std::vector<std::string>> as_domains(const TraySettings& value) {
  if (value.is_string()) return coerce_domain_list(value.get<std::string>());
  if (auto items = as_string_list(value)) return coerce_domain_list(*items);
  return std::nullopt;
}

// One asterisk per character (UTF-8 sequence) of `text`.
std::string asterisks_for(const std::string& text) {
  size_t characters = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) ++characters;
  }
  return std::string(characters, '*');
}

}  // namespace

TraySettings default_tray_config(const std::string& language) {
  TraySettings config = TraySettings::object();
  config["port"] = 1443;
  config["host"] = "127.0.0.1";
  config["dc_ip"] = {"2:149.154.167.220", "4:149.154.167.220"};
  config["verbose"] = false;
  config["check_updates"] = true;
  config["log_max_mb"] = 5;
  config["buf_kb"] = 256;
  config["pool_size"] = 4;
  config["cfproxy"] = true;
  config["cfproxy_user_domain"] = TraySettings::array();
  config["cfproxy_worker_domain"] = TraySettings::array();
  config["ws_keepalive_interval"] = 30;
  config["secret"] = ProxyConfig::random_secret();
  config["language"] = language;
  return config;
}

const TraySettings& DEFAULT_CONFIG() {
  static const TraySettings defaults = default_tray_config(std::string(code(detect_system_language())));
  return defaults;
}

TraySettings parse_config(std::string_view text, const TraySettings& defaults) {
  TraySettings settings = parse_bounded_json<TraySettings>(text);
  if (!settings.is_object())
    throw std::invalid_argument(std::string("the file holds a JSON ") + settings.type_name() + ", not an object");
  for (const auto& [key, value] : defaults.items()) {
    if (!settings.contains(key)) settings[key] = value;
  }
  return settings;
}

TraySettings load_config(const fs::path& file, const TraySettings& defaults) {
  // Left by a save that was interrupted; they may hold the secret.
  remove_stale_temporaries(file.parent_path(), {file.filename().string()});
  std::error_code error;
  if (fs::symlink_status(file, error).type() == fs::file_type::not_found) return defaults;
  try {
    return parse_config(read_file(file, MAX_SETTINGS_FILE_SIZE), defaults);
  } catch (const std::exception& failure) {
    early_warning("Failed to load config: " + logging::describe(failure));
  }
  if (auto kept = keep_aside(file)) {
    early_warning("The settings file that failed to load is kept as " + kept->string());
  } else {
    {
      std::lock_guard lock(load_notes_mutex);
      unkept_files.insert(fs::absolute(file));
    }
    early_warning("The settings file that failed to load could not be kept aside: " + file.string() +
                  " stays as it is, and this run uses the default settings without saving them");
  }
  return defaults;
}

std::vector<std::string> take_config_load_notes() {
  std::lock_guard lock(load_notes_mutex);
  return std::exchange(load_notes, {});
}

bool settings_file_unkept(const fs::path& file) {
  return is_unkept(file);
}

TraySettings load_config() {
  ensure_dirs();
  TraySettings settings = load_config(APP_DIR() / CONFIG_FILE, DEFAULT_CONFIG());
  apply_ui_language(settings);
  return settings;
}

void apply_ui_language(const TraySettings& settings) {
  const auto it = settings.find("language");
  set_language(it != settings.end() && it->is_string() ? it->get<std::string>() : std::string(code(DEFAULT_LOCALE)));
}

std::string format_config(const TraySettings& settings) {
  return settings.dump(2, ' ', false);
}

void save_config(const fs::path& file, const TraySettings& settings) {
  if (is_unkept(file)) {
    // A second chance to keep it, now that the user asks to save; it is never written over.
    auto kept = keep_aside(file);
    if (!kept)
      throw std::system_error(std::make_error_code(std::errc::file_exists),
                              file.string() + " failed to load and cannot be kept aside, so it is not replaced");
    std::lock_guard lock(load_notes_mutex);
    unkept_files.erase(fs::absolute(file));
  }
  // Mode 0600: the settings hold the proxy secret.
  write_file_atomically(file, format_config(settings));
}

void save_config(const TraySettings& settings) {
  ensure_dirs();
  save_config(APP_DIR() / CONFIG_FILE, settings);
}

namespace {

void warn_clamped(std::string_view key, const std::string& given, const std::string& used) {
  log().warn("Config \"{}\" is {}, beyond its limit; using {}", key, given, used);
}

// `value` held to at most `max`; a value above it is warned about under `key`.
int at_most(std::string_view key, int value, int max) {
  if (value <= max) return value;
  warn_clamped(key, std::to_string(value), std::to_string(max));
  return max;
}

// The first `max` entries of `list`; a longer list is warned about under `key`.
std::vector<std::string> first_entries(std::string_view key, std::vector<std::string> list, size_t max) {
  if (list.size() <= max) return list;
  log().warn("Config \"{}\" holds {} entries, more than {}; using the first {}", key, list.size(), max, max);
  list.resize(max);
  return list;
}

std::optional<int> as_port(const TraySettings& value) {
  auto port = as_int(value);
  if (port && (*port < PORT_MIN || *port > PORT_MAX)) return std::nullopt;
  return port;
}

// The listening host is an IPv4 address, as the whole trimmed text.
std::optional<std::string> as_ipv4(const TraySettings& value) {
  if (!value.is_string()) return std::nullopt;
  std::string host(trim(value.get<std::string>()));
  if (!is_ipv4_address(host)) return std::nullopt;
  return host;
}

// A domain list setting, normalised; entries that are no domain name are left out with a warning.
std::vector<std::string> domain_setting(const TraySettings& settings, const TraySettings& defaults,
                                        std::string_view key, size_t max) {
  std::vector<std::string> rejected;
  std::vector<std::string> domains =
      normalize_domain_list(setting(settings, defaults, key, as_domains, std::vector<std::string>{}), &rejected);
  for (const auto& entry : rejected)
    log().warn("Config \"{}\" entry {} is not a domain name; left out", key, logging::quoted(entry, 80));
  return first_entries(key, std::move(domains), max);
}

// Numbers the proxy does not take but whose bounds hold all the same: said once per start.
void warn_other_bounds(const TraySettings& settings) {
  const auto check = [&](const char* key, double max, double min) {
    auto found = settings.find(key);
    if (found == settings.end() || !found->is_number()) return;
    const double value = found->get<double>();
    if (value > max) warn_clamped(key, found->dump(), fmt::format("{}", max));
    if (value < min) warn_clamped(key, found->dump(), fmt::format("{}", min));
  };
  check("log_max_mb", LOG_MAX_MB_MAX, -std::numeric_limits<double>::infinity());
}

}  // namespace

std::optional<std::string> listen_host_setting(const TraySettings& settings) {
  auto found = settings.find("host");
  if (found == settings.end()) return std::nullopt;
  return as_ipv4(*found);
}

std::optional<int> listen_port_setting(const TraySettings& settings) {
  auto found = settings.find("port");
  if (found == settings.end()) return std::nullopt;
  return as_port(*found);
}

bool apply_proxy_config(const TraySettings& settings, const TraySettings& defaults) {
  const ProxyConfig built_in(ProxyConfig::NoSecret{});
  const std::vector<std::string> built_in_dc_ip = {"2:149.154.167.220", "4:149.154.167.220"};

  std::map<int, std::string> redirects;
  try {
    redirects = parse_dc_ip_list(first_entries(
        "dc_ip", setting(settings, defaults, "dc_ip", as_string_list, built_in_dc_ip), DC_IP_ENTRIES_MAX));
  } catch (const DcIpError& error) {
    log().error("Bad config dc_ip: {}", error.what());
    return false;
  }

  ProxyConfig next = proxy_config;
  next.port = setting(settings, defaults, "port", as_port, built_in.port);
  next.host = setting(settings, defaults, "host", as_ipv4, built_in.host);
  next.secret = setting(settings, defaults, "secret", as_string, built_in.secret);
  next.dc_redirects = std::move(redirects);
  // Below the floor a size is raised to it, as older files expect; above the ceiling it is a
  // typing slip, said in the log.
  next.buffer_size =
      std::max(BUF_KB_MIN, at_most("buf_kb", setting(settings, defaults, "buf_kb", as_int, built_in.buffer_size / 1024),
                                   BUF_KB_MAX)) *
      1024;
  next.pool_size = std::max(
      0, at_most("pool_size", setting(settings, defaults, "pool_size", as_int, built_in.pool_size), POOL_SIZE_MAX));
  // The seconds between pings of the pools' idle connections, held to their bounds.
  const int keepalive = at_most(
      "ws_keepalive_interval",
      setting(settings, defaults, "ws_keepalive_interval", as_int, built_in.ws_keepalive_interval), WS_KEEPALIVE_MAX);
  if (keepalive < WS_KEEPALIVE_MIN)
    warn_clamped("ws_keepalive_interval", std::to_string(keepalive), std::to_string(WS_KEEPALIVE_MIN));
  next.ws_keepalive_interval = std::max(WS_KEEPALIVE_MIN, keepalive);
  next.fallback_cfproxy = setting(settings, defaults, "cfproxy", as_flag, built_in.fallback_cfproxy);
  next.cfproxy_user_domains = domain_setting(settings, defaults, "cfproxy_user_domain", USER_DOMAINS_MAX);
  next.cfproxy_worker_domains = domain_setting(settings, defaults, "cfproxy_worker_domain", WORKER_DOMAINS_MAX);
  warn_other_bounds(settings);
  proxy_config = std::move(next);
  return true;
}

bool apply_proxy_config(const TraySettings& settings) {
  return apply_proxy_config(settings, DEFAULT_CONFIG());
}

std::string masked_settings(const TraySettings& settings) {
  constexpr auto replace = nlohmann::json::error_handler_t::replace;
  if (!settings.is_object()) return settings.dump(-1, ' ', false, replace);
  // Written member by member rather than from a masked copy: a copy of the whole tree is not
  // needed to hide one value.
  std::string out = "{";
  for (const auto& [key, value] : settings.items()) {
    if (out.size() > 1) out += ',';
    out += TraySettings(key).dump(-1, ' ', false, replace);
    out += ':';
    if (key == "secret") {
      const std::string stars = value.is_string() ? asterisks_for(value.get_ref<const std::string&>())
                                                  : std::string(value.dump(-1, ' ', false, replace).size(), '*');
      out += TraySettings(stars).dump();
    } else {
      out += value.dump(-1, ' ', false, replace);
    }
  }
  return out + "}";
}

}  // namespace corvane::tray
