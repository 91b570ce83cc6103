// The pool of Cloudflare-proxied base domains and the active domain of each DC.
#pragma once

#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace corvane {

/// The domains tried by the proxied-domain fallback step, best first per DC.
///
/// @par Thread safety
/// Every member is safe to call from any thread: each operation holds one lock for its whole
/// length, and readers get copies. Used from the proxy's event loop, the proxy thread at start,
/// the domain refresh thread and whatever threads of the program above read the pool.
class Balancer {
 public:
  /// DCs that get a freshly drawn active domain whenever the list changes.
  static constexpr int ACTIVE_DCS[] = {1, 2, 3, 4, 5, 203};

  /// Installs a new pool. The same names in any order (as a multiset) change nothing; otherwise
  /// the list is stored and each of ACTIVE_DCS gets a uniformly drawn active domain, and active
  /// domains of other DCs are dropped. `domains_list` must not be empty.
  void update_domains_list(std::vector<std::string> domains_list);

  /// Makes `domain` the DC's active domain; false when it already was.
  bool update_domain_for_dc(int dc_id, const std::string& domain);

  /// The DC's active domain first (when it has one), then every other name of the pool in a
  /// fresh random order.
  std::vector<std::string> get_domains_for_dc(int dc_id) const;

  /// A copy of the current pool, in the order it was given.
  std::vector<std::string> domains() const;

  /// The DC's active domain, or empty.
  std::string active_domain(int dc_id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> domains_;
  std::map<int, std::string> dc_to_domain_;
};

/// The process-wide pool; it lives for the whole process and is not cleared by a proxy restart.
extern Balancer balancer;

/// The calling thread's generator for choices that need no secrecy (the order of domains to
/// try, a pool's active domains, the domain list's cache buster): seeded from std::random_device
/// when a thread first asks.
std::mt19937_64& thread_rng();

}  // namespace corvane
