// JSON from files that a user or another program may have written: bounded in depth and size
// before anything is built from it, and with errors that never quote the text.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace corvane::tray {

/// Nesting deeper than this is no file of ours (the settings and the release cache go three
/// levels deep). The library's copies, comparisons and writes recurse once per level, so a bound
/// here keeps every later step's stack small.
inline constexpr size_t MAX_JSON_DEPTH = 64;
/// More values than this are no file of ours either. An object's members are kept in order and
/// looked up one by one, so building an object of n members costs n * n / 2 comparisons.
inline constexpr size_t MAX_JSON_VALUES = 10'000;

/// Why a text is no bounded JSON document. Its message says where, never what the text holds.
class JsonInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Throws JsonInputError unless `text` is one JSON document (UTF-8) nested at most
/// MAX_JSON_DEPTH deep and holding at most MAX_JSON_VALUES values. Builds nothing. Pure.
void check_json_bounds(std::string_view text);

/// The document in `text`, after check_json_bounds(). Throws JsonInputError.
template <typename Json = nlohmann::json>
Json parse_bounded_json(std::string_view text) {
  check_json_bounds(text);
  return Json::parse(text);
}

}  // namespace corvane::tray
