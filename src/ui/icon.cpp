/*
 * Finds the application icon among files on disk and draws one when none can be read. The drawing,
 * a coloured circle with a white letter, exists as an image and as SVG; both take the letter's
 * outline from the same helper, so they agree in shape and position. Fonts loaded for the letter
 * are remembered for the life of the process under a lock. Other functions turn an icon grey or
 * scale it onto a window.
 */
#include "ui/icon.hpp"

#include <fmt/format.h>

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>
#include <cmath>
#include <map>
#include <mutex>

#include "build_settings.hpp"
#include "tray/app_dir.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;

std::vector<fs::path> font_paths() {
  return {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "/usr/share/fonts/TTF/DejaVuSans-Bold.ttf"};
}

namespace {

// The family of a font file, registered once per process; nothing when it does not load.
std::optional<QString> font_family_of(const fs::path& file) {
  static std::mutex mutex;
  static std::map<fs::path, std::optional<QString>> loaded;
  // The lock is held through the loading too, so two callers cannot register the same file twice.
  std::lock_guard lock(mutex);
  if (auto found = loaded.find(file); found != loaded.end()) return found->second;
  std::optional<QString> family;
  const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
  if (id >= 0) {
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty()) family = families.front();
  }
  // A failure is stored as well, as an empty value, so a missing font file is tried only once per
  // process.
  loaded.emplace(file, family);
  return family;
}

}  // namespace

namespace {

// The white letter of the icon, centred by its ink in a `size` square.
QPainterPath icon_letter(int size, const std::vector<fs::path>& fonts) {
  // This default stays when no file loads, and then without the bold setting.
  QFont font = QGuiApplication::font();
  for (const fs::path& file : fonts) {
    if (auto family = font_family_of(file)) {
      font = QFont(*family);
      font.setBold(true);
      break;
    }
  }
  // The size is cut to a whole number: 64 x 0.55 = 35.2 gives 35. Very small icons would come to
  // 0, which Qt does not accept as a pixel size, hence the minimum of 1.
  font.setPixelSize(std::max(1, static_cast<int>(size * 0.55)));

  // The glyph's own outline, measured at the origin, so the letter is centred by its ink and not
  // by the font's line box.
  QPainterPath letter;
  letter.addText(0, 0, font, QStringLiteral("T"));
  const QRectF box = letter.boundingRect();
  // Rounding down puts the ink's left and top edges on whole pixels. For size 64 and a box 21.5
  // wide starting at 1.2, floor(21.25) - 1.2 = 19.8, so the ink starts at x = 21.
  return letter.translated(std::floor((size - box.width()) / 2) - box.left(),
                           std::floor((size - box.height()) / 2) - box.top());
}

}  // namespace

QImage make_icon_image(int size, QColor color, const std::vector<fs::path>& fonts) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);

  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  // Two pixels stay free on each side: for size 64 the circle is 60 across.
  painter.drawEllipse(QRectF(2, 2, size - 4, size - 4));
  painter.fillPath(icon_letter(size, fonts), QColor(255, 255, 255, 255));
  return image;
}

std::string make_icon_svg(int size, QColor color, const std::vector<fs::path>& fonts) {
  // The letter as a path, so the drawing needs no font where it is shown.
  const QPainterPath letter = icon_letter(size, fonts);
  std::string path;
  auto point = [](double x, double y) { return fmt::format("{:.3f} {:.3f}", x, y); };
  for (int i = 0; i < letter.elementCount(); ++i) {
    const QPainterPath::Element e = letter.elementAt(i);
    if (e.isMoveTo()) {
      // Each further outline first closes the one before it; the last is closed after the loop.
      path += (path.empty() ? "M" : "Z M") + point(e.x, e.y);
    } else if (e.isLineTo()) {
      path += " L" + point(e.x, e.y);
    } else if (e.isCurveTo() && i + 2 < letter.elementCount()) {
      // Qt stores a cubic curve as three elements in a row: the first control point, the second
      // one and the end point. The two extra ones are skipped here, because alone they match none
      // of the branches.
      const QPainterPath::Element c2 = letter.elementAt(i + 1), end = letter.elementAt(i + 2);
      path += " C" + point(e.x, e.y) + " " + point(c2.x, c2.y) + " " + point(end.x, end.y);
      i += 2;
    }
  }
  if (!path.empty()) path += "Z";
  const double centre = size / 2.0;
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\">\n"
      "  <circle cx=\"{1}\" cy=\"{1}\" r=\"{2}\" fill=\"{3}\"/>\n"
      "  <path d=\"{4}\" fill=\"#ffffff\" fill-rule=\"{5}\"/>\n"
      "</svg>\n",
      size, centre, centre - 2, color.name().toStdString(), path,
      letter.fillRule() == Qt::WindingFill ? "nonzero" : "evenodd");
}

std::vector<fs::path> icon_file_candidates() {
  std::vector<fs::path> candidates;
  if (auto dir = tray::exe_dir()) {
    candidates.push_back(*dir / ICON_FILE);
    // Installed: the theme icon made for the package, under the same prefix.
    candidates.push_back(*dir / ".." / "share" / "icons" / "hicolor" / "64x64" / "apps" / "corvane.png");
  }
  if (!build::IS_PACKAGED) candidates.push_back(fs::path(CORVANE_SOURCE_DIR) / ICON_FILE);
  return candidates;
}

QImage load_icon(const std::vector<fs::path>& candidates) {
  for (const fs::path& file : candidates) {
    // A missing or unreadable file gives a null image, and the search goes on with the next one.
    QImage image(QString::fromStdString(file.string()));
    if (!image.isNull()) return image;
  }
  return make_icon_image();
}

QImage greyed_icon(const QImage& icon) {
  // The cast below needs 32-bit pixels. This format also keeps colour and alpha independent, so
  // the alpha can be lowered without touching the grey value.
  QImage out = icon.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      const int grey = qGray(line[x]);
      // Opacity falls to three fifths, multiplied before dividing to keep integer precision: 255
      // becomes 153, and 0 stays 0.
      line[x] = qRgba(grey, grey, grey, qAlpha(line[x]) * 3 / 5);
    }
  }
  return out;
}

void apply_window_icon(QWidget* window) {
  const QImage image = load_icon();
  if (image.isNull()) return;
  window->setWindowIcon(
      QIcon(QPixmap::fromImage(image.scaled(ICON_SIZE, ICON_SIZE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation))));
}

}  // namespace corvane::ui
