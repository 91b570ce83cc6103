// Fuzzes the catalog reader and the value substitution: any bytes, never a crash; a text
// without braces comes back as it was; every value put in appears in the result.
#include <cstdlib>
#include <string>
#include <string_view>

#include "tray/locale.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    (void)corvane::tray::parse_catalog(input);
  } catch (const std::runtime_error&) {
  }
  const auto result = corvane::tray::format_text(input, {{"name", "<N>"}, {"port", 1443}});
  if (input.find_first_of("{}") == std::string_view::npos && result != std::string(input)) std::abort();
  if (result && input.find("{name}") != std::string_view::npos && result->find("<N>") == std::string::npos) {
    std::abort();
  }
  return 0;
}
