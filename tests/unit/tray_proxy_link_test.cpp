// The link to the tray's proxy: from the settings with their defaults, and masked for the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/test_world.hpp"
#include "tray/proxy_link.hpp"

namespace corvane::tray {
namespace {

constexpr const char* SECRET = testing::SECRET_HEX;

TEST(TrayDeepLinkTest, BuiltFromTheTraySettingsWithDefaultsForWhatIsMissing) {
  EXPECT_EQ(tg_proxy_url({{"host", "127.0.0.1"}, {"port", 1443}, {"secret", SECRET}}),
            std::string("tg://proxy?server=127.0.0.1&port=1443&secret=dd") + SECRET);
  const TraySettings& defaults = DEFAULT_CONFIG();
  const std::string default_link =
      "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + defaults["secret"].get<std::string>();
  EXPECT_EQ(tg_proxy_url(TraySettings::object()), default_link);
  EXPECT_EQ(tg_proxy_url({{"host", 7}, {"port", "1443"}, {"secret", nullptr}}), default_link);
  const std::string any_host = tg_proxy_url({{"host", "0.0.0.0"}, {"port", 1443}, {"secret", SECRET}});
  EXPECT_THAT(any_host, ::testing::Not(::testing::HasSubstr("0.0.0.0")));
  EXPECT_THAT(any_host, ::testing::StartsWith("tg://proxy?server="));
}

TEST(TrayDeepLinkTest, MaskedHidesTheWholeSecretParameterOfEitherForm) {
  ProxyLink link{.host = "127.0.0.1", .port = 1443, .secret = SECRET, .fake_tls_domain = {}};
  EXPECT_EQ(link.masked(), "tg://proxy?server=127.0.0.1&port=1443&secret=" + std::string(34, '*'));
  // The "ee" form carries the domain after the secret: it is no less a part of what is hidden.
  link.fake_tls_domain = "example.com";
  EXPECT_EQ(link.url(),
            std::string("tg://proxy?server=127.0.0.1&port=1443&secret=ee") + SECRET + "6578616d706c652e636f6d");
  EXPECT_EQ(link.masked(), "tg://proxy?server=127.0.0.1&port=1443&secret=" + std::string(2 + 32 + 22, '*'));
}

}  // namespace
}  // namespace corvane::tray
