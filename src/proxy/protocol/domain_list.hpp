// The Cloudflare-proxied domain list as text: the scrambled-name decoder, the list-file parser,
// and the validation and normalisation every pool passes before it reaches `balancer`.
// Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

/// The published list (the build's raw-content host and list path).
std::string_view cfproxy_domains_url();
/// Fewest valid names a fetched list must hold to replace the pool: fewer means a truncated or
/// tampered file, and shrinking the pool to one or two names would make each a single point of
/// failure.
inline constexpr size_t CFPROXY_MIN_VALID_DOMAINS = 3;

/// Most names a pool keeps: the published list holds a few dozen, and every name is one more
/// connect a session may wait for before it falls back further.
inline constexpr size_t CFPROXY_MAX_DOMAINS = 300;

/// The built-in pool, decoded from the build's scrambled list on each call (it is needed once per
/// start; a cached copy would be a static that a thread may still read while the process exits).
std::vector<std::string> cfproxy_default_domains();

/// Decodes a scrambled name. A name not ending in exactly ".com" comes back unchanged; otherwise
/// every ASCII letter of the part before ".com" moves back in the alphabet (cyclically, within
/// its case) by the number of ASCII letters in that part, other characters stay, and the build's
/// six-character suffix replaces ".com".
std::string dd(std::string_view name);

/// The entries of a list file, each decoded with `dd`, in file order. The text is read as UTF-8
/// (ill-formed bytes become U+FFFD) and split at line breaks; lines that are blank after trimming
/// are skipped, and so are lines whose very first character is "#" (a "#" after blanks is an
/// entry). Entries are trimmed of white space. Nothing is validated here.
std::vector<std::string> parse_domain_list(std::string_view text);

/// True for a plausible DNS name: 1-253 characters (code points), no leading or trailing ".", at
/// least two labels, each 1-63 characters of Unicode letters, digits and "-" that neither starts
/// nor ends with "-", and a last label of at least two characters including a letter.
bool is_valid_domain(std::string_view domain);

/// Each name trimmed and lower-cased; invalid names and repeats dropped; order of first
/// appearance kept.
std::vector<std::string> normalize_domain_pool(const std::vector<std::string>& domains);

}  // namespace corvane
