// Whole-file reads and writes for the small files of the data directory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tray {

/// The largest file read_file() reads by default. Our own files stay far below it (settings,
/// release cache, catalogs, locks are a few KiB); anything larger is not one of them.
inline constexpr size_t MAX_READ_SIZE = size_t{1} << 20;

/// The whole content of the regular file `path` (a link to one is fine). Throws
/// std::system_error when it cannot be opened or read, when it is no regular file (a FIFO, a
/// device, a directory: nothing that could block or never end) or when it holds more than
/// `max_size` bytes.
std::string read_file(const std::filesystem::path& path, size_t max_size = MAX_READ_SIZE);
/// read_file(); nothing when it fails.
std::optional<std::string> try_read_file(const std::filesystem::path& path, size_t max_size = MAX_READ_SIZE);

/// Writes `text` as the whole of `file`, atomically: a temporary file beside it named
/// "<file>.XXXXXX" (mode 0600 whatever the umask), synced, then renamed over it. Throws
/// std::system_error on failure, leaving the old file.
void write_file_atomically(const std::filesystem::path& file, std::string_view text);

/// Whether `name` is one of the temporary names write_file_atomically() gives `file_name`'s
/// file: "<file_name>." followed by six letters or digits, not all of them lower-case letters.
bool is_temporary_of(std::string_view name, std::string_view file_name);

/// Removes the temporaries that an interrupted write_file_atomically() of `file_names` left in
/// `dir` (they may hold the secret). Failures are ignored. Call only while nothing in this
/// process writes those files.
void remove_stale_temporaries(const std::filesystem::path& dir, std::initializer_list<std::string_view> file_names);

/// Creates `file` empty with mode 0600 whatever the umask, or leaves an existing one as it is.
/// False when it cannot.
bool touch_private_file(const std::filesystem::path& file);

}  // namespace corvane::tray
