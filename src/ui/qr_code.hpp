// QR codes of short texts (the proxy link), made to be read off a screen by a phone's camera:
// the modules from libqrencode, drawn dark on light with the standard's quiet zone, each module a
// whole number of device pixels so that no edge is blurred.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ui {

/// The modules of one QR code, row by row from the top left; `size` modules a side.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;

  bool at(int x, int y) const {
    return dark[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)];
  }
};

/// The longest text encoded. A proxy link is about 90 bytes, an "ee" one with a long domain
/// under 600; beyond this a code gets too dense to read off a screen at any useful size.
inline constexpr size_t QR_TEXT_MAX = 1024;
/// Light modules on each side of the code: the standard's minimum, without which readers fail to
/// find the finder patterns against a dark window.
inline constexpr int QR_QUIET_ZONE = 4;

/// `text` as a QR code of 8-bit bytes at error-correction level M (15 %: enough for glare and
/// moiré on a screen, while the code stays small; a screen is never torn or stained, which the
/// higher levels are for), the smallest version that holds it. Nothing when `text` is empty,
/// longer than QR_TEXT_MAX, or the library cannot encode it. Pure; any thread.
std::optional<QrModules> encode_qr(std::string_view text);

/// The module size, in pixels, of a code of `modules` a side with its quiet zone drawn as large
/// as fits in `pixels`: a whole number, at least 1.
int qr_module_pixels(int modules, int pixels);

/// The code with its quiet zone, each module `module_pixels` x `module_pixels` pixels, black on
/// white whatever the theme (readers expect dark modules on light). Any thread.
QImage render_qr(const QrModules& modules, int module_pixels);

/// Shows the QR code of a text, as large as its size allows in whole device pixels per module,
/// centred, on a white square that includes the quiet zone. Without a code (no text, or one too
/// long) it draws nothing and says why through has_code(). GUI thread.
class QrCodeView : public QWidget {
 public:
  explicit QrCodeView(QWidget* parent = nullptr);

  /// Encodes `text` when it differs from the text shown; empty clears the code.
  void set_text(const std::string& text);
  const std::string& text() const { return text_; }
  bool has_code() const { return modules_.has_value(); }
  const std::optional<QrModules>& modules() const { return modules_; }
  /// The picture paintEvent draws at the widget's size and device pixel ratio: the code with
  /// its quiet zone, no margin beyond it. Null without a code.
  QImage image() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string text_;
  std::optional<QrModules> modules_;
};

}  // namespace corvane::ui
