// Fuzzes the release cache's reader and writer and the version parser: any bytes, never a
// crash; what the writer makes is one ASCII line that reads back and writes again unchanged.
#include <cstdlib>
#include <string>
#include <string_view>

#include "tray/update_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cache = corvane::tray::parse_cache(input);
  const std::string text = corvane::tray::format_cache(cache);
  if (text.find('\n') != std::string::npos || corvane::tray::format_cache(corvane::tray::parse_cache(text)) != text) {
    std::abort();
  }
  for (unsigned char c : text) {
    if (c >= 0x80) std::abort();
  }
  if (corvane::tray::parse_version_tuple(input).empty()) std::abort();
  (void)corvane::tray::version_gt(input, "1.8.1");
  return 0;
}
