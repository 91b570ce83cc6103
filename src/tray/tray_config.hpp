// The tray's settings file, "config.json": its keys and defaults, reading, writing, and the copy
// into the proxy's settings record.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.hpp"

namespace corvane::tray {

/// The settings as one JSON object whose members keep their order.
using TraySettings = nlohmann::ordered_json;

/// The defaults, in the file's order (setting::NEW_FILE_KEYS, each with its declared default),
/// with a fresh random "secret" and "language" as given.
TraySettings default_tray_config(const std::string& language);

/// The defaults of this run, built on first use: the random secret and the language detected
/// from the system are drawn once, so every fallback to a default within the run gives the same ones. Thread-safe.
const TraySettings& DEFAULT_CONFIG();

/// The largest settings file that is read: the tray writes well under 1 KiB, and this leaves
/// room for keys of later versions and hand-written additions.
inline constexpr size_t MAX_SETTINGS_FILE_SIZE = 256 * 1024;

/// The settings in `text`: its object with every default key it lacks appended in default order.
/// Throws JsonInputError when `text` is not JSON or passes the depth or size bounds of
/// bounded_json.hpp (the message never quotes the text), std::invalid_argument when it is not
/// an object. Pure.
TraySettings parse_config(std::string_view text, const TraySettings& defaults);

/// The effective settings from `file`: the file's object with every default key it lacks
/// appended in default order; its own keys (also unknown ones) are kept as they are. A missing
/// file gives a copy of `defaults`. A file that exists but cannot be read, is no regular file,
/// is larger than MAX_SETTINGS_FILE_SIZE, is not bounded JSON or not an object also gives the
/// defaults; it is first renamed aside (config.json.broken, or .broken.N when that is taken) so
/// the save at the start of the run does not destroy it, and warnings on stderr say why and
/// where it went. When it cannot be renamed, it stays and is marked unkept: save_config() will
/// not replace it. Temporaries that an interrupted save of `file` left beside it are removed
/// first. Main thread, at start, before anything saves.
TraySettings load_config(const std::filesystem::path& file, const TraySettings& defaults);
/// load_config() of CONFIG_FILE in APP_DIR() with DEFAULT_CONFIG(), after ensure_dirs(); the
/// result's language is made the UI language.
TraySettings load_config();

/// The warnings load_config() gave on stderr since the last call, in order, for the log once it
/// is set up. Thread-safe.
std::vector<std::string> take_config_load_notes();

/// True when `file` failed to load in this process and could not be kept aside: it is left as
/// it is, and the start of the run must not save over it. Thread-safe.
bool settings_file_unkept(const std::filesystem::path& file);

/// Makes the settings' "language" the UI language (set_language); when it is absent or not
/// text, the default's, as the settings window reads it (setting::LANGUAGE).
void apply_ui_language(const TraySettings& settings);

/// The file form: two-space indent, one member and one array element per line, [] for an empty
/// array, ": " between key and value, non-ASCII text as it is, no line end after the last brace.
std::string format_config(const TraySettings& settings);

/// Writes `settings` as the whole of `file`, atomically (a temporary file beside it, then a
/// rename), mode 0600. Throws on failure, leaving the old file in place. A file marked unkept by
/// load_config() is first kept aside after all; when that still fails, throws std::system_error
/// and leaves it.
void save_config(const std::filesystem::path& file, const TraySettings& settings);
/// save_config() of CONFIG_FILE in APP_DIR(), after ensure_dirs().
void save_config(const TraySettings& settings);

/// The proxy settings of a run from the tray settings: the proxy's own defaults
/// (ProxySettings) with every key of the file the proxy takes. Nothing, with the error "Bad
/// config dc_ip: ...", when "dc_ip" holds a bad entry. Absent keys take the default; a
/// value of the wrong type also takes it, with a warning naming the key, and so do a "port"
/// outside PORT_MIN-PORT_MAX and a "host" that is not wholly an IPv4 address. "buf_kb" is raised
/// to at least BUF_KB_MIN and "pool_size" to at least 0; above BUF_KB_MAX and POOL_SIZE_MAX they
/// are lowered to them, and lists beyond DC_IP_ENTRIES_MAX, USER_DOMAINS_MAX and
/// WORKER_DOMAINS_MAX cut to their first entries, each with a warning naming the key;
/// "ws_keepalive_interval" is held to WS_KEEPALIVE_MIN-WS_KEEPALIVE_MAX the same way. Domains are
/// normalised (normalize_domain); one that is no domain name is left out with a warning.
std::optional<ProxySettings> proxy_settings_from(const TraySettings& settings, const TraySettings& defaults);
std::optional<ProxySettings> proxy_settings_from(const TraySettings& settings);

/// The settings as one compact line with every character of "secret" shown as "*", for the
/// log.
std::string masked_settings(const TraySettings& settings);

}  // namespace corvane::tray
