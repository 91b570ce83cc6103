// Test settings for an in-process proxy, restored afterwards.
#pragma once

#include <string>

#include "base/settings.hpp"

namespace corvane::testing {

/// Points `proxy_config` at a free loopback port with `secret_hex`, the default DC map, no pool
/// and no Cloudflare fallback (so nothing reaches beyond the test's own peers), and puts the
/// previous settings back when destroyed. Tests change fields further as they need.
class ScopedProxyConfig {
 public:
  explicit ScopedProxyConfig(const std::string& secret_hex);
  ~ScopedProxyConfig() { proxy_config = saved_; }
  ScopedProxyConfig(const ScopedProxyConfig&) = delete;
  ScopedProxyConfig& operator=(const ScopedProxyConfig&) = delete;

 private:
  ProxyConfig saved_;
};

}  // namespace corvane::testing
