/*
 * Overwrites the global proxy settings with local test values, once the member initialiser has
 * copied the old ones for the destructor to put back. A field not assigned here keeps the value it
 * had.
 */
#include "support/scoped_proxy_config.hpp"

#include "support/tcp_peer.hpp"

namespace corvane::testing {

ScopedProxyConfig::ScopedProxyConfig(const std::string& secret_hex) : saved_(proxy_config) {
  proxy_config.host = "127.0.0.1";
  proxy_config.port = free_tcp_port();
  proxy_config.secret = secret_hex;
  proxy_config.dc_redirects = {{2, "149.154.167.220"}, {4, "149.154.167.220"}};
  proxy_config.fallback_cfproxy = false;
  proxy_config.cfproxy_user_domains.clear();
  proxy_config.cfproxy_worker_domains.clear();
  proxy_config.pool_size = 0;
  proxy_config.fake_tls_domain.clear();
  proxy_config.proxy_protocol = false;
}

}  // namespace corvane::testing
