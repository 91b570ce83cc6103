// Small readers for desktop tests: what a shell command prints, and what a file holds.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

/// The standard output of `command` run by the shell with this process's environment (display,
/// bus); its standard error is dropped. Empty when the shell cannot be started.
std::string capture(const std::string& command);

/// The whole of `file`, or empty text when it cannot be read.
std::string read_text(const std::filesystem::path& file);

}  // namespace corvane::testing
