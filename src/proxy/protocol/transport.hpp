// Constants of the MTProto obfuscated transport, Telegram's DC table and gateway naming, and
// small helpers shared by the proxy and the programs built on it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr size_t HANDSHAKE_LEN = 64;
inline constexpr size_t SKIP_LEN = 8;
inline constexpr size_t PREKEY_LEN = 32;
inline constexpr size_t KEY_LEN = 32;
inline constexpr size_t IV_LEN = 16;
inline constexpr size_t PROTO_TAG_POS = 56;
inline constexpr size_t DC_IDX_POS = 60;
inline constexpr std::array<uint8_t, 64> ZERO_64{};

using ProtoTag = std::array<uint8_t, 4>;
inline constexpr ProtoTag PROTO_TAG_ABRIDGED{0xEF, 0xEF, 0xEF, 0xEF};
inline constexpr ProtoTag PROTO_TAG_INTERMEDIATE{0xEE, 0xEE, 0xEE, 0xEE};
inline constexpr ProtoTag PROTO_TAG_SECURE{0xDD, 0xDD, 0xDD, 0xDD};

inline constexpr uint32_t PROTO_ABRIDGED_INT = 0xEFEFEFEF;
inline constexpr uint32_t PROTO_INTERMEDIATE_INT = 0xEEEEEEEE;
inline constexpr uint32_t PROTO_PADDED_INTERMEDIATE_INT = 0xDDDDDDDD;

/// A generated init must not look like another protocol to middleboxes: these first bytes,
/// first words and second words are what abridged clients, HTTP, TLS and the plain tagged
/// transports begin with.
inline constexpr std::array<uint8_t, 1> RESERVED_FIRST_BYTES{0xEF};
inline constexpr std::array<std::array<uint8_t, 4>, 7> RESERVED_STARTS{{
    {0x16, 0x03, 0x01, 0x02},
    {'G', 'E', 'T', ' '},
    {'H', 'E', 'A', 'D'},
    {'P', 'O', 'S', 'T'},
    {'O', 'P', 'T', 'I'},
    {0xDD, 0xDD, 0xDD, 0xDD},
    {0xEE, 0xEE, 0xEE, 0xEE},
}};
inline constexpr std::array<uint8_t, 4> RESERVED_CONTINUE{0, 0, 0, 0};

/// A DC and its default IPv4 address.
struct DcAddress {
  int dc;
  std::string_view ip;
};

/// Default IPv4 address of each DC (the direct TCP fallback's destination), by ascending DC.
/// Constant data with nothing to destroy: safe on any thread, also while the process exits.
inline constexpr std::array<DcAddress, 6> DC_DEFAULT_IPS{{
    {1, "149.154.175.50"},
    {2, "149.154.167.51"},
    {3, "149.154.175.100"},
    {4, "149.154.167.91"},
    {5, "149.154.171.5"},
    {203, "91.105.192.100"},
}};

/// The DC's entry of DC_DEFAULT_IPS, if it has one.
constexpr std::optional<std::string_view> dc_default_ip(int dc) {
  for (const auto& entry : DC_DEFAULT_IPS) {
    if (entry.dc == dc) return entry.ip;
  }
  return std::nullopt;
}

/// The transport integer of a tag: abridged, intermediate, else padded intermediate.
uint32_t proto_int_of(const ProtoTag& tag);

/// The name under which `base` serves DC `dc`: "kws<dc>.<base>" (a gateway name of Telegram's
/// web domain, or of a proxied domain).
std::string proxied_domain_name(int dc, std::string_view base);

/// The two gateway names of a DC, in the order to try them (media connections try "-1" first).
/// DC 203 is served by DC 2's gateways.
std::array<std::string, 2> ws_domains(int dc, bool is_media);

/// The host to put into a deep link: for "0.0.0.0" the local address the system would use to
/// reach the internet (found without sending anything), "127.0.0.1" when there is none;
/// any other host unchanged.
std::string get_link_host(const std::string& host);

}  // namespace corvane
