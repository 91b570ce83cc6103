#include "tray/window_size.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/logging.hpp"
#include "tray/bounded_json.hpp"
#include "tray/files.hpp"
#include "tray/logging_setup.hpp"

namespace corvane::tray {

namespace {

// A size file is a few dozen bytes; anything much larger is no file of ours.
constexpr size_t MAX_SIZE_FILE = 4096;

std::optional<int> side(const nlohmann::json& window, const char* name) {
  const auto found = window.find(name);
  if (found == window.end() || !found->is_number_integer()) return std::nullopt;
  // Read as unsigned where it is one, so that a value beyond the signed range stays large.
  if (found->is_number_unsigned())
    return static_cast<int>(std::clamp<uint64_t>(found->get<uint64_t>(), WINDOW_SIDE_MIN, WINDOW_SIDE_MAX));
  return static_cast<int>(std::clamp<int64_t>(found->get<int64_t>(), WINDOW_SIDE_MIN, WINDOW_SIDE_MAX));
}

}  // namespace

std::optional<WindowExtent> load_window_size(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return std::nullopt;
  try {
    const nlohmann::json document = parse_bounded_json(read_file(file, MAX_SIZE_FILE));
    if (document.is_object()) {
      const auto window = document.find("status_window");
      if (window != document.end() && window->is_object()) {
        const auto width = side(*window, "width"), height = side(*window, "height");
        if (width && height) return WindowExtent{*width, *height};
      }
    }
    log().warn("No window size in {}; the window opens at its default size", file.string());
  } catch (const std::exception& failure) {
    log().warn("Cannot read the window size from {}: {}", file.string(), logging::describe(failure));
  }
  return std::nullopt;
}

void save_window_size(const std::filesystem::path& file, WindowExtent size) {
  const nlohmann::json document = {{"status_window", {{"width", size.width}, {"height", size.height}}}};
  try {
    write_file_atomically(file, document.dump(2) + "\n");
  } catch (const std::exception& failure) {
    log().warn("Cannot save the window size to {}: {}", file.string(), logging::describe(failure));
  }
}

}  // namespace corvane::tray
