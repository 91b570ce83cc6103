// Our texts, kept as UTF-8 std::string by the back end and the catalogs, handed to Qt.
#pragma once

#include <QString>
#include <string>

namespace corvane::ui {

/// `text` (UTF-8) as a QString.
inline QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace corvane::ui
