// Putting text on the clipboard, and the note a Copy button shows afterwards.
#pragma once

#include <QString>
#include <chrono>
#include <optional>
#include <string>

class QPushButton;

namespace corvane::ui {

/// How long a Copy button says it copied.
inline constexpr std::chrono::milliseconds COPIED_NOTE_TIME{2000};

/// Puts `text` on the clipboard; why it did not take it, or nothing. A Wayland compositor takes
/// it only along with an input event of ours: a window's button may call it from its click, a
/// tray menu's action (which comes over D-Bus) may not. GUI thread.
std::optional<std::string> put_on_clipboard(const QString& text);

/// Shows `note` on `button` for COPIED_NOTE_TIME, then its own text again. GUI thread.
void show_copied_note(QPushButton* button, const QString& note);

}  // namespace corvane::ui
