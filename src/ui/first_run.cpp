/*
 * Builds the first-run guide and decides whether it is due. The guide is shown while the marker
 * file is absent, and closing it writes the marker, so a failed write brings it back at the next
 * start. show_first_run() blocks its caller on a done event while the window lives on the GUI
 * thread; populate_first_run_window() only fills the window and reports through its two callbacks.
 * The text is laid out paragraph by paragraph, with the proxy link as a clickable anchor that
 * carries invisible wrapping marks, which are taken out again when the text is copied.
 */
#include "ui/first_run.hpp"

#include <spdlog/logger.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "protocol/transport.hpp"
#include "tray/app_dir.hpp"
#include "tray/files.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/proxy_link.hpp"
#include "tray/settings_schema.hpp"
#include "ui/icon.hpp"
#include "ui/qt_text.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using tray::t;

namespace {

QFont ui_font(const UiTheme& theme, int pixel_size, bool bold) {
  QFont font(theme.ui_font_family);
  font.setPixelSize(pixel_size);
  font.setBold(bold);
  return font;
}

// Invisible marks that steer where the link may wrap: a word joiner forbids a break, a zero-width
// space allows one.
constexpr char16_t WORD_JOINER = 0x2060;
constexpr char16_t ZERO_WIDTH_SPACE = 0x200B;

// The link as shown: it breaks only before an "&", never at "?", "/" or inside the secret, so
// each of its parts reads whole.
QString breakable_at_ampersands(const QString& link) {
  QString shown;
  for (qsizetype i = 0; i < link.size(); ++i) {
    // A mark goes between each two characters and none before the first: "a&b" becomes a,
    // zero-width space, &, word joiner, b. The result is for display only; the anchor's target and
    // the callbacks use the unmarked link.
    if (i > 0) shown += QChar(link[i] == u'&' ? ZERO_WIDTH_SPACE : WORD_JOINER);
    shown += link[i];
  }
  return shown;
}

// The guide's text: what is copied from it leaves out the marks that steer its wrapping.
class GuideText : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;

 protected:
  // Copying and dragging a selection both take their data from here. Without the override a pasted
  // link would hold the invisible marks and no longer match the real one. Only plain text is
  // offered, so the rich-text form cannot carry them along either.
  QMimeData* createMimeDataFromSelection() const override {
    QString text = textCursor().selection().toPlainText();
    text.remove(QChar(WORD_JOINER)).remove(QChar(ZERO_WIDTH_SPACE));
    auto* copied = new QMimeData;
    copied->setText(text);
    return copied;
  }
};

}  // namespace

void populate_first_run_window(ThemedWindow* window, const UiTheme& theme, const tray::ProxyLink& proxy_link,
                               std::function<void(bool open_tg)> on_done, std::function<void()> on_link) {
  const Appearance a = current_appearance();
  const std::string& link_host = proxy_link.host;
  const long long port = proxy_link.port;
  const std::string link = proxy_link.url();

  QFrame* frame = main_content_frame(window, theme, FIRST_RUN_FRAME_PAD);
  // The cast is unchecked: it relies on main_content_frame() giving the frame a QVBoxLayout.
  auto* layout = static_cast<QVBoxLayout*>(frame->layout());

  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(12);
  auto* accent = new QFrame(frame);
  accent->setObjectName(QStringLiteral("accent"));
  accent->setFixedSize(4, 32);
  title_row->addWidget(accent);
  auto* title = new QLabel(qs(t("first_run.title")), frame);
  title->setObjectName(QStringLiteral("first_run_title"));
  title->setFont(ui_font(theme, 17, true));
  title_row->addWidget(title, 1);
  layout->addLayout(title_row);
  layout->addSpacing(16);

  auto* text = new GuideText(frame);
  text->setObjectName(QStringLiteral("first_run_text"));
  text->setFont(ui_font(theme, 13, false));
  text->setFrameShape(QFrame::NoFrame);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  text->setWordWrapMode(QTextOption::WordWrap);
  // Otherwise QTextBrowser would try to load the clicked link as its own document and replace the
  // guide. anchorClicked is still emitted, and that is what the handler below needs.
  text->setOpenLinks(false);
  // With both scroll bars off, this height has to hold the whole text; a longer text or a larger
  // font needs a larger value.
  text->setFixedHeight(275);
  text->document()->setDocumentMargin(0);
  QPalette text_palette = text->palette();
  text_palette.setColor(QPalette::Base, theme.bg.in(a));
  text_palette.setColor(QPalette::Text, theme.text_primary.in(a));
  text->setPalette(text_palette);

  struct Paragraph {
    std::string text;
    bool bold;
    bool link = false;
  };
  // Each entry is text, bold, link. A leading "\n" asks for an empty line above the paragraph, and
  // the link entry must contain the same string as `link`, because it is searched for below.
  const Paragraph paragraphs[] = {
      {t("first_run.how_to"), true},
      {t("first_run.auto"), true},
      {t("first_run.auto_hint"), false},
      {t("first_run.auto_link", {{"url", link}}), false, true},
      {"\n" + t("first_run.manual"), true},
      {t("first_run.manual_path"), false},
      {t("first_run.manual_mtproto", {{"host", link_host}, {"port", port}}), false},
      {t("first_run.manual_secret", {{"secret", proxy_link.secret}}), false},
  };
  QTextCursor cursor(text->document());
  QTextBlockFormat block;
  block.setTopMargin(1);
  block.setBottomMargin(1);
  cursor.setBlockFormat(block);
  QTextCharFormat normal;
  normal.setFont(ui_font(theme, 13, false));
  QTextCharFormat bold;
  bold.setFont(ui_font(theme, 13, true));
  QTextCharFormat link_format = normal;
  link_format.setForeground(theme.tg_blue.in(a));
  link_format.setAnchor(true);
  link_format.setAnchorHref(qs(link));
  link_format.setFontUnderline(true);
  bool first = true;
  for (const Paragraph& p : paragraphs) {
    std::string rest = p.text;
    // A new document already has one block, which the first paragraph fills; inserting one for it
    // too would leave an empty line on top.
    if (!first) cursor.insertBlock(block, normal);
    first = false;
    // The newline turns into an empty block of its own and is then removed from the text:
    // "\nManual" gives one blank block and then "Manual".
    if (!rest.empty() && rest.front() == '\n') {
      cursor.insertBlock(block, normal);
      rest.erase(0, 1);
    }
    if (p.link) {
      // The catalog's text around the link stays plain; the link itself is the anchor.
      const std::string::size_type at = rest.find(link);
      // A translation that leaves out the url placeholder still shows its text, only without
      // anything to click.
      if (at == std::string::npos) {
        cursor.insertText(qs(rest), normal);
      } else {
        cursor.insertText(qs(rest.substr(0, at)), normal);
        cursor.insertText(breakable_at_ampersands(qs(link)), link_format);
        // The offset counts the unmarked link's bytes, since `rest` holds the link without
        // wrapping marks. With 6 bytes of text before a 40-byte link, the rest starts at byte 46.
        cursor.insertText(qs(rest.substr(at + link.size())), normal);
      }
    } else {
      cursor.insertText(qs(rest), p.bold ? bold : normal);
    }
  }
  text->setReadOnly(true);
  // These flags replace the ones setReadOnly() set, so they must come after it. They keep
  // selecting and following the link possible by both mouse and keyboard.
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                                Qt::LinksAccessibleByKeyboard);
  // The link does what the menu's "Open in Telegram" does.
  QObject::connect(text, &QTextBrowser::anchorClicked, window, [on_link = std::move(on_link)] {
    if (on_link) on_link();
  });
  layout->addWidget(text);

  layout->addSpacing(16);
  add_separator(layout, frame);
  layout->addSpacing(12);

  auto* open_now = new QCheckBox(qs(t("first_run.open_now")), frame);
  open_now->setObjectName(QStringLiteral("open_now"));
  open_now->setFont(ui_font(theme, 13, false));
  open_now->setChecked(true);
  // Fusion draws the box's outline from the window colour, darkened: on the dark background it
  // would vanish, so the outline follows the secondary text colour and the box is filled like a field.
  QPalette box_palette = open_now->palette();
  box_palette.setColor(QPalette::Window, theme.text_secondary.in(a));
  box_palette.setColor(QPalette::Base, theme.field_bg.in(a));
  open_now->setPalette(box_palette);
  layout->addWidget(open_now);
  layout->addSpacing(16);

  auto* start = new QPushButton(qs(t("button.start")), frame);
  start->setObjectName(QStringLiteral("start"));
  // The numbered places are filled by number and not by position: %1 is the normal background, %2
  // the hover background and %3 the font family, although %3 stands before %2 in the text.
  start->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: #ffffff; border: none; border-radius: 10px;"
                                      " font-family: \"%3\"; font-size: 15px; font-weight: bold; }"
                                      " QPushButton:hover { background: %2; }")
                           .arg(theme.tg_blue.in(a).name(), theme.tg_blue_hover.in(a).name(), theme.ui_font_family));
  start->setFixedSize(180, 42);
  start->setCursor(Qt::PointingHandCursor);
  start->setDefault(true);
  layout->addWidget(start, 0, Qt::AlignHCenter);
  layout->addStretch(1);

  // `finish` is copied into both connections, so the flag is shared between the copies; a bool
  // captured by value would let Start and the close button each call `on_done` once.
  auto finished = std::make_shared<bool>(false);
  auto finish = [open_now, on_done = std::move(on_done), finished] {
    if (*finished) return;
    *finished = true;
    // `on_done` is called unchecked and so must not be empty, unlike `on_link`. The box is read
    // here, at the moment of closing, not when the window is filled.
    on_done(open_now->isChecked());
  };
  QObject::connect(start, &QPushButton::clicked, window, finish);
  QObject::connect(window, &ThemedWindow::close_requested, window, finish);
}

bool write_first_run_marker(const fs::path& dir) {
  const fs::path marker = dir / tray::FIRST_RUN_MARKER;
  if (!tray::touch_private_file(marker)) {
    tray::log().warn("Cannot write the first-run marker {}: {}; the guide shows again next time", marker.string(),
                     std::strerror(errno));
    return false;
  }
  return true;
}

void show_first_run(const tray::TraySettings& config, const fs::path& dir, std::function<void()> open_in_telegram) {
  tray::ensure_dirs(dir);
  if (fs::exists(dir / tray::FIRST_RUN_MARKER)) return;
  // Without a UI the marker is written even though nobody saw the guide, so it will not appear
  // later when a UI is available.
  if (!ensure_ui_thread(tray::setting::APPEARANCE.get(config))) {
    write_first_run_marker(dir);
    return;
  }
  const tray::ProxyLink link = tray::ProxyLink::from_settings(config);

  // Capturing by reference holds only because the caller waits here until `done` is set. The inner
  // closing callback runs after this lambda has returned, so it keeps its own copies of what it
  // uses.
  run_ui_dialog([&, open_in_telegram](DoneEvent done) {
    const UiTheme theme = ui_theme_for_platform();
    ThemedWindow* window = create_themed_toplevel(qs(t("app.name")), FIRST_RUN_SIZE.width, FIRST_RUN_SIZE.height, theme,
                                                  true, apply_window_icon);
    window->setObjectName(QStringLiteral("first_run"));
    populate_first_run_window(
        window, theme, link,
        [window, dir, done, open_in_telegram](bool open_tg) {
          // The marker is written before the caller is released, so start-up never goes on with
          // that write still pending.
          write_first_run_marker(dir);
          window->hide();
          // This runs inside a signal of the window or of its Start button, so deleting the window
          // directly would destroy the sender while it is still emitting.
          window->deleteLater();
          done.set();
          // After the caller is released: start-up goes on while the action shows its box.
          if (open_tg && open_in_telegram) QTimer::singleShot(0, qApp, open_in_telegram);
        },
        open_in_telegram);
    // Showing does not block: this lambda returns to the event loop, and the callbacks above end
    // the dialog.
    window->show();
    window->raise();
    window->activateWindow();
  });
}

}  // namespace corvane::ui
