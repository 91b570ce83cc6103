// The one rule by which every reader of a yes/no setting ("verbose", "check_updates",
// "cfproxy") reads it, so the settings window, the proxy, logging and the release check never
// disagree about a hand-edited value.
#pragma once

#include <optional>
#include <string_view>

#include "tray/tray_config.hpp"

namespace corvane::tray {

/// A yes/no value: a JSON true or false is itself; anything else (text, number, list, object,
/// null) is no answer, so the reader falls back to the key's default.
std::optional<bool> as_flag(const TraySettings& value);

/// `key` of `settings` read by as_flag(), else of `defaults`, else `otherwise` (also when
/// `settings` is no object).
bool flag_setting(const TraySettings& settings, const TraySettings& defaults, std::string_view key, bool otherwise);
/// flag_setting() without defaults: the key's value, else `otherwise`.
bool flag_setting(const TraySettings& settings, std::string_view key, bool otherwise);

}  // namespace corvane::tray
