/*
 * Shows the end of a log file as it grows, filtered by level and search text. While the view is
 * visible a timer calls refresh(), which reads new lines, masks the secret, stores them in lines_
 * and appends those that pass the filters. Changing a filter or the light or dark look rebuilds
 * the text from lines_ through show_lines() without reading the file again. Since lines_ holds
 * masked text only, display, search and copying all work on the masked form.
 */
#include "ui/log_view.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QStringList>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "tray/locale.hpp"
#include "ui/clipboard.hpp"
#include "ui/message_box.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {

using tray::t;

namespace {

// The height of the state section's buttons, so the window's controls line up.
constexpr int CONTROL_HEIGHT = 32;

}  // namespace

LogView::LogView(std::filesystem::path file, std::function<std::string()> secret, QWidget* parent)
    : QWidget(parent), tail_(std::move(file)), secret_(std::move(secret)) {
  level_ = new QComboBox(this);
  level_->addItem(qs(t("log.level_all")));
  level_->addItem(qs(t("log.level_warnings")));
  // Connected after the items are added: the first addItem() moves the index from -1 to 0, which
  // would call the handler before text_ exists.
  connect(level_, &QComboBox::currentIndexChanged, this, [this](int index) { set_warnings_only(index == 1); });
  search_ = new QLineEdit(this);
  search_->setPlaceholderText(qs(t("log.search")));
  search_->setClearButtonEnabled(true);
  connect(search_, &QLineEdit::textChanged, this, &LogView::set_search);
  copy_ = new QPushButton(qs(t("log.copy")), this);
  copy_->setProperty("role", "plain");
  copy_->setCursor(Qt::PointingHandCursor);
  connect(copy_, &QPushButton::clicked, this, &LogView::copy);
  for (QWidget* control : std::initializer_list<QWidget*>{level_, search_, copy_})
    control->setFixedHeight(CONTROL_HEIGHT);

  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // The document holds no more than the view keeps; trace lines are lines of their own.
  text_->setMaximumBlockCount(static_cast<int>(LOG_VIEW_MAX_LINES));
  text_->setObjectName(QStringLiteral("log_text"));
  text_->setProperty("role", "mono");

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 0, 0, 0);
  bar->addWidget(level_);
  bar->addWidget(search_, 1);
  bar->addWidget(copy_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(bar);
  layout->addWidget(text_, 1);
  update_placeholder();

  // The timer is only wired up here; showEvent() starts it and hideEvent() stops it, so a hidden
  // view does not poll the file.
  connect(&timer_, &QTimer::timeout, this, &LogView::refresh);
}

void LogView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Reading at once spares the user a wait of one interval before the first lines appear.
  refresh();
  timer_.start(LOG_VIEW_INTERVAL);
}

void LogView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_.stop();
}

bool LogView::passes(const Line& line) const {
  // The comparison relies on LogLevel's values rising with severity, so errors pass along with
  // warnings.
  if (warnings_only_ && line.level < tray::LogLevel::warning) return false;
  return search_text_.isEmpty() || line.text.contains(search_text_, Qt::CaseInsensitive);
}

void LogView::refresh() {
  std::vector<tray::LogLine> fresh = tail_.read_new();
  if (fresh.empty()) return;
  // The secret is asked for once per batch, so a changed secret applies to lines read from then
  // on; stored lines are not masked again.
  const std::string secret = secret_ ? secret_() : std::string();
  // Lines beyond what is kept would be dropped again at once.
  const size_t skip = fresh.size() > LOG_VIEW_MAX_LINES ? fresh.size() - LOG_VIEW_MAX_LINES : 0;
  std::vector<Line> shown;
  // The oldest lines of an oversized batch are passed over: with five more than the limit, the
  // loop starts at index 5.
  for (size_t i = skip; i < fresh.size(); ++i) {
    Line line{qs(tray::mask_secret(fresh[i].text, secret)), fresh[i].level};
    if (passes(line)) shown.push_back(line);
    // Every line read is stored, even one the filters hide, so that loosening a filter can bring
    // it back. The move comes after the copy into `shown`, which still needs the text.
    lines_.push_back(std::move(line));
  }
  while (lines_.size() > LOG_VIEW_MAX_LINES) lines_.pop_front();
  // The first lines may all be filtered out; the placeholder then has to change from "log.empty"
  // to "log.no_match".
  if (shown.empty()) {
    update_placeholder();
    return;
  }
  QScrollBar* scroll = text_->verticalScrollBar();
  // Measured before appending, because new lines raise the maximum and the view would no longer
  // count as being at its end. A view at the end follows the log; one scrolled up gets its old
  // value back.
  const bool at_end = scroll->value() == scroll->maximum();
  const int kept_position = scroll->value();
  append_to_view(shown);
  if (at_end)
    scroll->setValue(scroll->maximum());
  else
    scroll->setValue(kept_position);
}

void LogView::append_to_view(const std::vector<Line>& lines) {
  const bool dark = current_appearance() == Appearance::dark;
  // Remembered so that changeEvent() can tell whether the colours in the document still fit the
  // current look.
  shown_dark_ = dark;
  // Amber and red that read on either background; other lines keep the text colour.
  QTextCharFormat warning;
  warning.setForeground(QColor(dark ? "#f5a524" : "#ad5700"));
  QTextCharFormat error;
  error.setForeground(QColor(dark ? "#ff6369" : "#cd2b31"));
  const QTextCharFormat plain;
  QTextCursor cursor(text_->document());
  cursor.movePosition(QTextCursor::End);
  // Grouping the insertions makes them one edit for the document, so it is not laid out anew for
  // each line.
  cursor.beginEditBlock();
  // Even an empty document has one block, which takes the first line; inserting another would
  // leave a blank line on top.
  bool first = text_->document()->isEmpty();
  for (const Line& line : lines) {
    if (!first) cursor.insertBlock();
    first = false;
    cursor.insertText(line.text, line.level == tray::LogLevel::error     ? error
                                 : line.level == tray::LogLevel::warning ? warning
                                                                         : plain);
  }
  cursor.endEditBlock();
}

void LogView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The window took the other look: the lines' colours follow.
  if ((event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) &&
      (current_appearance() == Appearance::dark) != shown_dark_)
    show_lines();
}

void LogView::set_warnings_only(bool on) {
  if (warnings_only_ == on) return;
  // Stored before the combo box is set, because setCurrentIndex() calls this method again through
  // its signal; that inner call then finds the value unchanged and returns, so the lines are
  // rebuilt once.
  warnings_only_ = on;
  if (level_->currentIndex() != (on ? 1 : 0)) level_->setCurrentIndex(on ? 1 : 0);
  show_lines();
}

void LogView::set_search(const QString& text) {
  if (search_text_ == text) return;
  // The same order as in set_warnings_only(): setText() comes back here through textChanged and
  // must find the text already stored.
  search_text_ = text;
  if (search_->text() != text) search_->setText(text);
  show_lines();
}

void LogView::show_lines() {
  text_->clear();
  std::vector<Line> shown;
  for (const Line& line : lines_) {
    if (passes(line)) shown.push_back(line);
  }
  append_to_view(shown);
  update_placeholder();
  // A rebuilt view jumps to the newest line, since the old scroll value would point at other text.
  text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
}

void LogView::update_placeholder() {
  // Tells a log without lines from one whose lines are all hidden by the filters. Qt shows this
  // text only while the document is empty.
  text_->setPlaceholderText(qs(t(lines_.empty() ? "log.empty" : "log.no_match")));
}

// Built from lines_ with the current filters and not from the widget's document.
QString LogView::shown_text() const {
  QStringList shown;
  for (const Line& line : lines_) {
    if (passes(line)) shown.push_back(line.text);
  }
  return shown.join(QLatin1Char('\n'));
}

void LogView::copy() {
  // A selection takes precedence; without one, everything that passes the filters is copied.
  const QString selected = text_->textCursor().selectedText();
  // A selection across lines comes with paragraph separators in place of line ends.
  const QString text = selected.isEmpty() ? shown_text() : QString(selected).replace(QChar::ParagraphSeparator, '\n');
  if (auto failure = put_on_clipboard(text)) {
    owned_msgbox(window(), BoxKind::error, t("log.copy_fail", {{"error", *failure}}), t("app.error_title"));
    return;
  }
  show_copied_note(copy_, qs(t("log.copied")));
}

}  // namespace corvane::ui
