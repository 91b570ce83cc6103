#include "tray/settings_schema.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/text.hpp"
#include "tray/locale.hpp"

namespace corvane::tray::setting {

std::optional<bool> as_flag(const TraySettings& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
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

std::optional<double> as_number(const TraySettings& value) {
  if (value.is_number() && std::isfinite(value.get<double>())) return value.get<double>();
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

std::optional<int> as_port(const TraySettings& value) {
  auto port = as_int(value);
  if (port && (*port < PORT.bound.min || *port > PORT.bound.max)) return std::nullopt;
  return port;
}

std::optional<std::string> as_ipv4(const TraySettings& value) {
  if (!value.is_string()) return std::nullopt;
  std::string host(trim(value.get<std::string>()));
  if (!is_ipv4_address(host)) return std::nullopt;
  return host;
}

std::optional<std::vector<std::string>> as_domains(const TraySettings& value) {
  if (value.is_string()) return coerce_domain_list(value.get<std::string>());
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& item : value)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return coerce_domain_list(texts);
}

std::optional<std::string> as_appearance(const TraySettings& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (std::find(APPEARANCE_KEYS.begin(), APPEARANCE_KEYS.end(), text) == APPEARANCE_KEYS.end()) return std::nullopt;
  return text;
}

namespace {

// The proxy's own defaults; drawing no secret, as none of them needs one.
const ProxySettings& proxy_defaults() {
  static const ProxySettings defaults(ProxySettings::NoSecret{});
  return defaults;
}

}  // namespace

TraySettings default_port() {
  return proxy_defaults().port;
}

TraySettings default_host() {
  return proxy_defaults().host;
}

TraySettings default_dc_ip() {
  TraySettings entries = TraySettings::array();
  for (const auto& [dc, address] : proxy_defaults().dc_redirects) entries.push_back(std::to_string(dc) + ":" + address);
  return entries;
}

TraySettings default_buf_kb() {
  return proxy_defaults().buffer_size / 1024;
}

TraySettings default_pool_size() {
  return proxy_defaults().pool_size;
}

TraySettings default_cfproxy() {
  return proxy_defaults().fallback_cfproxy;
}

TraySettings default_ws_keepalive_interval() {
  return proxy_defaults().ws_keepalive_interval;
}

TraySettings default_language() {
  return std::string(code(DEFAULT_LOCALE));
}

}  // namespace corvane::tray::setting
