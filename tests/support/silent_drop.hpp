// Addresses of the test world that vanish on demand: packets to them are lost without an answer
// or a reset, as behind a firewall that drops, or on the old network after a Wi-Fi change.
// scripts/netns-run gives the world a drop sink (a veth pair whose neighbour does not exist); an
// address is dropped by taking its /32 off lo and routing it to the sink, and restored by the
// reverse. Connections already open to it stay open and lose every packet until it comes back;
// then TCP retransmits and they carry on. New connections get no answer to their SYN.
//
// Only addresses outside 127/8 that the world puts on lo can be dropped (127/8 is always local):
// the gateway, the DCs' default addresses, the Cloudflare fallbacks, the name server. A listener
// on an address must be bound before the address is dropped.
#pragma once

#include <string>

#include "support/test_world.hpp"

namespace corvane::testing {

/// Drops `address`. Dropping an address already dropped changes nothing. Throws
/// std::invalid_argument for anything but an IPv4 address outside 127/8, and std::runtime_error
/// outside scripts/netns-run or when the route cannot be changed. Callable from any thread, and
/// from programs without GoogleTest (the fault run, the benchmarks).
void silently_drop(const std::string& address);

/// Puts `address` back on lo, so it answers again. Restoring one that is not dropped changes
/// nothing. Throws as `silently_drop`.
void restore(const std::string& address);

/// Whether `address` is dropped now.
bool is_dropped(const std::string& address);

/// A change of network, as when a laptop moves to another Wi-Fi: connections to the gateway
/// (GATEWAY_ADDRESS) leave from the test world's other network address from now on, and every
/// connection open from the one before loses its packets for good (until the next change moves
/// back). Throws as `silently_drop`.
void change_network();

/// Drops an address for its lifetime; the destructor restores it (early with `restore`).
class ScopedDrop {
 public:
  explicit ScopedDrop(std::string address);
  ~ScopedDrop();
  ScopedDrop(const ScopedDrop&) = delete;
  ScopedDrop& operator=(const ScopedDrop&) = delete;

  void restore();

 private:
  std::string address_;
  bool dropped_ = true;
};

}  // namespace corvane::testing
