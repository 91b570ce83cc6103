#include "tray/form_values.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/unicode_text.hpp"
#include "build_settings.hpp"
#include "tray/locale.hpp"
#include "tray/settings_schema.hpp"

namespace corvane::tray {

namespace {

/// How a value reads in an entry: text as it is, anything else as JSON.
std::string text_form(const TraySettings* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

/// A decimal integer with an optional sign, from PORT_MIN to PORT_MAX.
std::optional<long long> port_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < PORT_MIN || value > PORT_MAX) return std::nullopt;
  return value;
}

/// A finite decimal number: optional sign, fraction and exponent.
std::optional<double> finite_number(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::vector<std::string> dc_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(trim(text))};
  for (std::string line; std::getline(in, line);)
    if (const std::string_view cleaned = trim(line); !cleaned.empty()) lines.emplace_back(cleaned);
  return lines;
}

// A domain field's names, normalised, or the message that refuses them.
std::variant<std::vector<std::string>, std::string> domain_field(const std::string& text, size_t max) {
  std::vector<std::string> rejected;
  std::vector<std::string> domains = normalize_domain_list(coerce_domain_list(text), &rejected);
  if (!rejected.empty()) return t("validation.bad_domain", {{"entry", rejected.front()}});
  if (domains.size() > max) return t("validation.too_many_domains", {{"max", std::to_string(max)}});
  return domains;
}

// The message for the first advanced value above its ceiling; below a floor the proxy raises it.
std::optional<std::string> advanced_above_bound(const TraySettings& record) {
  const auto above = [&](const auto& key) {
    const TraySettings* value = key.stored(record);
    return value != nullptr && value->is_number() && value->template get<double>() > key.bound.max;
  };
  const auto message = [](const auto& key) {
    return t("validation." + std::string(key.key) + "_max", {{"max", fmt::format("{}", key.bound.max)}});
  };
  if (above(setting::BUF_KB)) return message(setting::BUF_KB);
  if (above(setting::POOL_SIZE)) return message(setting::POOL_SIZE);
  if (above(setting::LOG_MAX_MB)) return message(setting::LOG_MAX_MB);
  return std::nullopt;
}

}  // namespace

FormInputs form_inputs_from(const TraySettings& cfg, const TraySettings& defaults) {
  FormInputs inputs;
  // Text fields show what the file holds, fitting or not, so the user sees what to correct.
  inputs.host = text_form(setting::HOST.stored(cfg, defaults));
  inputs.port = text_form(setting::PORT.stored(cfg, defaults));
  inputs.secret = text_form(setting::SECRET.stored(cfg, defaults));
  if (const TraySettings* dcs = setting::DC_IP.stored(cfg, defaults); dcs != nullptr && dcs->is_array()) {
    std::vector<std::string> lines;
    for (const auto& entry : *dcs) lines.push_back(text_form(&entry));
    inputs.dc_text = fmt::format("{}", fmt::join(lines, "\n"));
  }
  inputs.verbose = setting::VERBOSE.get(cfg, defaults);
  inputs.adv = {text_form(setting::BUF_KB.stored(cfg, defaults)), text_form(setting::POOL_SIZE.stored(cfg, defaults)),
                text_form(setting::LOG_MAX_MB.stored(cfg, defaults))};
  inputs.check_updates = setting::CHECK_UPDATES.get(cfg, defaults);
  inputs.cfproxy = setting::CFPROXY.get(cfg, defaults);
  const auto user_domains = setting::CFPROXY_USER_DOMAIN.get(cfg, defaults);
  inputs.user_domain_enabled = !user_domains.empty();
  inputs.cfproxy_user_domain = fmt::format("{}", fmt::join(user_domains, ", "));
  inputs.cfproxy_worker_domain = fmt::format("{}", fmt::join(setting::CFPROXY_WORKER_DOMAIN.get(cfg, defaults), ", "));
  inputs.appearance = setting::APPEARANCE.get(cfg);
  inputs.language = std::string(code(parse_locale(setting::LANGUAGE.get(cfg, defaults))));
  return inputs;
}

std::vector<std::string> appearance_options() {
  std::vector<std::string> labels;
  for (std::string_view key : APPEARANCE_KEYS) labels.push_back(t("appearance." + std::string(key)));
  return labels;
}

std::string dc_validation_message(const DcIpError& error) {
  if (error.entry().empty()) return error.what();
  return t(error.kind() == DcIpError::Kind::format ? "validation.dc_format" : "validation.dc_invalid",
           {{"entry", error.entry()}});
}

std::variant<TraySettings, std::string> validate_config_form(const FormInputs& inputs, const TraySettings& defaults) {
  const std::string host(trim(inputs.host));
  if (!is_ipv4_address(host)) return t("validation.bad_host");
  const auto port = port_number(trim(inputs.port));
  if (!port) return t("validation.bad_port");
  const std::vector<std::string> dcs = dc_lines(inputs.dc_text);
  if (dcs.size() > DC_IP_ENTRIES_MAX) return t("validation.too_many_dc", {{"max", std::to_string(DC_IP_ENTRIES_MAX)}});
  try {
    parse_dc_ip_list(dcs);
  } catch (const DcIpError& error) {
    return dc_validation_message(error);
  }
  const std::string secret(trim(inputs.secret));
  if (unicode::decode_utf8(secret).size() != 32) return t("validation.bad_secret_len");
  if (!std::all_of(secret.begin(), secret.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return t("validation.bad_secret_hex");
  auto user_domains =
      domain_field(inputs.user_domain_enabled ? inputs.cfproxy_user_domain : std::string(), USER_DOMAINS_MAX);
  if (auto* problem = std::get_if<std::string>(&user_domains)) return *problem;
  auto worker_domains = domain_field(inputs.cfproxy_worker_domain, WORKER_DOMAINS_MAX);
  if (auto* problem = std::get_if<std::string>(&worker_domains)) return *problem;

  TraySettings record = TraySettings::object();
  record["host"] = host;
  record["port"] = *port;
  record["secret"] = secret;
  record["dc_ip"] = dcs;
  record["verbose"] = inputs.verbose;
  merge_adv_from_form(inputs.adv, record, defaults);
  if (auto problem = advanced_above_bound(record)) return *problem;
  record["check_updates"] = inputs.check_updates;
  record["cfproxy"] = inputs.cfproxy;
  record["cfproxy_user_domain"] = std::get<std::vector<std::string>>(std::move(user_domains));
  record["cfproxy_worker_domain"] = std::get<std::vector<std::string>>(std::move(worker_domains));
  record["appearance"] =
      setting::as_appearance(TraySettings(inputs.appearance)).value_or(setting::APPEARANCE.fallback());
  record["language"] = std::string(code(parse_locale(inputs.language)));
  return record;
}

void merge_adv_from_form(const std::array<std::string, 3>& adv, TraySettings& base, const TraySettings& defaults) {
  for (size_t i = 0; i < ADV_KEYS.size(); ++i) {
    const std::string key(ADV_KEYS[i]);
    const TraySettings fallback = defaults.contains(key) ? defaults[key] : TraySettings();
    const std::optional<double> number = finite_number(adv[i]);
    if (key == "log_max_mb") {
      base[key] = number ? TraySettings(*number) : fallback;
      continue;
    }
    // Cut toward zero; a number beyond what an integer holds is no usable size either.
    constexpr double LIMIT = 9.0e18;
    if (number && std::abs(*number) < LIMIT)
      base[key] = static_cast<long long>(std::trunc(*number));
    else
      base[key] = fallback;
  }
}

bool settings_changed(const TraySettings& config, const TraySettings& record) {
  for (const auto& [key, value] : record.items())
    if (!config.contains(key) || config[key] != value) return true;
  return false;
}

bool proxy_settings_changed(const TraySettings& config, const TraySettings& record) {
  for (const auto& [key, value] : record.items()) {
    if (std::find(UI_ONLY_KEYS.begin(), UI_ONLY_KEYS.end(), key) != UI_ONLY_KEYS.end()) continue;
    if (!config.contains(key) || config[key] != value) return true;
  }
  return false;
}

std::string update_status_text(const UpdateStatus& status) {
  const bool has_latest = status.latest && !status.latest->empty();
  if (status.error && !status.error->empty()) return t("updates.status_error");
  if (!status.checked) return t("updates.status_pending");
  if (status.has_update && has_latest)
    return t("updates.status_available", {{"latest", *status.latest}, {"current", PROXY_VERSION}});
  if (status.ahead_of_release && has_latest)
    return t("updates.status_ahead", {{"current", PROXY_VERSION}, {"latest", *status.latest}});
  return t("updates.status_latest");
}

std::string release_page_url(const UpdateStatus& status) {
  return page_or_default(status.html_url.value_or(""));
}

std::string new_secret() {
  return ProxySettings::random_secret();
}

}  // namespace corvane::tray
