// Draws the package's theme icons with the tray's own drawing: the scalable SVG and a PNG at
// each size given, under OUTDIR/hicolor/<size>/apps/corvane.<ext>.
//   corvane-make-icons OUTDIR SIZE...
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ui/icon.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR SIZE...\n", argv[0]);
    return 2;
  }
  // Drawing needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  namespace fs = std::filesystem;
  const fs::path out = fs::path(argv[1]) / "hicolor";

  const fs::path scalable = out / "scalable" / "apps";
  fs::create_directories(scalable);
  std::ofstream(scalable / "corvane.svg") << corvane::ui::make_icon_svg();
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    const fs::path dir = out / name / "apps";
    fs::create_directories(dir);
    if (!corvane::ui::make_icon_image(size).save(QString::fromStdString((dir / "corvane.png").string()))) {
      std::fprintf(stderr, "cannot write the %s icon\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
