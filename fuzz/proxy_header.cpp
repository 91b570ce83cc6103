// Fuzzes the PROXY protocol line parser: any bytes, never a crash, and a label only for a
// PROXY line.
#include <cstdlib>

#include "proxy/proxy_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto header = corvane::parse_proxy_header({data, size});
  if (header.label && !header.is_proxy_line) std::abort();
  if (header.label && header.label->find(':') == std::string::npos) std::abort();
  return 0;
}
