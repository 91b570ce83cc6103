#include "protocol/transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "build_settings.hpp"

namespace corvane {
namespace {

TEST(WsDomains, PlainNameFirstExceptForMediaAndDc203IsDc2) {
  const std::string base(build::TELEGRAM_WEB_DOMAIN);
  const std::array<std::string, 2> dc2{"kws2." + base, "kws2-1." + base};
  const std::array<std::string, 2> dc2_media{"kws2-1." + base, "kws2." + base};
  EXPECT_EQ(ws_domains(2, false), dc2);
  EXPECT_EQ(ws_domains(2, true), dc2_media);
  EXPECT_EQ(ws_domains(203, false), dc2);
  EXPECT_EQ(ws_domains(203, true), dc2_media);
  EXPECT_EQ(ws_domains(5, false), (std::array<std::string, 2>{"kws5." + base, "kws5-1." + base}));
}

TEST(GetLinkHost, OnlyTheIpv4AnyAddressIsResolved) {
  for (const char* host : {"::", "127.0.0.1", "localhost", "10.1.2.3", "0.0.0.0 ", ""}) {
    EXPECT_EQ(get_link_host(host), host);
  }
}

// /proc/net/route lists the IPv4 routes of this network namespace; a default route has
// destination 00000000.
bool has_ipv4_default_route() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (fields >> iface >> destination && destination == "00000000") return true;
  }
  return false;
}

TEST(GetLinkHost, AnyAddressGivesALocalIpv4AddressOrLoopbackWithoutARoute) {
  const std::string host = get_link_host("0.0.0.0");
  in_addr parsed{};
  ASSERT_EQ(inet_pton(AF_INET, host.c_str(), &parsed), 1) << host;
  EXPECT_NE(host, "0.0.0.0");
  if (!has_ipv4_default_route()) {
    EXPECT_EQ(host, "127.0.0.1");
  }
}

}  // namespace
}  // namespace corvane
