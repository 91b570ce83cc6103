// Fuzzes the settings file reader, the writer and the copy into the proxy settings: any bytes,
// never a crash; what loads has every default key, writes without error, reads back equal, and
// copies into the proxy settings without throwing.
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/settings.hpp"
#include "tray/tray_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using corvane::tray::TraySettings;
  static const TraySettings defaults = [] {
    TraySettings d = corvane::tray::default_tray_config("en");
    d["secret"] = "0123456789abcdef0123456789abcdef";
    return d;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TraySettings settings;
  try {
    settings = corvane::tray::parse_config(text, defaults);
  } catch (const std::exception&) {
    return 0;
  }
  for (const auto& item : defaults.items()) {
    if (!settings.contains(item.key())) std::abort();
  }
  if (corvane::tray::parse_config(corvane::tray::format_config(settings), defaults) != settings) std::abort();
  (void)corvane::tray::masked_settings(settings);
  (void)corvane::tray::proxy_settings_from(settings, defaults);
  return 0;
}
