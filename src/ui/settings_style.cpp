/*
 * Builds one Qt style sheet string from a theme and an appearance. The sheet is a fixed template
 * in which colours, fonts and the arrow image stand as @names; each call picks the values for the
 * appearance, then replaces the names one after another. The first call also registers the images
 * the sheet refers to. Nothing else is kept between calls, so a change of appearance needs a new
 * string.
 */
#include "ui/settings_style.hpp"

#include <mutex>
#include <utility>

// The check mark and arrows of the style sheet are linked in from a static library: their
// registration must be asked for by name.
static void init_settings_resources() {
  // The macro declares the resource's init function in the scope where it is used, so this wrapper
  // has to stay outside any namespace: inside corvane::ui the linker would look for a symbol that
  // does not exist.
  Q_INIT_RESOURCE(settings);
}

namespace corvane::ui {

QString settings_style_sheet(const UiTheme& theme, Appearance a) {
  // Static, so the registration runs on the first call alone; a second thread arriving meanwhile
  // waits until it is done.
  static std::once_flag resources;
  std::call_once(resources, init_settings_resources);
  // QColor::name() gives #rrggbb: an alpha part in a theme colour would not reach the sheet.
  auto c = [a](const ColorPair& pair) { return pair.in(a).name(); };
  // Cards are filled with field_bg and the input fields with bg, not the other way round. The
  // border colour also fills scroll bar handles, the separator and disabled accent buttons, so
  // changing it in the theme moves those too.
  const QString bg = c(theme.bg), field_bg = c(theme.field_bg), border = c(theme.field_border),
                text = c(theme.text_primary), secondary = c(theme.text_secondary), blue = c(theme.tg_blue),
                blue_hover = c(theme.tg_blue_hover);
  // Completes the path in the down-arrow rule: dark gives :/corvane/arrow-dark.png.
  const QString arrow = a == Appearance::dark ? QStringLiteral("arrow-dark") : QStringLiteral("arrow-light");
  // An object name outranks a role, as an id selector is more specific than an attribute one.
  // QPushButton#cancel and #regenerate build on that: they set shape and font size and leave the
  // colours to the role. Between rules of equal weight the later wins, so :disabled follows :hover
  // for accent buttons.
  QString sheet = QStringLiteral(R"(
QWidget { font-family: "@ui"; }
QFrame#content { background: @bg; border: none; }
QScrollArea, QWidget#qt_scrollarea_viewport, QWidget#form { background: @bg; border: none; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }
QScrollBar::handle:vertical { background: @border; border-radius: 4px; min-height: 30px; }
QScrollBar::handle:vertical:hover { background: @secondary; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
QFrame#footer { background: @bg; }
QFrame#separator { background: @border; border: none; }
QFrame[role="card"] { background: @field_bg; border: 1px solid @border; border-radius: 10px; }
QLabel { color: @text; background: transparent; }
QLabel[role="title"] { font-size: 17px; font-weight: bold; }
QLabel[role="section"] { font-size: 13px; font-weight: bold; }
QLabel[role="caption"] { font-size: 12px; color: @secondary; }
QLabel[role="small"] { font-size: 11px; color: @secondary; }
QLineEdit { font-size: 13px; background: @bg; color: @text; border: 1px solid @border; border-radius: 10px;
  padding: 0 8px; selection-background-color: @blue; selection-color: #ffffff; }
QLineEdit[role="small"] { border-radius: 8px; }
QLineEdit:disabled { color: @secondary; background: @field_bg; }
QLineEdit:focus, QPlainTextEdit:focus { border-color: @blue; }
QPlainTextEdit#dc_ip, QPlainTextEdit[role="mono"] { font-family: "@mono"; font-size: 12px; background: @bg; color: @text;
  border: 1px solid @border; border-radius: 10px; padding: 4px 4px; selection-background-color: @blue;
  selection-color: #ffffff; }
QCheckBox { font-size: 13px; color: @text; spacing: 8px; background: transparent; }
QCheckBox:disabled { color: @secondary; }
QCheckBox::indicator { width: 14px; height: 14px; border: 2px solid @border; border-radius: 6px; background: @bg; }
QCheckBox::indicator:hover { border-color: @blue_hover; }
QCheckBox::indicator:checked { background: @blue; border-color: @blue; image: url(:/corvane/check.png); }
QCheckBox::indicator:checked:hover { background: @blue_hover; border-color: @blue_hover; }
QComboBox { font-size: 12px; color: @text; background: @bg; border: 1px solid @border; border-radius: 8px;
  padding: 0 8px; }
QComboBox::drop-down { subcontrol-origin: border; subcontrol-position: top right; width: 26px;
  background: @border; border-top-right-radius: 8px; border-bottom-right-radius: 8px; }
QComboBox::drop-down:hover { background: @secondary; }
QComboBox::down-arrow { image: url(:/corvane/@arrow.png); width: 12px; height: 12px; }
QComboBox QAbstractItemView { background: @field_bg; color: @text; border: 1px solid @border; outline: 0;
  selection-background-color: @border; selection-color: @text; }
QPushButton { padding: 0; }
QPushButton[role="accent"] { background: @blue; color: #ffffff; border: 1px solid @border; border-radius: 8px;
  font-size: 13px; }
QPushButton[role="accent"]:hover { background: @blue_hover; }
QPushButton[role="accent"]:disabled { background: @border; color: @secondary; }
QPushButton#regenerate { border-radius: 10px; font-size: 18px; }
QPushButton[role="help"] { background: @blue; color: #ffffff; border: 1px solid @border; border-radius: 8px;
  font-size: 14px; }
QPushButton[role="help"]:hover { background: @blue_hover; }
QPushButton[role="plain"] { background: @field_bg; color: @text; border: 1px solid @border; border-radius: 8px;
  font-size: 13px; padding: 0 14px; }
QPushButton[role="plain"]:hover { background: @border; }
QPushButton#cancel { border-radius: 10px; font-size: 14px; }
QPushButton#save { background: @blue; color: #ffffff; border: none; border-radius: 10px; font-size: 14px;
  font-weight: bold; }
QPushButton#save:hover { background: @blue_hover; }
QPushButton#donate { background: #22c55e; color: #ffffff; border: none; border-radius: 8px; font-size: 13px;
  font-weight: bold; }
QPushButton#donate:hover { background: #16a34a; }
)");
  // Longest names first, so that no name is replaced inside a longer one.
  const std::pair<const char*, QString> values[] = {{"@blue_hover", blue_hover},
                                                    {"@secondary", secondary},
                                                    {"@field_bg", field_bg},
                                                    {"@border", border},
                                                    {"@arrow", arrow},
                                                    {"@text", text},
                                                    {"@blue", blue},
                                                    {"@mono", theme.mono_font_family},
                                                    {"@ui", theme.ui_font_family},
                                                    {"@bg", bg}};
  // With @blue first, "@blue_hover" would turn into something like "#112233_hover", which is no
  // colour. A new name such as @text_dim would have to stand before @text for the same reason.
  for (const auto& [name, value] : values) sheet.replace(QLatin1String(name), value);
  return sheet;
}

}  // namespace corvane::ui
