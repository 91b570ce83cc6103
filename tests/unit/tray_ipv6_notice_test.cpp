// Whether IPv6 reaches beyond the machine: a global address on an interface that is up, or a
// usable default route. The addresses every machine has (loopback, link-local, unique-local)
// and the reject route a kernel keeps on lo do not count.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray/ipv6_notice.hpp"

namespace corvane::tray {
namespace {

// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns a
// value. A mistyped address is reported with its text and the case still runs.
InterfaceAddress address(const char* text, bool up = true) {
  InterfaceAddress a;
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.ipv6.data()), 1) << text;
  a.interface_up = up;
  return a;
}

constexpr const char* ZERO = "00000000000000000000000000000000";

// A /proc/net/ipv6_route line: destination and prefix, flags, device.
std::string route(std::string destination, const char* prefix, const char* flags, const char* device) {
  // Ten fields separated by spaces, with the flags ninth and the device last. Numbers are hex, so
  // a prefix of "40" means 64 bits and "80" means 128.
  return destination + " " + prefix + " " + ZERO + " 00 fe800000000000000000000000000001 00000400 00000001 00000000 " +
         flags + " " + device + "\n";
}

TEST(TrayIpv6Test, OnlyAGlobalAddressOnAnInterfaceThatIsUpCounts) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    bool reaches_out;
  };
  // 2000::/3 fixes the top three bits at 001, so the first 16 bits run from 2000 to 3fff. That
  // range alone shuts out fe80, fd12, ff02 and the IPv4-mapped form, and the four boundary cases
  // test both of its edges.
  const Case cases[] = {
      {"none", {}, false},
      {"loopback", {address("::1")}, false},
      {"link-local", {address("fe80::1"), address("fe80::a00:27ff:fe4e:66a1")}, false},
      {"unique-local", {address("fd12:3456:789a::1"), address("fc00::1")}, false},
      {"IPv4-mapped", {address("::ffff:192.0.2.7")}, false},
      {"multicast", {address("ff02::1")}, false},
      {"global", {address("::1"), address("2001:db8::7")}, true},
      {"lowest of 2000::/3", {address("2000::1")}, true},
      {"highest of 2000::/3", {address("3fff:ffff::1")}, true},
      {"just past 2000::/3", {address("4000::1")}, false},
      {"just below 2000::/3", {address("1fff:ffff::1")}, false},
      {"global on an interface that is down", {address("2001:db8::7", false)}, false},
  };
  // The route text is empty, so the addresses alone decide.
  for (const Case& c : cases) EXPECT_EQ(ipv6_reaches_out(c.addresses, ""), c.reaches_out) << c.name;
}

TEST(TrayIpv6Test, OnlyAUsableDefaultRouteCounts) {
  const std::string local = route("fe800000000000000000000000000000", "40", "00000001", "eth0") +
                            route("00000000000000000000000000000001", "80", "80200001", "lo");
  struct Case {
    const char* name;
    std::string routes;
    bool reaches_out;
  };
  // The flags are a hex bit mask: 1 is up, 2 is gateway, 200 is reject. 00450003 is up and counts,
  // 00450002 lacks the up bit, and 00000201 is up but rejects. The short line has four fields
  // instead of ten and must be skipped without reading past its end.
  const Case cases[] = {
      {"empty", "", false},
      {"link-local and loopback only", local, false},
      {"the kernel's reject route on lo", local + route(ZERO, "00", "00200200", "lo"), false},
      {"default via a router", local + route(ZERO, "00", "00450003", "eth0"), true},
      {"default on a tunnel, no gateway", route(ZERO, "00", "00000001", "wg0"), true},
      {"default not up", route(ZERO, "00", "00450002", "eth0"), false},
      {"a reject route elsewhere", route(ZERO, "00", "00000201", "eth0"), false},
      {"a prefix, not the default", route("20010db8000000000000000000000000", "20", "00000001", "eth0"), false},
      {"a short line", std::string(ZERO) + " 00 00000001 eth0\n", false},
      {"flags not hex", route(ZERO, "00", "zz", "eth0"), false},
      {"last line without a line end",
       local + route(ZERO, "00", "00000003", "eth0").substr(0, route(ZERO, "00", "00000003", "eth0").size() - 1), true},
  };
  // No addresses are given, so a true result can come from the route text alone.
  for (const Case& c : cases) EXPECT_EQ(ipv6_reaches_out({}, c.routes), c.reaches_out) << c.name;
}

}  // namespace
}  // namespace corvane::tray
