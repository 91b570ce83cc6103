/*
 * Turns the settings file into one JSON object and back, and copies that object into the global
 * proxy_config. A load parses the text, fills absent keys from the defaults and, when the text is
 * unusable, moves the file aside and goes on with the defaults. Types are not checked at that
 * point: apply_proxy_config does so later, key by key, through setting() and the as_* readers, so
 * a wrong value costs one key and not the whole file. The shorter overloads tie this to the app
 * directory and DEFAULT_CONFIG().
 */
#include "tray/tray_config.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"

namespace corvane::tray {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BROKEN_SUFFIX = ".broken";

// Loading happens before logging is set up, so its warnings go to stderr as bare text.
void early_warning(const std::string& text) {
  // The text is an argument and not the format, because file names and parser messages may contain
  // percent signs.
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Renames a file that failed to load out of the way of the next save: "<file>.broken", or
// "<file>.broken.N" for the first N not taken, so an earlier kept copy survives too.
std::optional<fs::path> keep_aside(const fs::path& file) {
  // After 999 taken names it gives up, and the caller reports that the file stayed where it was.
  for (int n = 1; n < 1000; ++n) {
    fs::path target = file;
    target += BROKEN_SUFFIX;
    if (n > 1) target += "." + std::to_string(n);
    std::error_code error;
    // symlink_status does not follow links, so a dangling link also counts as taken. The test
    // matters because rename would silently replace an existing file.
    if (fs::exists(fs::symlink_status(target, error))) continue;
    fs::rename(file, target, error);
    if (error) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

// The replacing error handler is needed because the default one throws on invalid UTF-8, which
// would turn a warning into a failure.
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
  // A key that is present with null counts as a wrong value, not as absent: no reader accepts
  // null, so it is warned about and the default is used.
  if (auto found = settings.find(name); found != settings.end()) {
    if (std::optional<T> value = extract(*found)) return *value;
    warn_wrong_value(key, *found);
  }
  // A default that does not fit is passed over without a warning, since the user did not write it.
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

std::optional<bool> as_bool(const TraySettings& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

// One item that is not text rejects the whole list. An empty array is a valid value, so it gives
// an empty list and not the default.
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
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is C3 A9 and gives
  // one asterisk.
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
  // Braces holding plain strings make a JSON array; if each element were a pair starting with a
  // string, the library would build an object instead.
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
  TraySettings settings = TraySettings::parse(text);
  if (!settings.is_object())
    throw std::invalid_argument(std::string("the file holds a JSON ") + settings.type_name() + ", not an object");
  // Only absence is tested, so a key holding null or a wrong type stays as the user wrote it and
  // is judged by apply_proxy_config.
  for (const auto& [key, value] : defaults.items()) {
    if (!settings.contains(key)) settings[key] = value;
  }
  return settings;
}

TraySettings load_config(const fs::path& file, const TraySettings& defaults) {
  std::error_code error;
  // Only a definite "not there" returns early. When the check itself fails, for example on a
  // directory without access, reading is still tried so that the failure gets reported.
  if (!fs::exists(file, error) && !error) return defaults;
  try {
    return parse_config(read_file(file), defaults);
  } catch (const std::exception& failure) {
    early_warning("Failed to load config: " + logging::describe(failure));
  }
  if (auto kept = keep_aside(file))
    early_warning("The settings file that failed to load is kept as " + kept->string());
  else
    early_warning("The settings file that failed to load could not be kept aside: " + file.string());
  return defaults;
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
  // Invalid UTF-8 in a value makes this throw. save_config builds the text before it calls the
  // file writer, so the old file is untouched in that case.
  return settings.dump(2, ' ', false);
}

void save_config(const fs::path& file, const TraySettings& settings) {
  // Mode 0600: the settings hold the proxy secret.
  write_file_atomically(file, format_config(settings));
}

void save_config(const TraySettings& settings) {
  ensure_dirs();
  save_config(APP_DIR() / CONFIG_FILE, settings);
}

bool apply_proxy_config(const TraySettings& settings, const TraySettings& defaults) {
  // Last resort for a key that neither the settings nor the defaults supply in a usable form.
  const ProxyConfig built_in(ProxyConfig::NoSecret{});
  const std::vector<std::string> built_in_dc_ip = {"2:149.154.167.220", "4:149.154.167.220"};

  // Parsed before anything else because this is the one setting that can refuse the whole apply. A
  // "dc_ip" of the wrong type, such as 5, only falls back to the default list; a list with an
  // entry that parse_dc_ip_list rejects returns false.
  std::map<int, std::string> redirects;
  try {
    redirects = parse_dc_ip_list(setting(settings, defaults, "dc_ip", as_string_list, built_in_dc_ip));
  } catch (const DcIpError& error) {
    log().error("Bad config dc_ip: {}", error.what());
    return false;
  }

  // Starts from the current record so that fields not set here keep their values. Working on a
  // copy also leaves proxy_config as it was if anything below throws.
  ProxyConfig next = proxy_config;
  next.port = setting(settings, defaults, "port", as_int, built_in.port);
  next.host = setting(settings, defaults, "host", as_string, built_in.host);
  next.secret = setting(settings, defaults, "secret", as_string, built_in.secret);
  next.dc_redirects = std::move(redirects);
  // At least 4 KiB: smaller socket buffers would cost a system call per few packets. Values
  // whose byte count does not fit an int are out of range.
  next.buffer_size = std::max(4, setting(
                                     settings, defaults, "buf_kb",
                                     [](const TraySettings& value) -> std::optional<int> {
                                       auto kb = as_int(value);
                                       // The largest accepted value is 2097151, which gives
                                       // 2147482624 bytes; 2097152 would give 2^31 and overflow
                                       // int. A rejected value is warned about and replaced by the
                                       // default, not cut to the limit.
                                       if (kb && *kb > std::numeric_limits<int>::max() / 1024) return std::nullopt;
                                       return kb;
                                     },
                                     built_in.buffer_size / 1024)) *
                     1024;
  // A negative number is a valid int, so it becomes 0 here without a warning.
  next.pool_size = std::max(0, setting(settings, defaults, "pool_size", as_int, built_in.pool_size));
  next.fallback_cfproxy = setting(settings, defaults, "cfproxy", as_bool, built_in.fallback_cfproxy);
  next.cfproxy_user_domains =
      setting(settings, defaults, "cfproxy_user_domain", as_domains, built_in.cfproxy_user_domains);
  next.cfproxy_worker_domains =
      setting(settings, defaults, "cfproxy_worker_domain", as_domains, built_in.cfproxy_worker_domains);
  proxy_config = std::move(next);
  return true;
}

bool apply_proxy_config(const TraySettings& settings) {
  return apply_proxy_config(settings, DEFAULT_CONFIG());
}

std::string masked_settings(const TraySettings& settings) {
  // The masking works on a copy; the caller's settings keep the real secret.
  TraySettings shown = settings;
  if (shown.is_object() && shown.contains("secret")) {
    const TraySettings& secret = shown["secret"];
    // A secret that is not text is masked by the length of its JSON form: 12345 becomes five
    // asterisks. The right side is a finished string before the assignment replaces the value that
    // `secret` refers to.
    shown["secret"] =
        secret.is_string()
            ? asterisks_for(secret.get<std::string>())
            : std::string(secret.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size(), '*');
  }
  return shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane::tray
