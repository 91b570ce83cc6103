// The IPv6 warning: whether IPv6 reaches beyond this machine, and the notice given once per data
// directory when it does.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::tray {

/// Shows (text, title) in the tray's information box.
using InfoCallback = std::function<void(const std::string& text, const std::string& title)>;

/// One address of a network interface.
struct InterfaceAddress {
  std::array<uint8_t, 16> ipv6{};  // the IPv6 address
  bool interface_up = false;
};

/// Whether IPv6 reaches beyond this machine, from what the system shows: a global unicast
/// address (2000::/3) on an interface that is up, or a default route (::/0, up, not a reject
/// route, not on the loopback device) in `ipv6_route`, text in the form of /proc/net/ipv6_route.
/// Loopback, link-local and unique-local addresses alone do not count: every machine has them.
bool ipv6_reaches_out(std::span<const InterfaceAddress> addresses, std::string_view ipv6_route);

/// ipv6_reaches_out over this machine's interfaces (getifaddrs) and /proc/net/ipv6_route.
bool has_ipv6();

/// Gives the IPv6 warning once per data directory `dir`: when the marker ".ipv6_warned" is
/// absent and `ipv6` answers true, the marker is made first, then `show_info` shows the warning
/// on the returned thread; the caller does not wait for the user. The thread, not joinable when
/// nothing is shown, is joined when dropped.
std::jthread check_ipv6_warning(InfoCallback show_info, const std::filesystem::path& dir,
                                const std::function<bool()>& ipv6 = has_ipv6);
std::jthread check_ipv6_warning(InfoCallback show_info);

}  // namespace corvane::tray
