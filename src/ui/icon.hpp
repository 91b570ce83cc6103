// The application's icon: "icon.ico" shipped beside the program, else one drawn here.
#pragma once

#include <QColor>
#include <QImage>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace corvane::ui {

inline constexpr int ICON_SIZE = 64;
/// Telegram's blue.
inline const QColor ICON_COLOR{0, 136, 204, 255};
inline constexpr const char* ICON_FILE = "icon.ico";

/// The bold fonts tried for the drawn letter, in order.
std::vector<std::filesystem::path> font_paths();

/// A `size` x `size` image, transparent, with a filled circle of `color` inset by 2 pixels and a
/// white "T" centred by its bounding box, in the first of `fonts` that loads, at a pixel size of
/// size x 0.55 (35 for 64); in the default font when none loads. GUI thread, with a
/// QGuiApplication.
QImage make_icon_image(int size = ICON_SIZE, QColor color = ICON_COLOR,
                       const std::vector<std::filesystem::path>& fonts = font_paths());

/// The same drawing as SVG text, the letter as a path (no font needed where it is shown).
std::string make_icon_svg(int size = ICON_SIZE, QColor color = ICON_COLOR,
                          const std::vector<std::filesystem::path>& fonts = font_paths());

/// Where "icon.ico" is looked for: beside the program, then the installed theme icon of the same
/// prefix (share/icons/hicolor/64x64/apps/corvane.png), and in a development build also at the
/// root of the source tree.
std::vector<std::filesystem::path> icon_file_candidates();

/// The first of `candidates` that opens as an image, else make_icon_image(). GUI thread.
QImage load_icon(const std::vector<std::filesystem::path>& candidates = icon_file_candidates());

/// `icon` in grey and partly transparent: the look of a proxy that is not running.
QImage greyed_icon(const QImage& icon);

/// Gives `window` (only it) the application icon, scaled to 64 x 64.
void apply_window_icon(QWidget* window);

}  // namespace corvane::ui
