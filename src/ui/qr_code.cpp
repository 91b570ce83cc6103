#include "ui/qr_code.hpp"

#include <qrencode.h>

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <memory>

namespace corvane::ui {

namespace {

// A module this many logical pixels wide reads well from arm's length on any screen; the
// minimum is still read by a phone held close.
constexpr int PREFERRED_MODULE_PIXELS = 5;
constexpr int MINIMUM_MODULE_PIXELS = 3;
// The size hinted before there is a code: that of a proxy link (version 6, 41 modules).
constexpr int TYPICAL_MODULES = 41;

int with_quiet_zone(int modules) {
  return modules + 2 * QR_QUIET_ZONE;
}

}  // namespace

std::optional<QrModules> encode_qr(std::string_view text) {
  if (text.empty() || text.size() > QR_TEXT_MAX) return std::nullopt;
  // Version 0: the smallest that holds the text. Bytes as they are: the link is ASCII, and the
  // 8-bit mode takes any text without the library guessing at segments.
  const std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QrModules modules;
  modules.size = code->width;
  const size_t count = static_cast<size_t>(code->width) * static_cast<size_t>(code->width);
  modules.dark.resize(count);
  // Each byte of the library's matrix is one module; its lowest bit is the colour.
  for (size_t i = 0; i < count; ++i) modules.dark[i] = (code->data[i] & 1) != 0;
  return modules;
}

int qr_module_pixels(int modules, int pixels) {
  return std::max(1, pixels / with_quiet_zone(std::max(modules, 1)));
}

QImage render_qr(const QrModules& modules, int module_pixels) {
  const int side = with_quiet_zone(modules.size) * module_pixels;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  const QRgb black = qRgb(0, 0, 0);
  for (int y = 0; y < modules.size; ++y) {
    for (int x = 0; x < modules.size; ++x) {
      if (!modules.at(x, y)) continue;
      const int left = (x + QR_QUIET_ZONE) * module_pixels;
      const int top = (y + QR_QUIET_ZONE) * module_pixels;
      for (int row = top; row < top + module_pixels; ++row) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        std::fill(line + left, line + left + module_pixels, black);
      }
    }
  }
  return image;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void QrCodeView::set_text(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  modules_ = encode_qr(text_);
  updateGeometry();
  update();
}

QImage QrCodeView::image() const {
  if (!modules_) return {};
  const qreal ratio = devicePixelRatioF();
  // Whole device pixels per module: a fractional scale would blur module edges or make
  // neighbouring modules differ in width, which readers take for a damaged code.
  const int device_side = static_cast<int>(std::floor(std::min(width(), height()) * ratio));
  QImage picture = render_qr(*modules_, qr_module_pixels(modules_->size, device_side));
  picture.setDevicePixelRatio(ratio);
  return picture;
}

QSize QrCodeView::sizeHint() const {
  const int side = with_quiet_zone(modules_ ? modules_->size : TYPICAL_MODULES) * PREFERRED_MODULE_PIXELS;
  return {side, side};
}

QSize QrCodeView::minimumSizeHint() const {
  const int side = with_quiet_zone(modules_ ? modules_->size : TYPICAL_MODULES) * MINIMUM_MODULE_PIXELS;
  return {side, side};
}

void QrCodeView::paintEvent(QPaintEvent*) {
  const QImage picture = image();
  if (picture.isNull()) return;
  const qreal ratio = picture.devicePixelRatio();
  // Centred on a whole device pixel, so the picture's pixels meet the screen's one to one.
  const int device_left = (static_cast<int>(std::floor(width() * ratio)) - picture.width()) / 2;
  const int device_top = (static_cast<int>(std::floor(height() * ratio)) - picture.height()) / 2;
  QPainter painter(this);
  painter.drawImage(QPointF(device_left / ratio, device_top / ratio), picture);
}

}  // namespace corvane::ui
