// The look shared by the tray's windows: colour pairs for light and dark, fonts, window sizes,
// the appearance setting, and helpers that make centred, fixed-size, themed windows.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tray/tray_config.hpp"

class QBoxLayout;
class QDBusConnection;
class QFrame;

namespace corvane::ui {

enum class Appearance { light, dark };

/// A colour in light and in dark appearance.
struct ColorPair {
  QColor light;
  QColor dark;
  QColor in(Appearance appearance) const { return appearance == Appearance::dark ? dark : light; }
};

struct UiTheme {
  ColorPair tg_blue;
  ColorPair tg_blue_hover;
  ColorPair bg;
  ColorPair field_bg;
  ColorPair field_border;
  ColorPair text_primary;
  ColorPair text_secondary;
  QString ui_font_family;
  QString mono_font_family;
};

UiTheme ui_theme_for_platform();

struct WindowSize {
  int width;
  int height;
};
struct FramePad {
  int x;
  int y;
};
inline constexpr WindowSize CONFIG_DIALOG_SIZE{460, 560};
inline constexpr FramePad CONFIG_DIALOG_FRAME_PAD{20, 14};
inline constexpr WindowSize FIRST_RUN_SIZE{520, 480};
inline constexpr FramePad FIRST_RUN_FRAME_PAD{28, 24};

/// The appearance setting ("appearance" of the settings file).
enum class AppearanceMode { system, light, dark };
/// "auto" -> system, "light", "dark"; any other value -> system.
AppearanceMode appearance_mode(std::string_view setting);

/// The desktop's colour-scheme preference from the freedesktop portal on `bus`
/// (org.freedesktop.appearance color-scheme): dark for 1, light for 2; nothing when there is no
/// portal, no preference (0) or no answer within a short time.
std::optional<Appearance> portal_appearance(const QDBusConnection& bus);
/// The session bus's preference, else light.
Appearance system_appearance();

/// The appearance `mode` stands for now (asking the desktop for "system").
Appearance resolve_appearance(AppearanceMode mode);

/// The Fusion palette and the style sheet built from `theme` in `appearance`.
QPalette make_palette(const UiTheme& theme, Appearance appearance);
QString make_style_sheet(const UiTheme& theme, Appearance appearance);

/// Sets the application's style (Fusion), palette and style sheet for `mode`. GUI thread. The
/// appearance in force afterwards is current_appearance().
void apply_ui_appearance(AppearanceMode mode);
/// As above, for the setting's text `mode` (appearance_mode).
void apply_ui_appearance(std::string_view mode = "auto");
Appearance current_appearance();

/// The top-left corner of a width x height window centred on a screen of screen_width x
/// screen_height, by floor division (negative when the window is larger).
QPoint centered_origin(int screen_width, int screen_height, int width, int height);
/// Gives `window` that size and centres it on its screen.
void center_window_geometry(QWidget* window, int width, int height);

/// Room kept above a window for the title bar and frame a window manager adds around it.
inline constexpr int WINDOW_FRAME_ALLOWANCE = 48;
/// The height a window of `height` gets on a screen whose free area (without panels) is
/// `available_height` high: its own, or what fits with its frame.
int height_within(int height, int available_height);
/// Caps a fixed-size window's height to the free area of its screen and centres it there, so
/// that its title bar and its bottom stay on screen (a scaled screen may be smaller than the
/// window). For windows whose content scrolls.
void fit_height_to_screen(QWidget* window);

/// A top-level window of the tray: fixed size, centred, its close button and Escape reported
/// through `close_requested` (the window stays open; its owner decides).
class ThemedWindow : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

 signals:
  void close_requested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

/// A themed window: title, fixed `width` x `height`, centred, background `bg`, above other
/// windows when `topmost`, raised and focused. `after_create` runs 300 ms later on the GUI
/// thread unless the window has been destroyed by then. The caller owns the window.
ThemedWindow* create_themed_toplevel(const QString& title, int width, int height, const UiTheme& theme,
                                     bool topmost = true, std::function<void(QWidget*)> after_create = {});

/// The frame that holds a window's content: background `bg`, square corners, filling the window
/// with `pad.x` pixels left and right and `pad.y` top and bottom. It has a vertical layout
/// without margins.
QFrame* main_content_frame(QWidget* window, const UiTheme& theme, FramePad pad);

/// Adds to `layout` the one-pixel rule (object name "separator", drawn by the style sheet) that
/// sets a window's buttons off from its content; `parent` owns it.
QFrame* add_separator(QBoxLayout* layout, QWidget* parent);

}  // namespace corvane::ui
