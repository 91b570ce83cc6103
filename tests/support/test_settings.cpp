#include "support/test_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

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

void expect_default_settings(const ProxySettings& settings) {
  EXPECT_EQ(settings.port, 1443);
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.dc_redirects, (std::map<int, std::string>{{2, "149.154.167.220"}, {4, "149.154.167.220"}}));
  EXPECT_EQ(settings.buffer_size, 256 * 1024);
  EXPECT_EQ(settings.pool_size, 4);
  EXPECT_EQ(settings.ws_keepalive_interval, 30);
  EXPECT_TRUE(settings.fallback_cfproxy);
  EXPECT_THAT(settings.cfproxy_user_domains, ::testing::IsEmpty());
  EXPECT_THAT(settings.cfproxy_worker_domains, ::testing::IsEmpty());
  EXPECT_EQ(settings.fake_tls_domain, "");
  EXPECT_FALSE(settings.proxy_protocol);
}

}  // namespace corvane::testing
