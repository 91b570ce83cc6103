// Fuzzes the domain-list file parser, the scrambled-name decoder and the pool normalisation:
// any bytes, never a crash, no empty entry, and every name that survives normalisation is valid,
// unique and already in its normal form.
#include "protocol/domain_list.hpp"

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = corvane::parse_domain_list(text);
  for (const auto& entry : entries) {
    if (entry.empty()) std::abort();
  }
  (void)corvane::dd(text);
  auto pool = corvane::normalize_domain_pool(entries);
  std::set<std::string> seen;
  for (const auto& name : pool) {
    if (!corvane::is_valid_domain(name) || !seen.insert(name).second) std::abort();
    if (corvane::normalize_domain_pool({name}) != std::vector<std::string>{name}) std::abort();
  }
  return 0;
}
