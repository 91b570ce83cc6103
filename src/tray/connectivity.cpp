#include "tray/connectivity.hpp"

#include <asio.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <stdexcept>
#include <system_error>

#include "base/net.hpp"
#include "base/unicode_text.hpp"
#include "protocol/ws_frame.hpp"
#include "tray/locale.hpp"
#include "upstream/tls_stream.hpp"

namespace corvane::tray {

namespace {

// The longest failure text taken from the system or the TLS library.
constexpr size_t FAILURE_TEXT_CHARS = 60;
constexpr size_t READ_PIECE = 512;
// The longest name a TLS client can send.
constexpr size_t MAX_SERVER_NAME = 255;

const std::map<int, std::string>& worker_destinations() {
  static const std::map<int, std::string> destinations{
      {1, "149.154.175.50"}, {2, "149.154.167.51"}, {3, "149.154.175.100"},
      {4, "149.154.167.91"}, {5, "149.154.171.5"},  {203, "91.105.192.100"},
  };
  return destinations;
}

// The first `chars` characters of UTF-8 `text`.
std::string first_chars(const std::string& text, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == chars) return text.substr(0, i);
  }
  return text;
}

ProbeResult failed(std::string text) {
  return ProbeResult{false, std::move(text)};
}

// What the answer's head says: reachable when its first line holds "101".
ProbeResult judge_answer(const std::string& answer) {
  const std::string text = unicode::decode_utf8_lossy(answer);
  const std::string first_line = text.substr(0, text.find("\r\n"));
  if (first_line.find("101") != std::string::npos) return ProbeResult{true, {}};
  if (first_line.empty()) return failed(t("connectivity.no_response"));
  return failed(first_line);
}

asio::awaitable<ProbeResult> probe(const ProbeCase& one, const ProbeLimits& limits) {
  try {
    TlsStream stream = co_await TlsStream::connect(one.address, limits.port, one.server_name, limits.wait);
    const std::string request = ws::upgrade_request(one.path, one.host, ws::new_key());
    co_await within(stream.write_all(ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size())),
                    limits.wait);
    std::string answer;
    std::array<uint8_t, READ_PIECE> piece;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      if (answer.size() > limits.max_answer) {
        stream.close();
        co_return failed(t("connectivity.too_long"));
      }
      const size_t n = co_await within(stream.read_some(piece), limits.wait);
      if (n == 0) break;
      answer.append(reinterpret_cast<const char*>(piece.data()), n);
    }
    stream.close();
    co_return judge_answer(answer);
  } catch (const TimeoutError&) {
    co_return failed(t("connectivity.timeout"));
  } catch (const std::system_error& error) {
    co_return failed(first_chars(error.code().message(), FAILURE_TEXT_CHARS));
  } catch (const TlsError& error) {
    co_return failed(first_chars(error.what(), FAILURE_TEXT_CHARS));
  }
}

// A name the TLS layer would refuse before dialling: no probe could be made with it.
void check_server_name(const std::string& name) {
  if (name.empty() || name.size() > MAX_SERVER_NAME)
    throw std::invalid_argument("not a usable TLS server name: '" + name + "'");
}

std::string dc_label(const std::string& prefix, int dc) {
  return prefix + std::to_string(dc);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

}  // namespace

std::string cfworker_test_dst(int dc) {
  return worker_destinations().at(dc);
}

DomainResult run_connectivity_test(const std::vector<ProbeCase>& cases, const ProbeLimits& limits) {
  for (const ProbeCase& one : cases) check_server_name(one.server_name);
  DomainResult results;
  for (const ProbeCase& one : cases) {
    if (limits.stop.stop_requested()) break;
    asio::io_context io;
    std::stop_callback cancel(limits.stop, [&io] { io.stop(); });
    auto result = asio::co_spawn(io, probe(one, limits), asio::use_future);
    io.run();
    // Stopped midway: the probe's frame goes with the loop.
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
    results.emplace_back(one.dc, result.get());
  }
  return results;
}

DomainResult run_cfproxy_connectivity_test(const std::string& domain, const ProbeLimits& limits) {
  std::vector<ProbeCase> cases;
  for (int dc : CFPROXY_TEST_DCS) {
    const std::string name = "kws" + std::to_string(dc) + "." + domain;
    cases.push_back({dc, name, name, name, "/apiws"});
  }
  return run_connectivity_test(cases, limits);
}

DomainResult run_cfworker_connectivity_test(const std::string& domain, const ProbeLimits& limits) {
  std::vector<ProbeCase> cases;
  for (int dc : CFPROXY_TEST_DCS)
    cases.push_back({dc, domain, domain, domain,
                     "/apiws?dst=" + cfworker_test_dst(dc) + "&dc=" + std::to_string(dc) + "&media=0"});
  return run_connectivity_test(cases, limits);
}

namespace {

template <typename Test>
MultiDomainResult run_each(const std::vector<std::string>& domains, const ProbeLimits& limits, Test test) {
  MultiDomainResult results;
  for (const auto& domain : domains) {
    if (limits.stop.stop_requested()) break;
    results.emplace_back(domain, test(domain, limits));
  }
  return results;
}

}  // namespace

MultiDomainResult run_cfproxy_multi_test(const std::vector<std::string>& domains, const ProbeLimits& limits) {
  return run_each(domains, limits, run_cfproxy_connectivity_test);
}

MultiDomainResult run_cfworker_multi_test(const std::vector<std::string>& domains, const ProbeLimits& limits) {
  return run_each(domains, limits, run_cfworker_connectivity_test);
}

AutoTestResult run_cfproxy_auto_test(const std::vector<std::string>& domains, const ProbeLimits& limits) {
  AutoTestResult out;
  for (auto domain = domains.rbegin(); domain != domains.rend(); ++domain) {
    if (limits.stop.stop_requested()) break;
    DomainResult result = run_cfproxy_connectivity_test(*domain, limits);
    const bool all = result.size() == CFPROXY_TEST_DCS.size() &&
                     std::all_of(result.begin(), result.end(), [](const auto& entry) { return entry.second.reachable; });
    if (all) return {*domain, std::move(result)};
    for (auto& [dc, probe_result] : result) {
      auto merged = std::find_if(out.merged.begin(), out.merged.end(), [&](const auto& entry) { return entry.first == dc; });
      if (probe_result.reachable) {
        out.working_domain = *domain;
        if (merged == out.merged.end())
          out.merged.emplace_back(dc, probe_result);
        else
          merged->second = probe_result;
      } else if (merged == out.merged.end()) {
        out.merged.emplace_back(dc, probe_result);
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
                                 const std::string& label_prefix) {
  const long long total = static_cast<long long>(CFPROXY_TEST_DCS.size());
  bool every_domain_all = true;
  bool any_reachable = false;
  std::string message;
  for (const auto& [domain, result] : per_domain) {
    std::vector<std::string> ok, fail;
    for (const auto& [dc, probe_result] : result)
      (probe_result.reachable ? ok : fail).push_back(dc_label(label_prefix, dc));
    const bool all = fail.empty() && static_cast<long long>(ok.size()) == total;
    every_domain_all = every_domain_all && all;
    any_reachable = any_reachable || !ok.empty();
    std::string block;
    if (all)
      block = t("connectivity.multi_all_ok", {{"domain", domain}, {"total", total}});
    else if (ok.empty())
      block = t("connectivity.multi_fail", {{"domain", domain}});
    else
      block = t("connectivity.multi_partial", {{"domain", domain}, {"ok_list", join(ok)}, {"fail_list", join(fail)}});
    message += (message.empty() ? "" : "\n\n") + block;
  }
  const char* title_key = every_domain_all ? "connectivity.all_ok"
                          : any_reachable  ? "connectivity.partial"
                                           : "connectivity.unavailable";
  return {t(title_key, {{"title", title_base}}), message};
}

ResultBox connectivity_box(const std::string& title_base, const DomainResult& results, const std::string& domain,
                           const std::string& unavailable_message) {
  if (domain.empty()) return {t("connectivity.unavailable", {{"title", title_base}}), unavailable_message};
  const long long ok = std::count_if(results.begin(), results.end(), [](const auto& entry) { return entry.second.reachable; });
  return {t("connectivity.available", {{"title", title_base}}),
          t("connectivity.auto_ok", {{"title", title_base}, {"ok", ok},
                                     {"total", static_cast<long long>(CFPROXY_TEST_DCS.size())}})};
}

}  // namespace corvane::tray
