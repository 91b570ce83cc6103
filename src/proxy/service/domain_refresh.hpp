// The service that fills `balancer` with Cloudflare-proxied domains: the user's own list, or the
// built-in pool refreshed every hour from the published list by a background thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"
#include "protocol/domain_list.hpp"

namespace corvane {

// The published list changes rarely; an hourly look keeps a new list arriving the same day at a
// negligible cost to the host.
inline constexpr std::chrono::seconds CFPROXY_REFRESH_PERIOD{3600};
// Generous for a few kilobytes, short enough that a stalled host does not hold up a refresh long.
inline constexpr std::chrono::seconds CFPROXY_FETCH_TIMEOUT{10};
// CFPROXY_MAX_DOMAINS names with comments fit in a few tens of kilobytes; a larger answer is not
// the list.
inline constexpr size_t CFPROXY_MAX_LIST_BYTES = size_t{1} << 20;
inline constexpr std::string_view CFPROXY_REFRESH_THREAD_NAME = "cfproxy-domains-refresh";

/// Where and how often the refresh thread fetches; tests point it elsewhere and shorten it.
struct DomainRefreshOptions {
  std::string url = std::string(cfproxy_domains_url());
  std::chrono::steady_clock::duration period = CFPROXY_REFRESH_PERIOD;
};

/// GETs `url` + "?" + 7 random letters (so no cache on the way serves a stale copy) through
/// build_github_opener with "User-Agent: corvane", CFPROXY_FETCH_TIMEOUT and a body of at most
/// CFPROXY_MAX_LIST_BYTES, and returns the
/// decoded entries of parse_domain_list. Any failure logs the warning "Failed to fetch CF proxy
/// domain list: <kind: message>" and gives an empty list. Any thread.
std::vector<std::string> fetch_cfproxy_domain_list(std::string_view url = cfproxy_domains_url());

/// One refresh: nothing (a debug line) when `user_domains`, the user's own list, is not empty;
/// otherwise fetch and normalise, install a pool of at least CFPROXY_MIN_VALID_DOMAINS names in
/// `balancer` (info line; beyond CFPROXY_MAX_DOMAINS names only the first are kept, with a
/// warning), else keep the pool and log why (warning). Any thread.
void refresh_cfproxy_domains(const std::vector<std::string>& user_domains,
                             std::string_view url = cfproxy_domains_url());

/// One refresh thread, and the duty to end it: stopping or destroying this object ends the thread
/// and waits for it, so nothing the thread uses (the pool, the settings, the loggers, libcurl)
/// can be torn down under it -- the owner (a run of the proxy) ends before the process does.
/// Move-only; an empty object (default, moved-from) holds no thread. Its members are for the
/// owner's thread.
class CfproxyDomainRefresh {
 public:
  CfproxyDomainRefresh() noexcept;
  CfproxyDomainRefresh(CfproxyDomainRefresh&& other) noexcept;
  /// Stops the thread held so far (as stop() does), then takes over `other`'s.
  CfproxyDomainRefresh& operator=(CfproxyDomainRefresh&& other) noexcept;
  ~CfproxyDomainRefresh();

  /// Tells the thread to end, without waiting: it ends at its next wait, and a fetch it has in
  /// flight is abandoned within 50 ms without touching the pool.
  void request_stop() noexcept;
  /// request_stop(), then waits for the thread to end. Nothing when no thread is held.
  void stop() noexcept;
  /// True while a thread is held and stop() has not run.
  bool running() const noexcept;

 private:
  friend CfproxyDomainRefresh start_cfproxy_domain_refresh(DomainRefreshOptions options);
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

/// Installs the built-in pool in `balancer` and starts a refresh thread (CFPROXY_REFRESH_THREAD_NAME,
/// shortened to the kernel's 15 characters) that refreshes at once and then after every
/// `options.period`, until the returned object stops it. Its owner is a run without user
/// domains, which the thread never outlives, so it reads no settings. The pool is process-wide,
/// so one such thread at a time is what makes sense. Throws std::system_error when no thread can
/// be started. Any thread.
[[nodiscard]] CfproxyDomainRefresh start_cfproxy_domain_refresh(DomainRefreshOptions options = {});

/// The server loop's start step: with the run's `fallback_cfproxy` on, its user domains go to
/// balancer.update_domains_list, or, when there are none, the result of
/// start_cfproxy_domain_refresh() comes back for the run to hold. Otherwise (and with the
/// fallback off, when nothing happens) the result holds no thread.
[[nodiscard]] CfproxyDomainRefresh install_cfproxy_domain_source(const ProxySettings& settings);

}  // namespace corvane
