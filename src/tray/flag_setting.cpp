#include "tray/flag_setting.hpp"

#include <string>

namespace corvane::tray {

std::optional<bool> as_flag(const TraySettings& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

namespace {

std::optional<bool> flag_of(const TraySettings& settings, std::string_view key) {
  if (!settings.is_object()) return std::nullopt;
  const auto found = settings.find(std::string(key));
  return found != settings.end() ? as_flag(*found) : std::nullopt;
}

}  // namespace

bool flag_setting(const TraySettings& settings, const TraySettings& defaults, std::string_view key, bool otherwise) {
  if (auto value = flag_of(settings, key)) return *value;
  return flag_of(defaults, key).value_or(otherwise);
}

bool flag_setting(const TraySettings& settings, std::string_view key, bool otherwise) {
  return flag_of(settings, key).value_or(otherwise);
}

}  // namespace corvane::tray
