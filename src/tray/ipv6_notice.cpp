#include "tray/ipv6_notice.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/logging.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/tray_config.hpp"

namespace fs = std::filesystem;

namespace corvane::tray {

namespace {

// Flags of /proc/net/ipv6_route (linux/ipv6_route.h).
constexpr unsigned long ROUTE_UP = 0x0001;
constexpr unsigned long ROUTE_REJECT = 0x0200;
// A route table with thousands of entries is a router's, not a desktop's: past this much text
// the rest is not read.
constexpr size_t MAX_ROUTE_TEXT = size_t{1} << 20;

bool is_global_unicast(const std::array<uint8_t, 16>& address) {
  return (address[0] & 0xe0) == 0x20;
}

// One line of /proc/net/ipv6_route: destination, its prefix length, source, its prefix length,
// next hop, metric, reference count, use count, flags, device; all but the device in hex.
bool is_default_route(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty() && fields.size() < 11) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(" \t"), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  if (fields.size() != 10) return false;
  const bool to_anywhere = fields[0].size() == 32 && fields[0].find_first_not_of('0') == std::string_view::npos;
  if (!to_anywhere || fields[1] != "00") return false;
  unsigned long flags = 0;
  const auto [end, error] = std::from_chars(fields[8].data(), fields[8].data() + fields[8].size(), flags, 16);
  if (error != std::errc() || end != fields[8].data() + fields[8].size()) return false;
  return (flags & ROUTE_UP) != 0 && (flags & ROUTE_REJECT) == 0 && fields[9] != "lo";
}

}  // namespace

bool ipv6_reaches_out(std::span<const InterfaceAddress> addresses, std::string_view ipv6_route) {
  for (const InterfaceAddress& a : addresses) {
    if (a.interface_up && is_global_unicast(a.ipv6)) return true;
  }
  while (!ipv6_route.empty()) {
    const size_t end = std::min(ipv6_route.find('\n'), ipv6_route.size());
    if (is_default_route(ipv6_route.substr(0, end))) return true;
    ipv6_route.remove_prefix(std::min(end + 1, ipv6_route.size()));
  }
  return false;
}

bool has_ipv6() {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
      InterfaceAddress entry;
      const auto* address = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(entry.ipv6.data(), &address->sin6_addr, entry.ipv6.size());
      entry.interface_up = (a->ifa_flags & IFF_UP) != 0;
      addresses.push_back(entry);
    }
    ::freeifaddrs(list);
  }
  std::string routes(MAX_ROUTE_TEXT, '\0');
  std::ifstream file("/proc/net/ipv6_route", std::ios::binary);
  file.read(routes.data(), static_cast<std::streamsize>(routes.size()));
  routes.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return ipv6_reaches_out(addresses, routes);
}

std::jthread check_ipv6_warning(InfoCallback show_info, const fs::path& dir, const std::function<bool()>& ipv6) {
  ensure_dirs(dir);
  const fs::path marker = dir / IPV6_WARN_MARKER;
  std::error_code error;
  if (fs::exists(marker, error) || !ipv6()) return {};
  // Made before anything is shown: the warning is given once even if it is never dismissed.
  touch_private_file(marker);
  return std::jthread([show_info = std::move(show_info)] {
    try {
      if (show_info) show_info(t("ipv6.warning"), t("app.name"));
    } catch (...) {
      log().warn("Cannot show the IPv6 warning: {}", logging::describe(std::current_exception()));
    }
  });
}

std::jthread check_ipv6_warning(InfoCallback show_info) {
  return check_ipv6_warning(std::move(show_info), APP_DIR());
}

}  // namespace corvane::tray
