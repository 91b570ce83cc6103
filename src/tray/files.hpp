// Whole-file reads for the small files of the data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tray {

/// The whole content of `path`. Throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);
/// The whole content of `path`; nothing when it cannot be opened or read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);

/// Writes `text` as the whole of `file`, atomically: a temporary file beside it (mode 0600),
/// synced, then renamed over it. Throws std::system_error on failure, leaving the old file.
void write_file_atomically(const std::filesystem::path& file, std::string_view text);

}  // namespace corvane::tray
