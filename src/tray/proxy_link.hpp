// The deep link that makes Telegram use the tray's proxy, as the menu, the first-run guide, the
// boxes and the log show it.
#pragma once

#include <string>

#include "tray/tray_config.hpp"

namespace corvane::tray {

/// What the link to a proxy names.
struct ProxyLink {
  std::string host;  // as Telegram reaches it: a listen host of every address is shown as the loopback
  long long port = 0;
  std::string secret;           // hex
  std::string fake_tls_domain;  // the "ee" form when set; the tray's own runs have none

  /// The link of the proxy the tray settings' "host", "port" and "secret" describe (the
  /// defaults for absent or mistyped ones).
  static ProxyLink from_settings(const TraySettings& settings);

  /// tg://proxy?server=<host>&port=<port>&secret=dd<secret>, or the "ee" form with the domain.
  std::string url() const;
  /// url() with everything after "&secret=" written as asterisks, for the log.
  std::string masked() const;
};

/// ProxyLink::from_settings(settings).url().
std::string tg_proxy_url(const TraySettings& settings);

}  // namespace corvane::tray
