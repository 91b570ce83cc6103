#include "tray/embedded_proxy.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/logging.hpp"
#include "build_settings.hpp"
#include "protocol/transport.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/settings_schema.hpp"

namespace fs = std::filesystem;

namespace corvane::tray {

ListenDiagnosis diagnose_listen_error(std::error_code code) {
  if (!code || code.category() != std::system_category()) return {};
  switch (code.value()) {
    case EADDRINUSE:
      return {t("diagnostics.port_busy"), std::nullopt};
    case EACCES:
      return {t("diagnostics.permission"), std::nullopt};
    case EADDRNOTAVAIL:
    case EFAULT:
      return {t("diagnostics.bad_address"), std::string(build::LISTEN_HELP_PAGE_URL)};
    default:
      return {};
  }
}

namespace {

// The tray's log goes to a file: the secret stays out of it (the menu copies the link).
ServerTiming without_secret_in_banner(ServerTiming timing) {
  timing.banner_shows_secret = false;
  return timing;
}

}  // namespace

EmbeddedProxy::EmbeddedProxy(ServerTiming timing, std::function<bool(const std::string&)> open_page)
    : open_page_(std::move(open_page)), service_(without_secret_in_banner(timing)) {}

EmbeddedProxy::~EmbeddedProxy() {
  {
    std::lock_guard lock(lifecycle_);
    service_.stop();
  }
  reports_.join_all();
}

void EmbeddedProxy::start_proxy(const TraySettings& settings, ErrorCallback on_error) {
  std::lock_guard lock(lifecycle_);
  if (closed()) return;
  start_locked(settings, on_error);
}

void EmbeddedProxy::stop_proxy() {
  std::lock_guard lock(lifecycle_);
  stop_locked();
}

void EmbeddedProxy::restart_proxy(const TraySettings& settings, ErrorCallback on_error,
                                  std::chrono::milliseconds pause) {
  std::lock_guard lock(lifecycle_);
  if (closed()) return;
  log().info("Restarting proxy...");
  stop_locked();
  std::unique_lock wait(closed_mutex_);
  if (closed_changed_.wait_for(wait, pause, [&] { return closed_; })) return;
  wait.unlock();
  // The log level belongs to the run like every other setting: a saved "verbose" applies here.
  if (const auto verbose = setting::VERBOSE.find(settings))
    logging::set_level(*verbose ? spdlog::level::debug : spdlog::level::info);
  start_locked(settings, on_error);
}

void EmbeddedProxy::shut_down() {
  {
    std::lock_guard lock(closed_mutex_);
    closed_ = true;
  }
  closed_changed_.notify_all();
  stop_proxy();
}

bool EmbeddedProxy::closed() {
  std::lock_guard lock(closed_mutex_);
  return closed_;
}

void EmbeddedProxy::start_locked(const TraySettings& settings, const ErrorCallback& on_error) {
  if (service_.state() == ServiceState::running) {
    log().info("Proxy already running");
    return;
  }
  if (!apply_proxy_config(settings)) {
    set_failure(StartFailure::bad_settings, settings);
    report(on_error, t("error.dc_config"), std::nullopt);
    return;
  }
  log().info("Starting proxy on {}:{} ...", proxy_config.host, proxy_config.port);
  try {
    service_.start(proxy_config);
    set_failure(StartFailure::none, settings);
    std::lock_guard lock(failure_mutex_);
    running_settings_ = settings;
  } catch (const StartError& error) {
    log().error("Proxy thread crashed: {}", error.what());
    switch (error.kind()) {
      case StartErrorKind::address_in_use:
        set_failure(StartFailure::port_busy, settings);
        break;
      case StartErrorKind::permission_denied:
        set_failure(StartFailure::no_permission, settings);
        break;
      case StartErrorKind::bad_address:
        set_failure(StartFailure::bad_address, settings);
        break;
      default:
        set_failure(StartFailure::other, settings);
    }
    ListenDiagnosis diagnosis = diagnose_listen_error(error.code());
    if (diagnosis.message) report(on_error, std::move(*diagnosis.message), std::move(diagnosis.help_page));
  }
}

void EmbeddedProxy::stop_locked() {
  service_.stop();
  set_failure(StartFailure::none, {});
  {
    std::lock_guard lock(failure_mutex_);
    running_settings_.reset();
  }
  log().info("Proxy stopped");
}

void EmbeddedProxy::set_failure(StartFailure failure, const TraySettings& settings) {
  std::lock_guard lock(failure_mutex_);
  failure_ = failure;
  failed_host_ = failure == StartFailure::none ? "" : setting::HOST.get(settings);
  failed_port_ = failure == StartFailure::none ? 0 : setting::PORT.get(settings);
}

std::optional<TraySettings> EmbeddedProxy::running_settings() const {
  if (service_.state() != ServiceState::running) return std::nullopt;
  std::lock_guard lock(failure_mutex_);
  return running_settings_;
}

ProxyStatus EmbeddedProxy::status() const {
  ProxyStatus status;
  status.state = service_.state();
  const Stats stats = service_.stats();
  status.active_sessions = stats.connections_active;
  status.bytes_up = stats.bytes_up;
  status.bytes_down = stats.bytes_down;
  std::lock_guard lock(failure_mutex_);
  status.failure = failure_;
  status.host = failed_host_;
  status.port = failed_port_;
  return status;
}

namespace {

// 1536 as "1.5 KB": one decimal below 100, none above; units and the decimal point from the
// catalog ("1,5 КБ" in Russian).
std::string short_bytes(uint64_t bytes) {
  static constexpr const char* UNITS[] = {"unit.bytes", "unit.kb", "unit.mb", "unit.gb", "unit.tb"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(UNITS)) {
    value /= 1024;
    ++unit;
  }
  return decimal_text(value, unit == 0 || value >= 100 ? 0 : 1) + " " + t(UNITS[unit]);
}

std::string failure_reason(const ProxyStatus& status) {
  switch (status.failure) {
    case StartFailure::port_busy:
      return t("status.port_busy", {{"port", status.port}});
    case StartFailure::no_permission:
      return t("status.no_permission", {{"port", status.port}});
    case StartFailure::bad_address:
      return t("status.bad_address", {{"host", status.host}});
    case StartFailure::bad_settings:
      return t("status.bad_settings");
    case StartFailure::none:
    case StartFailure::other:
      break;
  }
  return t("status.start_failed");
}

}  // namespace

std::string status_line(const ProxyStatus& status) {
  switch (status.state) {
    case ServiceState::running:
      return t("status.running", {{"sessions", static_cast<long long>(status.active_sessions)},
                                  {"up", short_bytes(status.bytes_up)},
                                  {"down", short_bytes(status.bytes_down)}});
    case ServiceState::starting:
      return t("status.starting");
    case ServiceState::failed:
      return t("status.failed", {{"reason", failure_reason(status)}});
    case ServiceState::stopped:
      break;
  }
  // Settings that could not be applied never start the service: it stays stopped.
  if (status.failure != StartFailure::none) return t("status.failed", {{"reason", failure_reason(status)}});
  return t("status.stopped");
}

void EmbeddedProxy::report(ErrorCallback on_error, std::string message, std::optional<std::string> help_page) {
  reports_.start([on_error = std::move(on_error), message = std::move(message), help_page = std::move(help_page),
                  open_page = open_page_](std::stop_token) {
    try {
      if (on_error) on_error(message);
      // After the box: the page opens once the user has read why.
      if (help_page && open_page) open_page(*help_page);
    } catch (...) {
      log().warn("Cannot show the start failure: {}", logging::describe(std::current_exception()));
    }
  });
}

std::string tg_proxy_url(const TraySettings& settings) {
  return "tg://proxy?server=" + get_link_host(setting::HOST.get(settings)) +
         "&port=" + std::to_string(setting::PORT.get(settings)) + "&secret=dd" +
         setting::SECRET.get(settings, DEFAULT_CONFIG());
}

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

void bootstrap(const TraySettings& settings, const fs::path& dir, bool packaged) {
  ensure_dirs(dir);
  // A file that failed to load and could not be kept aside stays untouched; the run goes on with
  // the settings in memory, as load_config() said.
  if (const fs::path file = dir / CONFIG_FILE; !settings_file_unkept(file)) save_config(file, settings);
  start_run_log(dir, settings, packaged);
}

void bootstrap(const TraySettings& settings) {
  bootstrap(settings, APP_DIR());
}

}  // namespace corvane::tray
