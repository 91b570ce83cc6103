// The size the status window had when it was last closed, kept in a small file of its own in
// the data directory (never in the settings file, which the settings window rewrites).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::tray {

/// The file in the data directory.
inline constexpr std::string_view WINDOW_SIZE_FILE = "window.json";

/// A window's width and height in device-independent pixels.
struct WindowExtent {
  int width = 0;
  int height = 0;
  bool operator==(const WindowExtent&) const = default;
};

/// Sides outside these are no size a window of ours had: a smaller one is unusable, a larger one
/// fits no screen made today.
inline constexpr int WINDOW_SIDE_MIN = 200;
inline constexpr int WINDOW_SIDE_MAX = 16384;

/// The status window's size from `file`: {"status_window": {"width": W, "height": H}}, each
/// side clamped into [WINDOW_SIDE_MIN, WINDOW_SIDE_MAX]. Nothing when the file is missing; a
/// file that cannot be read or holds no such size is logged (WARNING) and gives nothing too.
std::optional<WindowExtent> load_window_size(const std::filesystem::path& file);
/// Writes `size` to `file` atomically. A failure is logged (WARNING), never thrown: losing the
/// size costs the user nothing but a resize.
void save_window_size(const std::filesystem::path& file, WindowExtent size);

}  // namespace corvane::tray
