// UTF-8 decoding and the little Unicode knowledge that domain names and list files need.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::unicode {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

/// Decodes UTF-8; every maximal ill-formed subsequence (stray continuation byte, truncated or
/// overlong sequence, surrogate, value above U+10FFFF) becomes one U+FFFD, so any bytes decode.
std::u32string decode_utf8(std::string_view bytes);
/// The same reading, kept as UTF-8: well-formed sequences stay as they are and each maximal
/// ill-formed subsequence becomes one U+FFFD, so the result is always valid UTF-8 (for log lines
/// and answer headers taken from a peer).
std::string decode_utf8_lossy(std::string_view bytes);
inline std::string decode_utf8_lossy(std::span<const uint8_t> bytes) {
  return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
/// Encodes code points as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
std::string encode_utf8(std::u32string_view text);

/// White space as Unicode defines it (what a line or a name is trimmed of): the ASCII blanks and
/// controls \t \n \v \f \r, U+001C-U+001F, U+0085, the space separators, U+2028 and U+2029.
bool is_space(char32_t c);
/// Line breaks that end a line of a text file: \n, \r, \v, \f, U+001C-U+001E, U+0085, U+2028,
/// U+2029 (a \r\n pair counts as one).
bool is_line_break(char32_t c);

/// Letters, and letters or digits, by the C library's Unicode character tables (the C.UTF-8
/// locale: alphabetic characters of every script, decimal digits of every script). When that
/// locale is missing only ASCII is classified. Thread-safe.
bool is_letter(char32_t c);
bool is_letter_or_digit(char32_t c);
/// The simple lower-case mapping of `c` (unchanged when it has none). Thread-safe.
char32_t to_lower(char32_t c);

/// `text` without leading and trailing is_space characters.
std::u32string_view trim(std::u32string_view text);

}  // namespace corvane::unicode
