// Small text helpers: trimming, ASCII letter case, hex, byte counts for people.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

/// `text` without surrounding whitespace.
std::string_view trim(std::string_view text);

/// `text` with A-Z turned into a-z and every other byte kept: host names, header names and the
/// like compare without letter case only in ASCII.
std::string ascii_lower(std::string_view text);
/// True when `a` and `b` are equal once both are ascii_lower-ed.
bool ascii_iequals(std::string_view a, std::string_view b);

/// Decodes hex text (either case) into bytes; throws std::invalid_argument when it is not hex.
std::string decode_hex(std::string_view hex);
std::string encode_hex(std::string_view bytes);

/// "1023.0B", "1.5KB", ... "1024.0TB": one decimal, units B/KB/MB/GB/TB.
std::string human_bytes(double n);

}  // namespace corvane
