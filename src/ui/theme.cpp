#include "ui/theme.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFrame>
#include <QKeyEvent>
#include <QProxyStyle>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>

namespace corvane::ui {

// The two blues are the same in both appearances; backgrounds, borders and text differ. The
// designated initialisers must stay in the order in which UiTheme declares its members.
UiTheme ui_theme_for_platform() {
  return UiTheme{
      .tg_blue = {QColor("#3390ec"), QColor("#3390ec")},
      .tg_blue_hover = {QColor("#2b7cd4"), QColor("#2b7cd4")},
      .bg = {QColor("#ffffff"), QColor("#1e1e1e")},
      .field_bg = {QColor("#f0f2f5"), QColor("#2b2b2b")},
      .field_border = {QColor("#d6d9dc"), QColor("#3a3a3a")},
      .text_primary = {QColor("#000000"), QColor("#ffffff")},
      .text_secondary = {QColor("#707579"), QColor("#aaaaaa")},
      .ui_font_family = QStringLiteral("Sans"),
      .mono_font_family = QStringLiteral("Monospace"),
  };
}

// The match is exact and case-sensitive, so "Dark" follows the system.
AppearanceMode appearance_mode(std::string_view setting) {
  if (setting == "light") return AppearanceMode::light;
  if (setting == "dark") return AppearanceMode::dark;
  return AppearanceMode::system;
}

// A desktop without a portal must not hold up start-up: the reply comes within milliseconds
// where the portal runs.
constexpr int PORTAL_TIMEOUT_MS = 1000;

std::optional<Appearance> portal_appearance(const QDBusConnection& bus) {
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
      QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
  call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  // Blocks the calling thread until the reply or the timeout. A timeout or a missing service comes
  // back as an error message, which the type check below turns into "no preference".
  const QDBusMessage reply = QDBusConnection(bus).call(call, QDBus::Block, PORTAL_TIMEOUT_MS);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // The value comes wrapped in a variant, by some portals in two.
  QVariant value = reply.arguments().front();
  // Takes off one wrapper per pass: a 1 wrapped twice is bare after two passes and the loop ends.
  // The bound keeps odd replies from being followed further; a value still wrapped after three
  // passes fails the number conversion below.
  for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>();
       ++depth)
    value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  if (scheme == 1) return Appearance::dark;
  if (scheme == 2) return Appearance::light;
  return std::nullopt;
}

Appearance system_appearance() {
  return portal_appearance(QDBusConnection::sessionBus()).value_or(Appearance::light);
}

// An explicit light or dark returns without touching D-Bus; only the system mode can wait for the
// portal.
Appearance resolve_appearance(AppearanceMode mode) {
  switch (mode) {
    case AppearanceMode::light:
      return Appearance::light;
    case AppearanceMode::dark:
      return Appearance::dark;
    case AppearanceMode::system:
      break;
  }
  return system_appearance();
}

QPalette make_palette(const UiTheme& theme, Appearance a) {
  QPalette palette;
  const QColor bg = theme.bg.in(a);
  const QColor text = theme.text_primary.in(a);
  palette.setColor(QPalette::Window, bg);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, bg);
  palette.setColor(QPalette::AlternateBase, theme.field_bg.in(a));
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, theme.field_bg.in(a));
  palette.setColor(QPalette::ButtonText, text);
  // Tooltips are dark with light text in both appearances.
  palette.setColor(QPalette::ToolTipBase, QColor("#2b2b2b"));
  palette.setColor(QPalette::ToolTipText, QColor("#f0f0f0"));
  palette.setColor(QPalette::PlaceholderText, theme.text_secondary.in(a));
  palette.setColor(QPalette::Highlight, theme.tg_blue.in(a));
  palette.setColor(QPalette::HighlightedText, QColor("#ffffff"));
  palette.setColor(QPalette::Link, theme.tg_blue.in(a));
  palette.setColor(QPalette::Mid, theme.field_border.in(a));
  // setColor without a group writes the active, inactive and disabled groups alike, so these
  // overrides must come after the general colours or they would be lost.
  palette.setColor(QPalette::Disabled, QPalette::Text, theme.text_secondary.in(a));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, theme.text_secondary.in(a));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, theme.text_secondary.in(a));
  return palette;
}

QString make_style_sheet(const UiTheme& theme, Appearance a) {
  auto c = [a](const ColorPair& pair) { return pair.in(a).name(); };
  // The multi-argument arg() fills %1 to %8 by position in one pass, so the order of the arguments
  // is the numbering: in dark, %2 is bg, "#1e1e1e". The #primary rules win over the plain
  // QPushButton rule after them because an object name is more specific.
  return QStringLiteral(
             "QWidget { font-family: \"%1\"; }\n"
             "QFrame#content { background: %2; border: none; }\n"
             "QFrame#separator { background: %3; border: none; }\n"
             "QFrame#accent { background: %4; border-radius: 2px; }\n"
             "QLabel { color: %5; }\n"
             "QLabel#secondary { color: %6; }\n"
             "QTextBrowser { background: %2; color: %5; border: none; }\n"
             "QCheckBox { color: %5; spacing: 8px; }\n"
             "QPushButton#primary { background: %4; color: #ffffff; border: none; border-radius: 10px;"
             " font-size: 15px; font-weight: bold; }\n"
             "QPushButton#primary:hover { background: %7; }\n"
             "QPushButton { background: %8; color: %5; border: 1px solid %3; border-radius: 8px; padding: 6px 14px; "
             "}\n"
             // Without a desktop's icon theme, Qt's fallback icons on OK and Yes look out of place.
             "QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }\n")
      .arg(theme.ui_font_family, c(theme.bg), c(theme.field_border), c(theme.tg_blue), c(theme.text_primary),
           c(theme.text_secondary), c(theme.tg_blue_hover), c(theme.field_bg));
}

namespace {
std::atomic<Appearance> appearance_in_force{Appearance::light};

// Fusion draws disabled text twice, offset by a pixel in a light colour: on a dark background
// that reads as a blurred double line. The palette's disabled colours already set it apart.
class FlatDisabledTextStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                QStyleHintReturn* returned = nullptr) const override {
    if (hint == SH_EtchDisabledText) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }
};
}  // namespace

void apply_ui_appearance(std::string_view mode) {
  apply_ui_appearance(appearance_mode(mode));
}

void apply_ui_appearance(AppearanceMode mode) {
  const Appearance appearance = resolve_appearance(mode);
  const UiTheme theme = ui_theme_for_platform();
  QApplication::setStyle(new FlatDisabledTextStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
  QApplication::setPalette(make_palette(theme, appearance));
  qApp->setStyleSheet(make_style_sheet(theme, appearance));
  appearance_in_force = appearance;
}

Appearance current_appearance() {
  return appearance_in_force;
}

QPoint centered_origin(int screen_width, int screen_height, int width, int height) {
  // Integer division rounds towards zero, which is wrong for a window larger than the screen: a
  // difference of -3 must give -2, not -1.
  auto floor_half = [](int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); };
  return {floor_half(screen_width - width), floor_half(screen_height - height)};
}

void center_window_geometry(QWidget* window, int width, int height) {
  window->resize(width, height);
  QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  // The screen's corner is added because a second monitor need not start at 0,0: for one at x
  // 1920, 1920x1080, a 460x560 window goes to 1920 + 730, 260.
  window->move(area.topLeft() + centered_origin(area.width(), area.height(), width, height));
}

int height_within(int height, int available_height) {
  return std::max(1, std::min(height, available_height - WINDOW_FRAME_ALLOWANCE));
}

void fit_height_to_screen(QWidget* window) {
  QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const int width = window->width();
  const int height = height_within(window->height(), area.height());
  window->setFixedSize(width, height);
  // A top-level window's position is its frame's: the window and its frame centred, never above
  // the free area's top.
  const QPoint origin = centered_origin(area.width(), area.height(), width, height + WINDOW_FRAME_ALLOWANCE);
  window->move(area.left() + origin.x(), area.top() + std::max(origin.y(), 0));
}

// close() called from code ends up here too, so the owner must hide or delete the window to make
// it go away.
void ThemedWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  emit close_requested();
}

void ThemedWindow::keyPressEvent(QKeyEvent* event) {
  // Reaches the window when the focused field has no use for it.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    emit close_requested();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The window has no parent and is not shown here; the caller does both the showing and the
// deleting.
ThemedWindow* create_themed_toplevel(const QString& title, int width, int height, const UiTheme& theme, bool topmost,
                                     std::function<void(QWidget*)> after_create) {
  auto* window = new ThemedWindow(nullptr, Qt::Window);
  window->setWindowTitle(title);
  window->setFixedSize(width, height);
  center_window_geometry(window, width, height);
  window->setAutoFillBackground(true);
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, theme.bg.in(current_appearance()));
  window->setPalette(palette);
  // Changing a window flag hides a visible window, so this belongs before the first show.
  if (topmost) window->setWindowFlag(Qt::WindowStaysOnTopHint);
  window->raise();
  window->setFocus();
  // The window is the timer's context: destroying it cancels the call.
  if (after_create) QTimer::singleShot(300, window, [window, after_create] { after_create(window); });
  return window;
}

QFrame* main_content_frame(QWidget* window, const UiTheme& theme, FramePad pad) {
  // A widget takes only one layout, so call this once per window, before giving it another.
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(pad.x, pad.y, pad.x, pad.y);
  auto* frame = new QFrame(window);
  // This name ties the frame to the QFrame#content rule of make_style_sheet.
  frame->setObjectName(QStringLiteral("content"));
  frame->setAutoFillBackground(true);
  QPalette palette = frame->palette();
  palette.setColor(QPalette::Window, theme.bg.in(current_appearance()));
  frame->setPalette(palette);
  outer->addWidget(frame);
  auto* inner = new QVBoxLayout(frame);
  inner->setContentsMargins(0, 0, 0, 0);
  inner->setSpacing(0);
  return frame;
}

QFrame* add_separator(QBoxLayout* layout, QWidget* parent) {
  auto* separator = new QFrame(parent);
  separator->setObjectName(QStringLiteral("separator"));
  separator->setFixedHeight(1);
  layout->addWidget(separator);
  return separator;
}

}  // namespace corvane::ui
