#include "support/test_settings.hpp"

#include "support/tcp_peer.hpp"

namespace corvane::testing {

ProxySettings test_settings(const std::string& secret_hex) {
  ProxySettings settings(ProxySettings::NoSecret{});
  settings.host = "127.0.0.1";
  settings.port = free_tcp_port();
  settings.secret = secret_hex;
  settings.dc_redirects = {{2, "149.154.167.220"}, {4, "149.154.167.220"}};
  settings.fallback_cfproxy = false;
  settings.pool_size = 0;
  return settings;
}

}  // namespace corvane::testing
