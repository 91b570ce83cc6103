#include "cli/command_line.hpp"

#include <fmt/ranges.h>
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <variant>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "protocol/domain_list.hpp"
#include "service/proxy_service.hpp"
#include "service/route_check.hpp"

namespace corvane::cli {

namespace {

// Leaves config empty, which is how the caller knows to print err and return this status instead
// of running.
CommandLine finished(int status, std::string err) {
  CommandLine result;
  result.exit_status = status;
  result.err = std::move(err);
  return result;
}

// Refuses a number above `max`; what is below a floor is raised to it after parsing, and what is
// no number at all is left to the option's own conversion to refuse.
template <typename T>
CLI::Validator at_most(T max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        T value{};
        if (!CLI::detail::lexical_cast(text, value) || !(value > max)) return {};
        return fmt::format("{} is above the limit {}", text, max);
      },
      fmt::format("at most {}", max));
}

CLI::Validator at_most_characters(size_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        return text.size() > max ? fmt::format("longer than {} characters", max) : std::string();
      },
      "");
}

// The values of a repeatable domain option as normalize_domain leaves them, or the message that
// refuses them: a value that is no domain name, or more of them than `max`.
std::variant<std::vector<std::string>, std::string> domain_option(const std::string& option,
                                                                  const std::vector<std::string>& values, size_t max) {
  std::vector<std::string> rejected;
  std::vector<std::string> domains = normalize_domain_list(coerce_domain_list(values), &rejected);
  if (!rejected.empty()) return fmt::format("Invalid {} '{}': not a domain name\n", option, rejected.front());
  if (domains.size() > max) return fmt::format("Too many {} values ({}): at most {}\n", option, domains.size(), max);
  return domains;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, const ProxySettings& base) {
  CLI::App app{"Corvane", "corvane-proxy"};
  // What an option left out stands for, and what the help text names: the settings record's own
  // defaults.
  const ProxySettings defaults;
  const auto& [example_dc, example_ip] = *defaults.dc_redirects.begin();
  int port = defaults.port;
  std::string host = defaults.host;
  std::optional<std::string> secret;
  std::vector<std::string> dc_ips;
  CommandLine result;
  int buf_kb = defaults.buffer_size / 1024;
  int pool_size = defaults.pool_size;
  int ws_keepalive = defaults.ws_keepalive_interval;
  std::vector<std::string> cfproxy_domains, worker_domains;
  bool no_cfproxy = false;
  std::string fake_tls_domain;
  bool proxy_protocol = false;

  // A repeated single-valued option keeps its last value, as shells and wrapper scripts that
  // append overrides expect; the repeatable options below collect every value instead. Flags
  // take no value: "--no-cfproxy=yes" is a usage error rather than a silently read boolean.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
  app.add_option("--port", port, fmt::format("Listen port (default {})", defaults.port))
      ->check(CLI::Range(PORT_MIN, PORT_MAX).description(fmt::format("{}-{}", PORT_MIN, PORT_MAX)));
  app.add_option("--host", host, fmt::format("Listen host (default {})", defaults.host))
      ->check(at_most_characters(DOMAIN_NAME_MAX));
  app.add_option("--secret", secret, "MTProto proxy secret (32 hex chars). Auto-generated if not provided.");
  app.add_option("--dc-ip", dc_ips, fmt::format("Target IP for a DC, e.g. --dc-ip {}:{}", example_dc, example_ip))
      ->type_name("DC:IP")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("-v,--verbose", result.log.verbose, "Debug logging");
  app.add_option("--log-file", result.log.log_file, "Log to file with rotation (default: stderr only)")
      ->type_name("PATH");
  app.add_option("--log-max-mb", result.log.log_max_mb,
                 fmt::format("Max log file size in MB before rotation (default {})", LogOptions{}.log_max_mb))
      ->type_name("MB")
      ->check(at_most(LOG_MAX_MB_MAX));
  app.add_option("--log-backups", result.log.log_backups,
                 "Number of rotated log files to keep (min 1; rotation needs at least one backup to bound size)")
      ->type_name("N")
      ->check(at_most(LOG_BACKUPS_MAX));
  app.add_option("--buf-kb", buf_kb,
                 fmt::format("Socket send/recv buffer size in KB (default {})", defaults.buffer_size / 1024))
      ->type_name("KB")
      ->check(at_most(BUF_KB_MAX));
  app.add_option("--pool-size", pool_size,
                 fmt::format("WS connection pool size per DC (default {}, min 0)", defaults.pool_size))
      ->type_name("N")
      ->check(at_most(POOL_SIZE_MAX));
  app.add_option("--ws-keepalive", ws_keepalive,
                 fmt::format("Seconds between pings of idle pooled WS connections (default {})",
                             defaults.ws_keepalive_interval))
      ->type_name("SECONDS")
      ->check(CLI::Range(WS_KEEPALIVE_MIN, WS_KEEPALIVE_MAX)
                  .description(fmt::format("{}-{}", WS_KEEPALIVE_MIN, WS_KEEPALIVE_MAX)));
  app.add_option("--cfproxy-domain", cfproxy_domains,
                 "User defined Cloudflare-proxied domain for WS fallback (repeatable for multiple domains)")
      ->type_name("DOMAIN")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--cfproxy-worker-domain", worker_domains,
                 "Cloudflare Worker domain for WS fallback (tried before other fallback methods, repeatable for "
                 "multiple domains)")
      ->type_name("DOMAIN")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--no-cfproxy", no_cfproxy, "Disable Cloudflare proxy fallback");
  app.add_option("--fake-tls-domain", fake_tls_domain,
                 "Enable Fake TLS (ee-secret) masking with the given SNI domain, e.g. example.com")
      ->type_name("DOMAIN")
      ->check(at_most_characters(DOMAIN_NAME_MAX));
  app.add_flag("--proxy-protocol", proxy_protocol,
               "Accept PROXY protocol v1 header (for use behind nginx/haproxy with proxy_protocol on)");
  app.add_flag("--check", result.check,
               "Probe every route to each DC (WebSocket, fronted, Workers, CF proxy, TCP) and exit: 0 when each "
               "DC has a working route, 1 otherwise. Relays no traffic.");

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.out = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    return finished(2, CLI::Formatter().make_usage(&app, "corvane-proxy") + "corvane-proxy: error: " + e.what() + "\n");
  }

  ProxySettings config = base;
  if (dc_ips.size() > DC_IP_ENTRIES_MAX)
    return finished(1, fmt::format("Too many --dc-ip entries ({}): at most {}\n", dc_ips.size(), DC_IP_ENTRIES_MAX));
  try {
    config.dc_redirects = dc_ips.empty() ? defaults.dc_redirects : parse_dc_ip_list(dc_ips);
  } catch (const DcIpError& e) {
    return finished(1, std::string(e.what()) + "\n");
  }

  if (secret) {
    std::string text(trim(*secret));
    if (auto problem = secret_problem(text)) return finished(1, *problem + "\n");
    config.secret = text;
  } else {
    config.secret = ProxySettings::random_secret();
  }

  auto user_domains = domain_option("--cfproxy-domain", cfproxy_domains, USER_DOMAINS_MAX);
  if (auto* problem = std::get_if<std::string>(&user_domains)) return finished(1, *problem);
  auto workers = domain_option("--cfproxy-worker-domain", worker_domains, WORKER_DOMAINS_MAX);
  if (auto* problem = std::get_if<std::string>(&workers)) return finished(1, *problem);
  std::optional<std::string> masking_domain;
  if (!trim(fake_tls_domain).empty()) {
    masking_domain = normalize_domain(fake_tls_domain);
    if (!masking_domain)
      return finished(1, fmt::format("Invalid --fake-tls-domain '{}': not a domain name\n", fake_tls_domain));
  }

  config.port = port;
  config.host = host;
  config.buffer_size = std::max(4, buf_kb) * 1024;
  config.pool_size = std::max(0, pool_size);
  config.ws_keepalive_interval = ws_keepalive;
  config.fallback_cfproxy = !no_cfproxy;
  config.cfproxy_user_domains = std::get<std::vector<std::string>>(std::move(user_domains));
  config.cfproxy_worker_domains = std::get<std::vector<std::string>>(std::move(workers));
  config.fake_tls_domain = masking_domain.value_or("");
  config.proxy_protocol = proxy_protocol;
  result.config = std::move(config);
  return result;
}

int run_route_check(const ProxySettings& config, std::ostream& out, const ProbeLimits& limits) {
  if (config.dc_redirects.empty()) {
    out << "No DC to check: give one with --dc-ip.\n";
    return 1;
  }
  // The pool a run starts with: the user's domains, else the built-in list (no refresh is fetched).
  const auto cfproxy_domains =
      config.cfproxy_user_domains.empty() ? cfproxy_default_domains() : config.cfproxy_user_domains;
  const auto results = check_routes(planned_routes(config, cfproxy_domains), limits);
  out << format_route_table(results) << "\nRoutes a session would take:\n"
      << format_route_snapshot(route_snapshot_of(results));
  const auto missing = dcs_without_route(config, results);
  if (missing.empty()) {
    out << "Every DC has a working route.\n";
    return 0;
  }
  out << "No working route to DC " << fmt::format("{}", fmt::join(missing, ", ")) << ".\n";
  return 1;
}

int run_command_line(const std::vector<std::string>& args) {
  CommandLine command = parse_command_line(args);
  std::cout << command.out;
  std::cerr << command.err;
  if (!command.config) return command.exit_status;
  if (command.check) return run_route_check(*command.config, std::cout);

  std::vector<spdlog::sink_ptr> sinks{logging::console_sink(stderr)};
  try {
    if (!command.log.log_file.empty())
      sinks.push_back(
          logging::build_log_handler(command.log.log_file, command.log.log_max_mb, command.log.log_backups));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  logging::configure_root(command.log.verbose ? spdlog::level::debug : spdlog::level::info, sinks);

  // The signals are taken by this thread alone: blocked before the proxy's thread exists, which
  // inherits the mask, and waited for below. SIGHUP is a closed terminal: the run ends as on
  // SIGTERM, with its final line.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ProxyService service;
  try {
    service.start(*command.config);
  } catch (const StartError& e) {
    std::cerr << (e.cause() ? logging::describe(e.cause()) : std::string(e.what())) << "\n";
    return 1;
  }

  bool interrupted = false;
  // The run may also end by itself, when its listener died and could not be reopened.
  while (!interrupted && service.state() == ServiceState::running) {
    // Often enough that a run that ended is noticed at once, as people see it.
    timespec pause{0, 100'000'000};
    const int signal = sigtimedwait(&signals, nullptr, &pause);
    interrupted = signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
  }
  service.stop();
  if (interrupted) logging::proxy().info("Shutting down. Final stats: {}", service.stats().summary());
  return 0;
}

}  // namespace corvane::cli
