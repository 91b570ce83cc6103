#include "ui/clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVariant>

namespace corvane::ui {

std::optional<std::string> put_on_clipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return "no clipboard";
  clipboard->setText(text);
  // Qt reports no failure of its own; a clipboard that did not take the text reads back other.
  if (clipboard->text() != text) return "the clipboard did not accept the text";
  return std::nullopt;
}

void show_copied_note(QPushButton* button, const QString& note) {
  // The button's own text is kept in a property, so a second click within the note's time does
  // not take the note for it.
  static constexpr const char* OWN_TEXT = "corvane_own_text";
  if (!button->property(OWN_TEXT).isValid()) button->setProperty(OWN_TEXT, button->text());
  button->setText(note);
  QTimer::singleShot(COPIED_NOTE_TIME, button, [button = QPointer<QPushButton>(button)] {
    if (!button) return;
    button->setText(button->property(OWN_TEXT).toString());
    button->setProperty(OWN_TEXT, QVariant());
  });
}

}  // namespace corvane::ui
