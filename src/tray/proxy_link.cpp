#include "tray/proxy_link.hpp"

#include <string_view>

#include "protocol/transport.hpp"
#include "service/server.hpp"
#include "tray/settings_schema.hpp"

namespace corvane::tray {

ProxyLink ProxyLink::from_settings(const TraySettings& settings) {
  return {.host = get_link_host(setting::HOST.get(settings)),
          .port = setting::PORT.get(settings),
          .secret = setting::SECRET.get(settings, DEFAULT_CONFIG()),
          .fake_tls_domain = {}};
}

std::string ProxyLink::url() const {
  // The link's form is the core's, which the proxy's banner shows too.
  return proxy_link(host, static_cast<int>(port), secret, fake_tls_domain);
}

std::string ProxyLink::masked() const {
  static constexpr std::string_view MARK = "&secret=";
  const std::string link = url();
  const size_t at = link.find(MARK);
  if (at == std::string::npos) return link;
  const size_t from = at + MARK.size();
  return link.substr(0, from) + std::string(link.size() - from, '*');
}

std::string tg_proxy_url(const TraySettings& settings) {
  return ProxyLink::from_settings(settings).url();
}

}  // namespace corvane::tray
