// The drawn tray icon, pixel by pixel, and the icon file that replaces it.
#include "ui/icon.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// Opaque white pixels of the letter, found by scanning; the circle is blue around them.
int white_pixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixelColor(x, y) == QColor(255, 255, 255, 255)) ++count;
  return count;
}

TEST(IconTest, DrawnIconIsABlueCircleWithACentredWhiteT) {
  for (const auto& fonts : {font_paths(), std::vector<fs::path>{"/nonexistent/font.ttf"}}) {
    SCOPED_TRACE(fonts.front().string());
    const QImage image = make_icon_image(64, ICON_COLOR, fonts);
    ASSERT_EQ(image.size(), QSize(64, 64));
    // Corners and the 2-pixel margin are fully transparent.
    for (const QPoint p : {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63), QPoint(1, 32), QPoint(32, 1)})
      EXPECT_EQ(image.pixelColor(p).alpha(), 0) << p.x() << "," << p.y();
    // Inside the circle, away from the letter: the icon's blue.
    for (const QPoint p : {QPoint(8, 32), QPoint(55, 32), QPoint(20, 54), QPoint(44, 54)})
      EXPECT_EQ(image.pixelColor(p), QColor(0, 136, 204, 255)) << p.x() << "," << p.y();

    const QImage& drawn = image;
    EXPECT_GT(white_pixels(drawn), 80);
    // The stem runs down the middle column and the bar across the upper part.
    EXPECT_EQ(drawn.pixelColor(32, 32), QColor(255, 255, 255, 255));
    // The bar: rows above the middle much wider in white than the stem at the middle.
    auto white_in_row = [&](int y) {
      int n = 0;
      for (int x = 0; x < 64; ++x) n += drawn.pixelColor(x, y) == QColor(255, 255, 255, 255) ? 1 : 0;
      return n;
    };
    int widest = 0;
    for (int y = 0; y < 32; ++y) widest = std::max(widest, white_in_row(y));
    EXPECT_GE(widest, 2 * white_in_row(36)) << "no cross bar";
    // Centred: the white columns are balanced around the middle within a pixel.
    int left = 64, right = -1, top = 64, bottom = -1;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        if (drawn.pixelColor(x, y).red() == 255 && drawn.pixelColor(x, y).blue() == 255 &&
            drawn.pixelColor(x, y).green() == 255) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    EXPECT_LE(std::abs((left + right) - 63), 2) << left << ".." << right;
    EXPECT_LE(std::abs((top + bottom) - 63), 2) << top << ".." << bottom;
  }
}

TEST(IconTest, IconFileWinsWhenItIsAnImage) {
  const fs::path dir = fs::temp_directory_path() / "corvane-icon-test";
  fs::create_directories(dir);
  const fs::path good = dir / "icon.ico";
  QImage red(32, 32, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0));
  ASSERT_TRUE(red.save(QString::fromStdString(good.string()), "ICO"));
  const fs::path broken = dir / "broken.ico";
  { std::ofstream(broken) << "not an image"; }

  EXPECT_EQ(load_icon({broken, good}).pixelColor(16, 16), QColor(255, 0, 0));
  const QImage fallback = load_icon({broken, dir / "missing.ico"});
  EXPECT_EQ(fallback.size(), QSize(64, 64));
  EXPECT_EQ(fallback.pixelColor(8, 32), QColor(0, 136, 204, 255));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::ui
