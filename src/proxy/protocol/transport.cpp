#include "protocol/transport.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "base/unique_fd.hpp"
#include "build_settings.hpp"

namespace corvane {

// Any tag other than the first two counts as padded intermediate, so an unknown tag has to be
// rejected before this call.
uint32_t proto_int_of(const ProtoTag& tag) {
  if (tag == PROTO_TAG_ABRIDGED) return PROTO_ABRIDGED_INT;
  if (tag == PROTO_TAG_INTERMEDIATE) return PROTO_INTERMEDIATE_INT;
  return PROTO_PADDED_INTERMEDIATE_INT;
}

std::string proxied_domain_name(int dc, std::string_view base) {
  return fmt::format("kws{}.{}", dc, base);
}

std::array<std::string, 2> ws_domains(int dc, bool is_media) {
  if (dc == 203) dc = 2;
  const auto base = build::TELEGRAM_WEB_DOMAIN;
  std::string plain = proxied_domain_name(dc, base);
  std::string media = fmt::format("kws{}-1.{}", dc, base);
  if (is_media) return {media, plain};
  return {plain, media};
}

std::string get_link_host(const std::string& host) {
  if (host != "0.0.0.0") return host;
  std::string result = "127.0.0.1";
  const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return result;
  // Connecting a datagram socket sends nothing; it only makes the kernel pick the route and
  // with it the local address.
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
  }
  return result;
}

}  // namespace corvane
