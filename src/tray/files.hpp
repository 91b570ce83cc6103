// Whole-file reads for the small files of the data directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::tray {

/// The whole content of `path`. Throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);
/// The whole content of `path`; nothing when it cannot be opened or read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);

}  // namespace corvane::tray
