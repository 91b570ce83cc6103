/*
 * Keeps a shared list of domains and one preferred domain per DC, both guarded by a single mutex.
 * Installing a different list redraws the preferences, update_domain_for_dc replaces one, and
 * lookups copy the state under the lock and order it afterwards.
 */
#include "upstream/balancer.hpp"

#include <algorithm>

namespace corvane {

Balancer balancer;

void Balancer::update_domains_list(std::vector<std::string> domains_list) {
  // Sorted copies are compared so that a reordered list keeps the current active domains;
  // duplicates count, so {a, a, b} differs from {a, b}.
  std::vector<std::string> sorted_new = domains_list;
  std::sort(sorted_new.begin(), sorted_new.end());
  std::lock_guard lock(mutex_);
  std::vector<std::string> sorted_old = domains_;
  std::sort(sorted_old.begin(), sorted_old.end());
  if (sorted_new == sorted_old) return;

  domains_ = std::move(domains_list);
  dc_to_domain_.clear();
  // With no names, size() - 1 below would wrap around to a huge upper bound.
  if (domains_.empty()) return;
  std::uniform_int_distribution<size_t> pick(0, domains_.size() - 1);
  for (int dc : ACTIVE_DCS) dc_to_domain_[dc] = domains_[pick(thread_rng())];
}

bool Balancer::update_domain_for_dc(int dc_id, const std::string& domain) {
  std::lock_guard lock(mutex_);
  // The domain is not checked against the pool, so an active domain may be absent from it.
  auto [it, inserted] = dc_to_domain_.try_emplace(dc_id, domain);
  if (inserted) return true;
  if (it->second == domain) return false;
  it->second = domain;
  return true;
}

std::vector<std::string> Balancer::get_domains_for_dc(int dc_id) const {
  std::vector<std::string> pool;
  std::string active;
  {
    std::lock_guard lock(mutex_);
    pool = domains_;
    if (auto it = dc_to_domain_.find(dc_id); it != dc_to_domain_.end()) active = it->second;
  }
  std::vector<std::string> result;
  // One extra slot, because an active domain outside the pool makes the result longer than the
  // pool.
  result.reserve(pool.size() + 1);
  if (!active.empty()) result.push_back(active);
  // Removes every copy of the active name, so it is not tried again later in the list.
  std::erase_if(pool, [&](const std::string& name) { return !active.empty() && name == active; });
  std::shuffle(pool.begin(), pool.end(), thread_rng());
  result.insert(result.end(), pool.begin(), pool.end());
  return result;
}

std::vector<std::string> Balancer::domains() const {
  std::lock_guard lock(mutex_);
  return domains_;
}

std::string Balancer::active_domain(int dc_id) const {
  std::lock_guard lock(mutex_);
  auto it = dc_to_domain_.find(dc_id);
  return it == dc_to_domain_.end() ? std::string() : it->second;
}

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace corvane
