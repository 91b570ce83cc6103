#include "tray/connectivity.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

#include "base/unicode_text.hpp"
#include "protocol/transport.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {

namespace {

// The longest failure text taken from the system or the TLS library.
constexpr size_t FAILURE_TEXT_CHARS = 60;

// A failure text taken from the system or the TLS library, cut to FAILURE_TEXT_CHARS.
std::string cut(const std::string& detail) {
  return unicode::encode_utf8(unicode::decode_utf8(detail).substr(0, FAILURE_TEXT_CHARS));
}

ProbeResult failure_of(const ProbeReport& report) {
  if (report.reachable()) return {true, {}};
  return {false, probe_failure_text(report)};
}

std::string dc_label(TestedRoute route, int dc) {
  return (route == TestedRoute::proxied_domain ? "kws" : "DC") + std::to_string(dc);
}

ProbeResult result_of(const ProbeReport& report) {
  ProbeResult result = failure_of(report);
  result.elapsed = report.elapsed;
  return result;
}

// One line per DC that was missed: its label, why, and the probe's time in seconds.
std::string failure_lines(const DomainResult& result, TestedRoute route) {
  std::string lines;
  for (const auto& [dc, probe] : result) {
    if (probe.reachable) continue;
    const std::string seconds = decimal_text(static_cast<double>(probe.elapsed.count()) / 1000, 1);
    lines += "\n" + t("connectivity.dc_failure",
                      {{"dc", dc_label(route, dc)}, {"reason", probe.failure}, {"seconds", seconds}});
  }
  return lines;
}

}  // namespace

std::string probe_failure_text(const ProbeReport& report) {
  switch (report.outcome) {
    case ProbeOutcome::reachable:
    case ProbeOutcome::answered:
      return report.detail;
    case ProbeOutcome::timed_out:
      return t("connectivity.timeout");
    case ProbeOutcome::no_answer:
      return t("connectivity.no_response");
    case ProbeOutcome::too_long:
      return t("connectivity.too_long");
    case ProbeOutcome::not_found:
      return t("connectivity.not_found");
    case ProbeOutcome::refused:
      return t("connectivity.refused");
    case ProbeOutcome::tls_failed:
      return t("connectivity.tls_failed", {{"reason", cut(report.detail)}});
    case ProbeOutcome::failed:
      break;
  }
  return cut(report.detail);
}

std::string cfworker_test_dst(int dc) {
  // value() relies on the DC having a default address, so a DC added to CFPROXY_TEST_DCS needs one
  // as well.
  return std::string(dc_default_ip(dc).value());
}

DomainResult run_connectivity_test(const std::vector<ProbeCase>& cases, const ProbeLimits& limits,
                                   const ProbeProgress& progress) {
  DomainResult results;
  for (const ProbeCase& one : cases) {
    const auto report = probe_upgrade({one.address, one.server_name, one.host, one.path}, limits);
    if (!report) break;
    results.emplace_back(one.dc, result_of(*report));
    if (progress) progress(results.size(), cases.size());
  }
  return results;
}

namespace {

// Progress of one domain's test within a run of `domains` of them, `index` of them done before.
ProbeProgress domain_progress(const ProbeProgress& progress, size_t index, size_t domains) {
  if (!progress) return {};
  return [progress, index, domains](size_t done, size_t per_domain) {
    progress(index * per_domain + done, domains * per_domain);
  };
}

}  // namespace

DomainResult run_cfproxy_connectivity_test(const std::string& domain, const ProbeLimits& limits,
                                           const ProbeProgress& progress) {
  std::vector<ProbeCase> cases;
  for (int dc : CFPROXY_TEST_DCS) {
    const std::string name = proxied_domain_name(dc, domain);
    cases.push_back({dc, name, name, name, "/apiws"});
  }
  return run_connectivity_test(cases, limits, progress);
}

DomainResult run_cfworker_connectivity_test(const std::string& domain, const ProbeLimits& limits,
                                            const ProbeProgress& progress) {
  std::vector<ProbeCase> cases;
  for (int dc : CFPROXY_TEST_DCS)
    cases.push_back(
        {dc, domain, domain, domain, "/apiws?dst=" + cfworker_test_dst(dc) + "&dc=" + std::to_string(dc) + "&media=0"});
  return run_connectivity_test(cases, limits, progress);
}

namespace {

template <typename Test>
MultiDomainResult run_each(const std::vector<std::string>& domains, const ProbeLimits& limits,
                           const ProbeProgress& progress, Test test) {
  MultiDomainResult results;
  for (const auto& domain : domains) {
    if (limits.stop.stop_requested()) break;
    results.emplace_back(domain, test(domain, limits, domain_progress(progress, results.size(), domains.size())));
  }
  return results;
}

}  // namespace

MultiDomainResult run_cfproxy_multi_test(const std::vector<std::string>& domains, const ProbeLimits& limits,
                                         const ProbeProgress& progress) {
  return run_each(domains, limits, progress, run_cfproxy_connectivity_test);
}

MultiDomainResult run_cfworker_multi_test(const std::vector<std::string>& domains, const ProbeLimits& limits,
                                          const ProbeProgress& progress) {
  return run_each(domains, limits, progress, run_cfworker_connectivity_test);
}

AutoTestResult run_cfproxy_auto_test(const std::vector<std::string>& domains, const ProbeLimits& limits,
                                     const ProbeProgress& progress) {
  AutoTestResult out;
  for (auto domain = domains.rbegin(); domain != domains.rend(); ++domain) {
    if (limits.stop.stop_requested()) break;
    const size_t index = static_cast<size_t>(domain - domains.rbegin());
    DomainResult result =
        run_cfproxy_connectivity_test(*domain, limits, domain_progress(progress, index, domains.size()));
    const bool all =
        result.size() == CFPROXY_TEST_DCS.size() &&
        std::all_of(result.begin(), result.end(), [](const auto& entry) { return entry.second.reachable; });
    if (all) return {*domain, std::move(result)};
    for (const auto& probed : result) {
      const int dc = probed.first;
      auto merged =
          std::find_if(out.merged.begin(), out.merged.end(), [dc](const auto& entry) { return entry.first == dc; });
      if (probed.second.reachable) {
        out.working_domain = *domain;
        if (merged == out.merged.end())
          out.merged.push_back(probed);
        else
          merged->second = probed.second;
      } else if (merged == out.merged.end()) {
        out.merged.push_back(probed);
      }
    }
  }
  // In the order of the DCs, whichever domain first gave an entry.
  std::stable_sort(out.merged.begin(), out.merged.end(), [](const auto& a, const auto& b) {
    auto rank = [](int dc) { return std::find(CFPROXY_TEST_DCS.begin(), CFPROXY_TEST_DCS.end(), dc); };
    return rank(a.first) < rank(b.first);
  });
  return out;
}

ResultBox multi_connectivity_box(const std::string& title_base, const MultiDomainResult& per_domain,
                                 TestedRoute route) {
  const long long total = static_cast<long long>(CFPROXY_TEST_DCS.size());
  bool every_domain_all = true;
  bool any_reachable = false;
  std::string message;
  for (const auto& [domain, result] : per_domain) {
    std::vector<std::string> ok, fail;
    for (const auto& [dc, probe_result] : result) (probe_result.reachable ? ok : fail).push_back(dc_label(route, dc));
    const bool all = fail.empty() && static_cast<long long>(ok.size()) == total;
    every_domain_all = every_domain_all && all;
    any_reachable = any_reachable || !ok.empty();
    std::string block;
    if (all)
      block = t("connectivity.multi_all_ok", {{"domain", domain}, {"total", total}});
    else if (ok.empty())
      block = t("connectivity.multi_fail", {{"domain", domain}});
    else
      block = t("connectivity.multi_partial", {{"domain", domain},
                                               {"ok_list", fmt::format("{}", fmt::join(ok, ", "))},
                                               {"fail_list", fmt::format("{}", fmt::join(fail, ", "))}});
    if (!all) block += failure_lines(result, route);
    message += (message.empty() ? "" : "\n\n") + block;
  }
  const char* title_key = every_domain_all ? "connectivity.all_ok"
                          : any_reachable  ? "connectivity.partial"
                                           : "connectivity.unavailable";
  return {t(title_key, {{"title", title_base}}), message};
}

ResultBox connectivity_box(const std::string& title_base, const DomainResult& results, const std::string& domain,
                           const std::string& unavailable_message) {
  if (domain.empty())
    return {t("connectivity.unavailable", {{"title", title_base}}),
            unavailable_message + failure_lines(results, TestedRoute::proxied_domain)};
  const long long ok =
      std::count_if(results.begin(), results.end(), [](const auto& entry) { return entry.second.reachable; });
  return {t("connectivity.available", {{"title", title_base}}),
          t("connectivity.auto_ok",
            {{"title", title_base}, {"ok", ok}, {"total", static_cast<long long>(CFPROXY_TEST_DCS.size())}})};
}

}  // namespace corvane::tray
