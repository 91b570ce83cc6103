// The tray's message boxes, usable from any thread: each box is shown on the GUI thread, above
// the window it belongs to (or on top of everything when it belongs to none), with the keyboard
// focus, and its caller waits for the answer. The same box asked for again while it is open is
// raised, not opened twice. A box does not block the rest of the program's
// windows (the tray's menu stays usable, so Exit is always reachable), and a box asked for from
// another thread runs no event loop of its own on the GUI thread. Tests answer boxes in advance
// instead of showing them.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace corvane::ui {

/// `copy` offers the proxy link with a Copy button (the answer "yes") and a Cancel button.
/// `warning` asks Yes or No about a step with a risk; No is the default button.
enum class BoxKind { error, info, question, warning, copy };

struct BoxRequest {
  BoxKind kind;
  std::string text;
  std::string title;
  /// The window the box belongs to, or none for a box of its own.
  QWidget* owner = nullptr;
};

/// Answers boxes instead of showing them (true for "yes"); called on the GUI thread. An empty
/// function shows boxes again. For tests.
using BoxResponder = std::function<bool(const BoxRequest&)>;
void set_box_responder(BoxResponder responder);

/// Shows a box of `kind` with `text` and `title` (by default "app.error_title" for errors,
/// "app.name" otherwise) and returns true when the user answered "yes". Without a UI (no
/// QApplication) the box is written to standard error and the answer is "no"; once quit_ui() has
/// been called the answer is "no" at once. Any thread.
bool msgbox(BoxKind kind, const std::string& text, const std::optional<std::string>& title = std::nullopt);

/// A box that belongs to `owner`, a window on the GUI thread: centred over it and modal to it
/// alone (the rest of the program, the tray's menu among it, stays usable). It answers "no" when
/// the window goes while it is open. GUI thread only.
bool owned_msgbox(QWidget* owner, BoxKind kind, const std::string& text, const std::string& title);

void show_error(const std::string& text, const std::optional<std::string>& title = std::nullopt);
void show_info(const std::string& text, const std::optional<std::string>& title = std::nullopt);
/// True when the user answers yes.
bool ask_yes_no(const std::string& text, const std::optional<std::string>& title = std::nullopt);

/// An information box that nobody waits for: it stays open while the caller goes on. With an
/// `owner` (a window on the GUI thread; call on the GUI thread then) it belongs to that window,
/// as owned_msgbox's boxes do. Any thread.
void show_info_nowait(const std::string& text, const std::optional<std::string>& title = std::nullopt,
                      QWidget* owner = nullptr);

/// Closes every open box, each answering "no" (quit_ui() does this). Any thread.
void close_open_message_boxes();

/// Closes the open boxes that show `text`, each answering "no": for a box whose news has gone
/// stale. Any thread.
void close_message_box(const std::string& text);

}  // namespace corvane::ui
