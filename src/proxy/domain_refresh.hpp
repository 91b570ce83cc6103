// The service that fills `balancer` with Cloudflare-proxied domains: the user's own list, or the
// built-in pool refreshed every hour from the published list by a background thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/domain_list.hpp"

namespace corvane {

// The published list changes rarely; an hourly look keeps a new list arriving the same day at a
// negligible cost to the host.
inline constexpr std::chrono::seconds CFPROXY_REFRESH_PERIOD{3600};
// Generous for a few kilobytes, short enough that a stalled host does not hold up a refresh long.
inline constexpr std::chrono::seconds CFPROXY_FETCH_TIMEOUT{10};
inline constexpr std::string_view CFPROXY_REFRESH_THREAD_NAME = "cfproxy-domains-refresh";

/// Where and how often the refresh thread fetches; tests point it elsewhere and shorten it.
struct DomainRefreshOptions {
  std::string url = std::string(cfproxy_domains_url());
  std::chrono::steady_clock::duration period = CFPROXY_REFRESH_PERIOD;
};

/// GETs `url` + "?" + 7 random letters (so no cache on the way serves a stale copy) through
/// build_github_opener with "User-Agent: corvane" and CFPROXY_FETCH_TIMEOUT, and returns the
/// decoded entries of parse_domain_list. Any failure logs the warning "Failed to fetch CF proxy
/// domain list: <kind: message>" and gives an empty list. Any thread.
std::vector<std::string> fetch_cfproxy_domain_list(std::string_view url = cfproxy_domains_url());

/// One refresh: nothing while proxy_config.cfproxy_user_domains is non-empty; otherwise fetch and
/// normalise, install a pool of at least CFPROXY_MIN_VALID_DOMAINS names in `balancer` (info
/// line), else keep the pool and log why (warning). Any thread.
void refresh_cfproxy_domains(std::string_view url = cfproxy_domains_url());

/// Installs the built-in pool in `balancer` and starts a refresh thread (CFPROXY_REFRESH_THREAD_NAME,
/// shortened to the kernel's 15 characters) that refreshes at once and then after every
/// `options.period`. Every earlier refresh thread is told to end: at its next wait, and a fetch it
/// has in flight is abandoned without touching the pool. The thread does not keep the process
/// alive, and stopping the proxy does not stop it. Any thread.
void start_cfproxy_domain_refresh(DomainRefreshOptions options = {});

/// Tells every refresh thread to end (as a new start would) and waits up to `wait` for them;
/// true when none is left running. Runs by itself at process exit, so that no refresh outlives
/// the objects it uses.
bool stop_cfproxy_domain_refresh(std::chrono::milliseconds wait = std::chrono::milliseconds{2000});

/// The server loop's start step: with proxy_config.fallback_cfproxy on, the user's domains go to
/// balancer.update_domains_list, or, when there are none, start_cfproxy_domain_refresh() runs.
/// With the fallback off nothing happens.
void install_cfproxy_domain_source();

}  // namespace corvane
