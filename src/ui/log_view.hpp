// The status window's log: the run's log file as it grows, with a level filter, a search field
// and Copy.
#pragma once

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tray/log_tail.hpp"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace corvane::ui {

/// How many lines the view keeps (older ones drop out): a few minutes of a busy proxy's INFO
/// lines, a few MB at most.
inline constexpr size_t LOG_VIEW_MAX_LINES = 5000;
/// How often the view looks at the file while it is shown: new lines appear within half a
/// second, and a look that finds nothing new costs two stat calls.
inline constexpr std::chrono::milliseconds LOG_VIEW_INTERVAL{500};
/// The log file `file` as it grows (tray::LogTail), the latest LOG_VIEW_MAX_LINES lines. It
/// reads the file only while it is shown (a timer of LOG_VIEW_INTERVAL, started when it is shown
/// and stopped when it is hidden, also as a tab not shown or within a closed window), so a closed
/// window costs nothing. Every line goes through tray::mask_secret with the current `secret`
/// before it is kept: the tray's lines already show the secret as asterisks, and one that
/// does not by mistake stays masked. The filter shows all lines or only warnings and errors
/// (with their trace lines), which stand out in amber and red; the search field keeps the lines that hold its text,
/// letter case not counting. Copy puts the selection, or else every line shown, on the clipboard. Texts in the UI
/// language at construction. GUI thread.
class LogView : public QWidget {
  Q_OBJECT
 public:
  LogView(std::filesystem::path file, std::function<std::string()> secret, QWidget* parent = nullptr);

  /// Reads what the file gained since the last look and shows what passes the filter and the
  /// search; follows the end unless the user has scrolled up.
  void refresh();

  void set_warnings_only(bool on);
  void set_search(const QString& text);
  /// The lines shown, one per line.
  QString shown_text() const;
  size_t kept_lines() const { return lines_.size(); }
  /// Whether the view's timer runs.
  bool following() const { return timer_.isActive(); }

  QComboBox* level_box() const { return level_; }
  QLineEdit* search_field() const { return search_; }
  QPushButton* copy_button() const { return copy_; }
  QPlainTextEdit* text_view() const { return text_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Line {
    QString text;
    tray::LogLevel level;
  };

  bool passes(const Line& line) const;
  void show_lines();
  /// Adds `lines` at the end, warnings and errors in colours of the current look.
  void append_to_view(const std::vector<Line>& lines);
  void update_placeholder();
  void copy();

  tray::LogTail tail_;
  std::function<std::string()> secret_;
  std::deque<Line> lines_;
  bool warnings_only_ = false;
  QString search_text_;
  bool shown_dark_ = false;  // the look the shown lines' colours are for
  QComboBox* level_;
  QLineEdit* search_;
  QPushButton* copy_;
  QPlainTextEdit* text_;
  QTimer timer_;
};

}  // namespace corvane::ui
