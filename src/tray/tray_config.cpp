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
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/settings_schema.hpp"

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

// The replacing error handler is needed because the default one throws on invalid UTF-8, which
// would turn a warning into a failure.
void warn_wrong_value(std::string_view key, const TraySettings& value) {
  // The log never shows the secret, not even one of the wrong type.
  const std::string shown =
      key == "secret" ? std::string("hidden")
                      : logging::escaped(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 80);
  log().warn("Config \"{}\" has a value of the wrong type or range ({}); using the default", key, shown);
}

// The setting's value, else the default's, else the built-in one; a present value that does
// not fit is warned about.
template <typename T>
T warned(const setting::SettingValue<T>& key, const TraySettings& settings, const TraySettings& defaults) {
  if (const TraySettings* value = key.stored(settings); value != nullptr && !key.read(*value))
    warn_wrong_value(key.key, *value);
  return key.get(settings, defaults);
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
  std::apply([&](const auto*... key) { ((config[std::string(key->key)] = key->built_in()), ...); },
             setting::NEW_FILE_KEYS);
  config[std::string(setting::SECRET.key)] = ProxySettings::random_secret();
  config[std::string(setting::LANGUAGE.key)] = language;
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
  set_language(setting::LANGUAGE.get(settings, DEFAULT_CONFIG()));
}

std::string format_config(const TraySettings& settings) {
  // Invalid UTF-8 in a value makes this throw. save_config builds the text before it calls the
  // file writer, so the old file is untouched in that case.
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

// Whether a number below its floor is said in the log when it is raised to it.
enum class Floor { silent, warned };

// The key's number held to its bound: above the ceiling lowered to it, a typing slip said in the
// log; below the floor raised to it, silently where older files expect that.
int within_bound(const setting::SettingValue<int>& key, int value, Floor floor = Floor::silent) {
  const int max = static_cast<int>(key.bound.max);
  const int min = static_cast<int>(key.bound.min);
  if (value > max) {
    warn_clamped(key.key, std::to_string(value), std::to_string(max));
    return max;
  }
  if (value < min && floor == Floor::warned) warn_clamped(key.key, std::to_string(value), std::to_string(min));
  return std::max(min, value);
}

// The first entries of `list` the key's bound allows; a longer list is warned about.
std::vector<std::string> first_entries(const setting::SettingValue<std::vector<std::string>>& key,
                                       std::vector<std::string> list) {
  const auto max = static_cast<size_t>(key.bound.max);
  if (list.size() <= max) return list;
  log().warn("Config \"{}\" holds {} entries, more than {}; using the first {}", key.key, list.size(), max, max);
  list.resize(max);
  return list;
}

// A domain list setting, normalised; entries that are no domain name are left out with a warning.
std::vector<std::string> domain_setting(const setting::SettingValue<std::vector<std::string>>& key,
                                        const TraySettings& settings, const TraySettings& defaults) {
  std::vector<std::string> rejected;
  std::vector<std::string> domains = normalize_domain_list(warned(key, settings, defaults), &rejected);
  for (const auto& entry : rejected)
    log().warn("Config \"{}\" entry {} is not a domain name; left out", key.key, logging::quoted(entry, 80));
  return first_entries(key, std::move(domains));
}

// Numbers the proxy does not take but whose bounds hold all the same: said once per start.
void warn_other_bounds(const TraySettings& settings) {
  const auto check = [&](const setting::SettingValue<double>& key) {
    const TraySettings* found = key.stored(settings);
    if (found == nullptr || !found->is_number()) return;
    const double value = found->get<double>();
    if (value > key.bound.max) warn_clamped(key.key, found->dump(), fmt::format("{}", key.bound.max));
    if (value < key.bound.min) warn_clamped(key.key, found->dump(), fmt::format("{}", key.bound.min));
  };
  check(setting::LOG_MAX_MB);
}

}  // namespace

std::optional<ProxySettings> proxy_settings_from(const TraySettings& settings, const TraySettings& defaults) {
  std::map<int, std::string> redirects;
  try {
    redirects = parse_dc_ip_list(first_entries(setting::DC_IP, warned(setting::DC_IP, settings, defaults)));
  } catch (const DcIpError& error) {
    log().error("Bad config dc_ip: {}", error.what());
    return std::nullopt;
  }

  ProxySettings next(ProxySettings::NoSecret{});
  next.port = warned(setting::PORT, settings, defaults);
  next.host = warned(setting::HOST, settings, defaults);
  next.secret = warned(setting::SECRET, settings, defaults);
  next.dc_redirects = std::move(redirects);
  next.buffer_size = within_bound(setting::BUF_KB, warned(setting::BUF_KB, settings, defaults)) * 1024;
  next.pool_size = within_bound(setting::POOL_SIZE, warned(setting::POOL_SIZE, settings, defaults));
  next.ws_keepalive_interval = within_bound(setting::WS_KEEPALIVE_INTERVAL,
                                            warned(setting::WS_KEEPALIVE_INTERVAL, settings, defaults), Floor::warned);
  next.fallback_cfproxy = warned(setting::CFPROXY, settings, defaults);
  next.cfproxy_user_domains = domain_setting(setting::CFPROXY_USER_DOMAIN, settings, defaults);
  next.cfproxy_worker_domains = domain_setting(setting::CFPROXY_WORKER_DOMAIN, settings, defaults);
  warn_other_bounds(settings);
  return next;
}

std::optional<ProxySettings> proxy_settings_from(const TraySettings& settings) {
  return proxy_settings_from(settings, DEFAULT_CONFIG());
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
